"""tarnis.io: the portable GraphML writer (read back by networkx, igraph and graph-tool, and by
tarnis), the reader for GraphML from other tools, edge lists and score tables."""

import gzip
import json
import math
import os

import networkx as nx
import pytest

from tarnis.io import Loaded, load, read_edgelist, read_graphml, write_edgelist, write_graphml, write_scores
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file
from tarnis.pagerank import run_pagerank

from peer_views import graph_tool_view, igraph_view, networkx_view

NS = "http://graphml.graphdrawing.org/xmlns"


def make_graph():
    """Names and values that need escaping, every value kind, an isolated node, a self-loop and a
    pair of opposite edges with different weights."""
    g = DiGraph()
    g.add_node(DiNode("a&b", {"label": '<tag> & "quoted"\ttab\nline', "count": 3, "big": 2**40, "score": 0.1,
                              "flag": True}))
    g.add_node(DiNode("Zürich ✓", {"label": "ünïcödé", "count": -7, "big": 5, "score": 2.5e-300, "flag": False}))
    g.add_node(DiNode("lonely"))
    g.add_edge(DiEdge("a&b", "Zürich ✓", {"weight": 0.1, "kind": "link"}))
    g.add_edge(DiEdge("Zürich ✓", "a&b", {"weight": 3.0, "kind": "back"}))
    g.add_edge(DiEdge("Zürich ✓", "Zürich ✓", {"weight": 1e-9, "kind": "loop"}))
    return g


def expected(g, directed=True):
    nodes = {n: dict(g[n].attr) for n in g.get_node_list()}
    edges = {}
    for u, v in g.get_edge_list():
        key = (u, v) if directed else frozenset((u, v))
        edges.setdefault(key, dict(g[(u, v)].attr))  # undirected: the first of two opposite edges
    return nodes, edges


def same_value(got, want):
    if isinstance(want, bool) or isinstance(got, bool):
        return bool(got) == want and got in (0, 1, True, False)
    if isinstance(want, (int, float)):
        return isinstance(got, (int, float)) and float(got) == float(want)
    return got == want


@pytest.mark.parametrize("peer", [networkx_view, igraph_view, graph_tool_view], ids=["networkx", "igraph", "graph-tool"])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_peers_read_the_portable_document(tmp_path, peer, directed):
    g = make_graph()
    path = str(tmp_path / "g.graphml")
    write_graphml(g, path, directed=directed)
    is_directed, nodes, edges = peer(path)
    want_nodes, want_edges = expected(g, directed)
    assert is_directed == directed
    assert set(nodes) == set(want_nodes)
    got_edges = edges if directed else {frozenset(k): a for k, a in edges.items()}
    assert set(got_edges) == set(want_edges) and len(edges) == len(want_edges)
    for got, want in [(nodes[n], a) for n, a in want_nodes.items()] + [(got_edges[k], a) for k, a in want_edges.items()]:
        for name, value in want.items():
            assert same_value(got[name], value), (name, got[name], value)


@pytest.mark.parametrize("suffix", [".graphml", ".graphml.gz", ".graphmlz"])
@pytest.mark.parametrize("directed", [True, False])
def test_round_trip_through_tarnis_keeps_values_and_types(tmp_path, suffix, directed):
    g = make_graph()
    g["lonely"]["none"] = None  # GraphML has no null: left out
    g["lonely"]["empty"] = ""
    path = str(tmp_path / f"g{suffix}")
    write_graphml(g, path, directed=directed)
    with open(path, "rb") as f:
        assert (f.read(2) == b"\x1f\x8b") == (suffix != ".graphml")
    loaded = read_graphml(path)
    assert loaded.directed == directed and loaded.defaulted_weights == 0
    h = loaded.graph
    assert h.get_node_list() == g.get_node_list()
    want_nodes, _ = expected(g)
    del want_nodes["lonely"]["none"]
    for name, attrs in want_nodes.items():
        got = h[name].attr
        assert got == attrs and [type(v) for v in got.values()] == [type(v) for v in attrs.values()]
    if directed:
        assert h.get_edge_list() == g.get_edge_list()
        for pair in g.get_edge_list():
            assert h[pair].attr == g[pair].attr
    else:
        # Each pair is written once, with the first edge's attributes, and read back both ways.
        assert h[("Zürich ✓", "a&b")].attr == h[("a&b", "Zürich ✓")].attr == g[("a&b", "Zürich ✓")].attr
        assert h[("Zürich ✓", "a&b")].attr is not h[("a&b", "Zürich ✓")].attr


def key_types(path):
    import xml.etree.ElementTree as et

    root = et.parse(path).getroot()
    return {(k.get("for"), k.get("attr.name")): k.get("attr.type") for k in root.iter(f"{{{NS}}}key")}


@pytest.mark.parametrize(
    "values, key_type, read_back",
    [
        ([1, 2], "long", [1, 2]),
        ([1, 2.5], "double", [1.0, 2.5]),
        ([True, False], "boolean", [True, False]),
        (["x", ""], "string", ["x", ""]),
        ([True, "x"], "string", ["true", "x"]),
        ([1, True], "string", ["1", "true"]),
        ([2**70, 1], "string", [str(2**70), "1"]),
        ([float("inf"), -0.0], "double", [float("inf"), -0.0]),
        ([[1, 2], None], "string", ["[1, 2]", None]),
    ],
    ids=["ints", "ints-and-floats", "bools", "strs", "bool-and-str", "int-and-bool", "huge-int", "inf", "list-and-None"],
)
def test_key_type_reads_back_every_value(tmp_path, values, key_type, read_back):
    g = DiGraph()
    for i, v in enumerate(values):
        g.add_node(DiNode(f"n{i}", {"v": v}))
    path = str(tmp_path / "g.graphml")
    write_graphml(g, path)
    assert key_types(path) == {("node", "v"): key_type}
    h = read_graphml(path).graph
    got = [h[f"n{i}"].attr.get("v") for i in range(len(values))]
    assert got == read_back and [type(x) for x in got] == [type(x) for x in read_back]


def test_node_and_edge_attributes_of_one_name_get_a_key_each(tmp_path):
    g = DiGraph()
    g.add_node(DiNode("a", {"weight": "heavy"}))
    g.add_edge(DiEdge("a", "b", {"weight": 2.0}))
    path = str(tmp_path / "g.graphml")
    write_graphml(g, path)
    assert key_types(path) == {("node", "weight"): "string", ("edge", "weight"): "double"}
    assert nx.read_graphml(path).edges["a", "b"]["weight"] == 2.0


class Odd:
    def __str__(self):
        return "odd!"


def test_values_and_names_of_other_classes_are_written_as_text(tmp_path):
    g = DiGraph()
    g.add_node(DiNode("a", {"obj": Odd(), 7: "seven"}))
    g.add_edge(DiEdge("a", "b", {"weight": 1.0, "tags": ("x", "y")}))
    path = str(tmp_path / "g.graphml")
    write_graphml(g, path)
    h = read_graphml(path).graph
    assert h["a"].attr == {"obj": "odd!", "7": "seven"}
    assert h[("a", "b")].attr == {"weight": 1.0, "tags": "('x', 'y')"}
    assert 7 in g["a"].attr  # the graph itself is left as it was


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda g: g.add_node(DiNode("a", {7: 1, "7": 2})), "both named '7'"),
        (lambda g: g.add_node(DiNode("bell\x07")), "node 'bell\\x07': its name"),
        (lambda g: g.add_edge(DiEdge("a", "b", {"note": "\x00"})), "edge ('a', 'b'): attribute 'note'"),
        (lambda g: g.add_node(DiNode("a", {"\x1b": 1})), "attribute name '\\x1b'"),
    ],
    ids=["name-collision", "control-char-name", "control-char-value", "control-char-attribute-name"],
)
def test_unwritable_graph_leaves_the_file_alone(tmp_path, build, message):
    g = DiGraph()
    build(g)
    path = tmp_path / "g.graphml"
    path.write_text("old")
    with pytest.raises(ValueError) as info:
        write_graphml(g, str(path))
    assert message in str(info.value)
    assert path.read_text() == "old"


def test_write_refuses_other_suffixes_and_graphs(tmp_path):
    with pytest.raises(ValueError, match="ends in"):
        write_graphml(DiGraph(), str(tmp_path / "g.xml"))
    with pytest.raises(TypeError, match="DiGraph"):
        write_graphml(nx.DiGraph(), str(tmp_path / "g.graphml"))
    assert os.listdir(tmp_path) == []


def test_empty_graph(tmp_path):
    for directed in (True, False):
        path = str(tmp_path / "e.graphml")
        write_graphml(DiGraph(), path, directed=directed)
        G = nx.read_graphml(path)
        assert len(G) == 0 and G.is_directed() == directed
        loaded = read_graphml(path)
        assert loaded.graph.get_node_list() == [] and loaded.directed == directed


# ---- reading GraphML from other tools -------------------------------------------------------------


def graphml(body, keys="", edgedefault="directed", ns=True):
    xmlns = f' xmlns="{NS}"' if ns else ""
    graph_attr = f' edgedefault="{edgedefault}"' if edgedefault else ""
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<graphml{xmlns}>{keys}<graph id="G"{graph_attr}>{body}</graph></graphml>'


WEIGHT_KEY = '<key id="w" for="edge" attr.name="weight" attr.type="double"/>'
TYPED_KEYS = (
    '<key id="i" for="node" attr.name="i" attr.type="int"/><key id="l" for="node" attr.name="l" attr.type="long"/>'
    '<key id="f" for="node" attr.name="f" attr.type="float"/><key id="d" for="node" attr.name="d" attr.type="double"/>'
    '<key id="b" for="node" attr.name="b" attr.type="boolean"/><key id="s" for="node" attr.name="s" attr.type="string"/>'
    '<key id="u" for="node" attr.name="u"/>'
)


def write_doc(path, text):
    data = text.encode()
    if path.name.endswith((".gz", ".graphmlz")):
        data = gzip.compress(data)
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize(
    "name, text, kwargs, edges, defaulted, directed",
    [
        # no weights: the default weight, counted
        ("g.graphml", graphml('<node id="a"/><node id="b"/><edge source="a" target="b"/>'), {},
         {("a", "b"): 1.0}, 1, True),
        ("g.graphml", graphml('<edge source="a" target="b"/>'), {"default_weight": 2.5}, {("a", "b"): 2.5}, 1, True),
        ("g.graphml", graphml('<edge source="a" target="b"/>'), {"default_weight": None}, {("a", "b"): 0.0}, 1, True),
        # undirected: both ways; a self-loop once
        ("g.graphml", graphml(f'<edge source="a" target="b"><data key="w">2</data></edge><edge source="b" target="b"/>',
                              WEIGHT_KEY, "undirected"), {}, {("a", "b"): 2.0, ("b", "a"): 2.0, ("b", "b"): 1.0}, 1, False),
        ("g.graphml", graphml('<edge source="a" target="b"/>', edgedefault="undirected"), {"directed": True},
         {("a", "b"): 1.0}, 1, True),
        ("g.graphml", graphml('<edge source="a" target="b"/>'), {"directed": False}, {("a", "b"): 1.0, ("b", "a"): 1.0}, 1,
         False),
        # an edge's own directed attribute, in a directed graph
        ("g.graphml", graphml('<edge source="a" target="b" directed="false"/><edge source="b" target="c"/>'), {},
         {("a", "b"): 1.0, ("b", "a"): 1.0, ("b", "c"): 1.0}, 2, True),
        # repeated edges: one edge, weights added
        ("g.graphml", graphml(f'<edge source="a" target="b"><data key="w">2</data></edge>'
                              f'<edge source="a" target="b"><data key="w">0.5</data></edge>', WEIGHT_KEY),
         {}, {("a", "b"): 2.5}, 0, True),
        # a key default
        ("g.graphml", graphml('<edge source="a" target="b"/>',
                              '<key id="w" for="edge" attr.name="weight" attr.type="double"><default>4</default></key>'),
         {}, {("a", "b"): 4.0}, 0, True),
        # a typed weight key: long and string texts become float weights
        ("g.graphml", graphml('<edge source="a" target="b"><data key="w">3</data></edge>',
                              '<key id="w" for="edge" attr.name="weight" attr.type="long"/>'), {}, {("a", "b"): 3.0}, 0, True),
        ("g.graphml", graphml('<edge source="a" target="b"><data key="w"> 2.5 </data></edge>',
                              '<key id="w" for="edge" attr.name="weight" attr.type="string"/>'), {}, {("a", "b"): 2.5}, 0,
         True),
        # compressed, by suffix or not
        ("g.graphml.gz", graphml('<edge source="a" target="b"/>'), {}, {("a", "b"): 1.0}, 1, True),
        ("g.graphmlz", graphml('<edge source="a" target="b"/>'), {}, {("a", "b"): 1.0}, 1, True),
        # no namespace
        ("g.graphml", graphml('<edge source="a" target="b"/>', ns=False), {}, {("a", "b"): 1.0}, 1, True),
    ],
    ids=["missing-weight", "default-weight", "default-weight-None", "undirected", "undirected-read-directed",
         "directed-read-undirected", "edge-directed-attribute", "repeated-edge", "key-default", "long-weight-key", "string-weight-key", "gz-suffix",
         "graphmlz-suffix", "no-namespace"],
)
def test_foreign_graphml_edges(tmp_path, name, text, kwargs, edges, defaulted, directed):
    loaded = read_graphml(write_doc(tmp_path / name, text), **kwargs)
    assert isinstance(loaded, Loaded)
    g = loaded.graph
    assert {e: g[e].attr["weight"] for e in g.get_edge_list()} == edges
    assert loaded.defaulted_weights == defaulted and loaded.directed == directed


def test_foreign_graphml_typed_keys(tmp_path):
    body = ('<node id="n"><data key="i"> 7 </data><data key="l">-9007199254740993</data><data key="f">1.5</data>'
            '<data key="d">1E-3</data><data key="b">True</data><data key="s">007</data><data key="u">x</data></node>'
            '<node id="m"><data key="b">0</data><data key="s"></data></node>')
    g = read_graphml(write_doc(tmp_path / "g.graphml", graphml(body, TYPED_KEYS))).graph
    assert g["n"].attr == {"i": 7, "l": -9007199254740993, "f": 1.5, "d": 0.001, "b": True, "s": "007", "u": "x"}
    assert [type(v) for v in g["n"].attr.values()] == [int, int, float, float, bool, str, str]
    assert g["m"].attr == {"b": False, "s": ""}


def test_foreign_graphml_skips_drawing_data_and_keeps_order(tmp_path):
    keys = '<key id="g" for="node" yfiles.type="nodegraphics"/><key id="s" for="node" attr.name="s" attr.type="string"/>'
    body = ('<node id="z"><data key="g"><y:ShapeNode xmlns:y="urn:y"><y:Label>no</y:Label></y:ShapeNode></data>'
            '<data key="s">kept</data></node><edge source="q" target="z"/><node id="q"/>')
    g = read_graphml(write_doc(tmp_path / "g.graphml", graphml(body, keys))).graph
    assert g.get_node_list() == ["z", "q"] and g["z"].attr == {"s": "kept"}


def test_reads_the_graph_modules_own_format_with_types(tmp_path):
    g = DiGraph()
    g.add_node(DiNode("a", {"n": 1, "x": 0.5, "s": "t", "flag": True, "nothing": None}))
    g.add_edge(DiEdge("a", "b", {"weight": 2.0}))
    path = str(tmp_path / "g.graphmlz")
    save_to_file(g, path, True)
    loaded = read_graphml(path)
    assert loaded.graph["a"].attr == {"n": 1, "x": 0.5, "s": "t", "flag": True, "nothing": None}
    assert loaded.graph[("a", "b")].attr == {"weight": 2.0} and loaded.directed


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("g.graphml", graphml('<node id="a"><data key="nope">1</data></node>'), "g.graphml:2: data for the undeclared key 'nope'"),
        ("g.graphml", graphml('<node id="a"><data key="i">1.5</data></node>', TYPED_KEYS), "g.graphml:2: key 'i' ('i')"),
        ("g.graphml", graphml('<node id="a"><data key="b">maybe</data></node>', TYPED_KEYS), "cannot read 'maybe'"),
        ("g.graphml", graphml('<edge source="a" target="b"><data key="w">inf</data></edge>', WEIGHT_KEY),
         "edge 'a' -> 'b': weight inf is not a finite number"),
        ("g.graphml", graphml('<edge source="a" target="b"><data key="k">heavy</data></edge>',
                              '<key id="k" for="edge" attr.name="weight" attr.type="string"/>'),
         "weight 'heavy' is not a number"),
        ("g.graphml", graphml('<node id="a"/>\n<node id="a"/>'), "g.graphml:3: node 'a' is declared twice"),
        ("g.graphml", graphml('<hyperedge/>'), "hyperedges are not supported"),
        ("g.graphml", graphml('<edge source="a"/>'), "edge element without a source or a target"),
        ("g.graphml", "<graphml><node", "not a well-formed XML document"),
        ("g.graphml", "<graphml/>", "no GraphML graph element found"),
        ("g.graphmlz", None, "not a valid gzip file"),
    ],
    ids=["undeclared-key", "bad-int", "bad-boolean", "infinite-weight", "text-weight", "node-twice", "hyperedge",
         "edge-without-target", "not-xml", "no-graph", "corrupt-gzip"],
)
def test_foreign_graphml_errors_name_file_and_line(tmp_path, name, text, message):
    path = tmp_path / name
    if text is None:
        path.write_bytes(gzip.compress(graphml("").encode())[:-12] + b"\x00" * 12)  # a damaged stream
    else:
        write_doc(path, text)
    with pytest.raises(ValueError) as info:
        read_graphml(str(path))
    assert str(info.value).startswith(str(path)) and message in str(info.value)


def test_networkx_file_ranks_as_networkx_ranks_it(tmp_path):
    G = nx.path_graph(["a", "b", "c", "d"])  # undirected, no weights
    path = str(tmp_path / "p.graphml.gz")
    nx.write_graphml(G, path)
    loaded = load(path)
    assert not loaded.directed and loaded.defaulted_weights == 3
    scores = run_pagerank(loaded.graph, tol=1e-12, max_iter=1000)
    want = nx.pagerank(G, tol=1e-12, max_iter=1000)
    assert max(abs(scores[n] - want[n]) for n in G) < 1e-9
    assert max(scores, key=scores.get) in ("b", "c")


# ---- edge lists ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, text, kwargs, edges, defaulted, merged",
    [
        ("e.csv", "source,target,weight\na,b,2\nb,c,0.5\n", {}, {("a", "b"): 2.0, ("b", "c"): 0.5}, 0, 0),
        ("e.csv", "a, b, 2\n\n# comment\n b ,c\n", {}, {("a", "b"): 2.0, ("b", "c"): 1.0}, 1, 0),
        ("e.csv", 'source,target,weight\n"x, y",b\n"say ""hi""",b,3\n', {}, {("x, y", "b"): 1.0, ('say "hi"', "b"): 3.0}, 1, 0),
        ("e.tsv", "from\tto\tweight\na b\tc\t1e-3\n", {}, {("a b", "c"): 0.001}, 0, 0),
        ("e.txt", "# SNAP style\n1 2\n2\t3  4.5\n", {}, {("1", "2"): 1.0, ("2", "3"): 4.5}, 1, 0),
        ("e.edges", "1 2\n1 2 3\n", {}, {("1", "2"): 4.0}, 1, 1),
        ("e.txt", "a b\n", {"directed": False}, {("a", "b"): 1.0, ("b", "a"): 1.0}, 1, 0),
        ("e.txt", "a b\n", {"default_weight": None}, {("a", "b"): 0.0}, 1, 0),
        ("e.txt", "a;b;2\n", {"delimiter": ";"}, {("a", "b"): 2.0}, 0, 0),
        ("e.txt", "src dst\nu v\n", {}, {("u", "v"): 1.0}, 1, 0),
        ("e.txt", "src dst\n", {"header": False}, {("src", "dst"): 1.0}, 1, 0),
        ("e.csv.gz", "a,b,2\n", {}, {("a", "b"): 2.0}, 0, 0),
    ],
    ids=["csv-header", "csv-no-header", "csv-quoted", "tsv", "whitespace", "repeated", "undirected",
         "default-weight-None", "delimiter", "two-column-header", "header-False", "gzip"],
)
def test_edge_lists(tmp_path, name, text, kwargs, edges, defaulted, merged):
    path = tmp_path / name
    data = text.encode()
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    loaded = read_edgelist(str(path), **kwargs)
    g = loaded.graph
    assert {e: g[e].attr["weight"] for e in g.get_edge_list()} == edges
    assert (loaded.defaulted_weights, loaded.merged_edges) == (defaulted, merged)


def test_edge_list_header_names_extra_columns(tmp_path):
    path = tmp_path / "e.csv"
    path.write_text("source,target,kind,weight\na,b,friend,2\nb,a,,\n")
    g = read_edgelist(str(path)).graph
    assert g[("a", "b")].attr == {"weight": 2.0, "kind": "friend"}
    assert g[("b", "a")].attr == {"weight": 1.0, "kind": ""}


@pytest.mark.parametrize(
    "text, message",
    [
        ("a,b,1\nc\n", ":2: expected 'source target [weight]'"),
        ("a,b,1\nc,d,heavy\n", ":2: weight 'heavy' is not a number"),
        ("# x\na,b,nan\n", ":2: weight 'nan' is not a finite number"),
        ("a,b,1,2\n", ":1: expected"),
        (",b\n", ":1: expected"),
    ],
)
def test_bad_edge_list_lines_name_file_and_line(tmp_path, text, message):
    path = tmp_path / "e.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        read_edgelist(str(path))
    assert str(info.value).startswith(str(path)) and message in str(info.value)


@pytest.mark.parametrize("name", ["e.csv", "e.tsv", "e.txt"])
def test_edge_list_round_trip(tmp_path, name):
    g = DiGraph()
    awkward = ["x, y", 'q"uote', "#hash", " pad ", "tab\there"] if name != "e.txt" else ["plain", "ünï", "x#"]
    for i, n in enumerate(awkward):
        g.add_edge(DiEdge(n, awkward[(i + 1) % len(awkward)], {"weight": 0.1 * (i + 1)}))
    path = str(tmp_path / name)
    write_edgelist(g, path)
    h = read_edgelist(path).graph
    assert h.get_edge_list() == g.get_edge_list()
    assert all(h[e].attr["weight"] == g[e].attr["weight"] for e in g.get_edge_list())


@pytest.mark.parametrize("bad", ["two words", "#x", "line\nbreak", ""])
def test_edge_list_refuses_names_it_cannot_carry(tmp_path, bad):
    g = DiGraph()
    g.add_edge(DiEdge(bad, "b", {"weight": 1.0}))
    with pytest.raises(ValueError, match="cannot be written"):
        write_edgelist(g, str(tmp_path / "e.txt"))


# ---- scores and dispatch ----------------------------------------------------------------------------


@pytest.mark.parametrize("name, fmt", [("s.csv", None), ("s.tsv", None), ("s.json", None), ("s.out", "json"), ("s.dat", "tsv")])
def test_scores_are_written_exactly(tmp_path, name, fmt):
    scores = {"a,b": 0.1 + 0.2, "ü": 1e-300, "c": 1 / 3}
    path = tmp_path / name
    write_scores(scores, str(path), format=fmt)
    text = path.read_text(encoding="utf-8")
    kind = fmt or name.rsplit(".", 1)[1]
    if kind == "json":
        assert json.loads(text) == scores
    else:
        import csv

        rows = list(csv.reader(text.splitlines(), delimiter="," if kind == "csv" else "\t"))
        assert rows[0] == ["node", "score"]
        assert {n: float(s) for n, s in rows[1:]} == scores and [r[0] for r in rows[1:]] == list(scores)


def test_scores_need_a_known_format(tmp_path):
    with pytest.raises(ValueError, match="cannot tell the format"):
        write_scores({"a": 1.0}, str(tmp_path / "s.out"))
    with pytest.raises(ValueError, match="format must be"):
        write_scores({"a": 1.0}, str(tmp_path / "s.csv"), format="xml")
    with pytest.raises(ValueError):
        write_scores({"a": math.nan}, str(tmp_path / "s.json"))


@pytest.mark.parametrize("name", ["g.graphml", "g.GRAPHML.GZ", "g.graphmlz", "g.csv", "g.tsv", "g.txt", "g.edges"])
def test_load_picks_the_reader_by_suffix(tmp_path, name):
    g = DiGraph()
    g.add_edge(DiEdge("a", "b", {"weight": 2.0}))
    path = str(tmp_path / name)
    if ".graphml" in name.lower():
        write_graphml(g, path.replace("GRAPHML.GZ", "graphml.gz"))
        os.rename(path.replace("GRAPHML.GZ", "graphml.gz"), path)
    else:
        write_edgelist(g, path)
    loaded = load(path)
    assert loaded.graph.get_edge_list() == [("a", "b")] and loaded.graph[("a", "b")].attr["weight"] == 2.0


def test_load_refuses_unknown_suffixes(tmp_path):
    path = tmp_path / "g.xml"
    path.write_text("a b\n")
    with pytest.raises(ValueError, match="unknown kind of file"):
        load(str(path))


def test_prescribed_loader_is_unchanged(tmp_path):
    # The graph module keeps its own format: a portable document is not what it prescribes.
    path = str(tmp_path / "g.graphml")
    write_graphml(make_graph(), path)
    g = load_from_file(path)
    assert g["a&b"].attr["count"] == "3"  # "long" is not a type the graph module converts
