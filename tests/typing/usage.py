# A typed program using tarnis; the tests run mypy over it against the package's stubs.
from tarnis.io import Loaded, load, read_edgelist, write_edgelist, write_graphml, write_scores
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file
from tarnis.nx import from_networkx, to_networkx
from tarnis.pagerank import run_pagerank


def build() -> DiGraph:
    g = DiGraph(num_nodes=3)
    g.add_node(DiNode("a", {"color": "red"}))
    g.add_edges_from([DiEdge("a", "b", {"weight": 1.0}), DiEdge("b", "c", attr={"weight": 2.0})])
    node: DiNode = g["a"]
    edge: DiEdge = g[("a", "b")]
    node["size"] = 3
    weight: float = edge["weight"]
    names: list[str] = g.get_node_list()
    pairs: list[tuple[str, str]] = g.get_edge_list()
    assert weight and names and pairs
    return g


def rank(g: DiGraph, path: str) -> dict[str, float]:
    scores: dict[str, float] = run_pagerank(g, personalization={"a": 1.0}, alpha=0.9, max_iter=50, tol=1e-8)
    save_to_file(g, path, enable_zip=path.endswith(".graphmlz"))
    h: DiGraph = load_from_file(path)
    h.remove_node("a")
    h.compact_node_array()
    return scores


def other_tools(path: str) -> Loaded:
    loaded: Loaded = load(path, default_weight=None, directed=False)
    g: DiGraph = loaded.graph
    defaulted: int = loaded.defaulted_weights
    write_graphml(g, path + ".graphml.gz", directed=loaded.directed)
    write_edgelist(g, path + ".csv")
    write_scores(run_pagerank(g), path + ".json", format="json")
    again: DiGraph = from_networkx(to_networkx(g), default_weight=2.0)
    assert defaulted >= 0 and again
    return read_edgelist(path + ".csv", delimiter=",", directed=True)
