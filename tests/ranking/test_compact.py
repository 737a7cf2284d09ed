"""CompactGraph and tarnis.rank: scores bit for bit those of run_pagerank on the DiGraph that
tarnis.io.load makes of the same file (the differential test over random files), the other ways
of making one, the absolute stop of tarnis.rank, and the errors."""
from __future__ import annotations

import gzip
import io
import math
import random
import types

import numpy as np
import pytest

import tarnis
from tarnis.compact import CompactGraph
from tarnis.io import load, read_edgelist
from tarnis.kestrum import DiEdge, DiGraph, DiNode
from tarnis.pagerank import run_pagerank

from edge_lists import random_file


def _write(tmp_path, text: str, suffix: str, zipped: bool):
    path = tmp_path / (("g" + suffix + ".gz") if zipped else ("g" + suffix))
    data = text.encode("utf-8")
    path.write_bytes(gzip.compress(data) if zipped else data)
    return path


def as_run_pagerank(graph, max_iter=100, tol=1e-6, **kw):
    """graph.pagerank under run_pagerank's rule (a summed change below tol times the node count,
    100 rounds), which it then matches bit for bit; an empty graph is refused where run_pagerank
    gives {}."""
    if len(graph) == 0:
        with pytest.raises(ValueError, match="holds no nodes: nothing to rank"):
            graph.pagerank(**kw)
        return types.SimpleNamespace(array=np.zeros(0), scores={})
    return graph.pagerank(max_iter=max_iter, tol=len(graph) * tol, **kw)


def _vectors(names: list, rng: random.Random) -> dict:
    pick = lambda: {n: rng.choice([1, 0.5, 2.0, 3]) for n in rng.sample(names, rng.randint(1, len(names)))}
    return {k: (pick() if rng.random() < 0.5 else None) for k in ("init_score", "personalization", "dangling_weight")}


@pytest.mark.parametrize("seed", range(120))
def test_scores_bit_identical_to_run_pagerank_on_loaded_file(tmp_path, seed):
    text, opts = random_file(seed)
    suffix, directed, default_weight = opts["suffix"], opts["directed"], opts["default_weight"]
    zipped = seed % 7 == 0
    path = _write(tmp_path, text, suffix, zipped)
    # load() knows no .csv.gz name; it hands an edge list to read_edgelist, which reads gzip.
    loaded = (read_edgelist if zipped else load)(path, default_weight=default_weight, directed=directed)
    graph = CompactGraph.from_edgelist(path, default_weight=default_weight, directed=directed)
    names = loaded.graph.get_node_list()
    assert list(graph.names) == names
    assert graph.num_edges == len(loaded.graph.get_edge_list())
    assert (graph.defaulted_weights, graph.merged_edges) == (loaded.defaulted_weights, loaded.merged_edges)
    rng = random.Random(seed)
    for _ in range(3):
        kw = _vectors(names, rng) if names else {}
        alpha = rng.choice([0.85, 0.5, 1.0])
        max_iter = rng.choice([100, 3, 0])
        expected = run_pagerank(loaded.graph, alpha=alpha, max_iter=max_iter, **kw)
        ranking = as_run_pagerank(graph, alpha=alpha, max_iter=max_iter, **kw)
        assert list(ranking.scores) == list(expected)
        assert np.array_equal(ranking.array, np.array(list(expected.values()), dtype=float))
        assert all(math.copysign(1, a) == math.copysign(1, b) for a, b in zip(ranking.array, expected.values()))


def test_stream_pipe_and_progress_read_once(tmp_path):
    text = "source,target,weight\na,b,1\nb,c,2\n"
    seen = []
    g = CompactGraph.from_edgelist(io.BytesIO(gzip.compress(text.encode())), delimiter=",",
                                   progress=lambda done, total: seen.append((done, total)))
    assert list(g.names) == ["a", "b", "c"] and seen
    # A file object that cannot peek nor seek reads the same.
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self.data = data

        def readable(self):
            return True

        def readinto(self, b):
            n = min(len(b), 3, len(self.data))
            b[:n], self.data = self.data[:n], self.data[n:]
            return n

        def read(self, n=-1):
            out, self.data = (self.data, b"") if n < 0 else (self.data[:n], self.data[n:])
            return out

    g2 = CompactGraph.from_edgelist(Pipe(text.encode()), delimiter=",")
    assert np.array_equal(g.pagerank().array, g2.pagerank().array)


@pytest.mark.parametrize("text, kw, message", [
    ("a,b,1\nc\n", {}, "g.csv:2: expected 'source target [weight]', got 'c'"),
    ("a,b,1\nc,d,1,2\n", {}, "g.csv:2: expected 'source target [weight]', got 'c,d,1,2'"),
    ("a,b,x\n", {"header": False}, "g.csv:1: weight 'x' is not a number"),
    ("a,b,1\na,b,inf\n", {}, "g.csv:2: weight 'inf' is not a finite number"),
    ("a,b,1\r\n\r\nb,c,-2\n", {}, "g.csv:3: weight '-2' is negative"),
    ("a,b,1\n,c,1\n", {}, "g.csv:2: expected 'source target [weight]', got ',c,1'"),
    ("source,target\na,b\n", {"source": "from"}, "g.csv:1: column 'from': no such column in the header"),
    ("a,b,1e308\nb,a,1e308\na,c,1e308\n", {}, "g.csv:3: the out-weights of node 'a' sum to infinity"),
])
def test_bad_input_is_one_value_error_naming_file_and_line(tmp_path, text, kw, message):
    path = tmp_path / "g.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        CompactGraph.from_edgelist(path, **kw)
    assert str(info.value) == f"{path.parent}/{message}"
    if "source" not in kw:  # tarnis.io's reader says the same
        with pytest.raises(ValueError) as same:
            read_edgelist(path, **kw)
        assert str(same.value) == str(info.value)


def test_not_utf8_and_not_gzip(tmp_path):
    path = tmp_path / "g.csv"
    path.write_bytes(b"a,b\n\xff,c\n")
    with pytest.raises(ValueError, match=r"g\.csv:2: not UTF-8 text"):
        CompactGraph.from_edgelist(path)
    path.write_bytes(b"\x1f\x8bnot gzip at all")
    with pytest.raises(ValueError, match="not a valid gzip file"):
        CompactGraph.from_edgelist(path)


def test_columns_by_header_name_and_position(tmp_path):
    path = tmp_path / "g.tsv"
    path.write_text("w\tto\tfrom\n2\tb\ta\n3\tc\tb\n")
    g = CompactGraph.from_edgelist(path, source="from", target="to", weight="w")
    h = CompactGraph.from_arrays(["a", "b"], ["b", "c"], [2.0, 3.0])
    assert list(g.names) == list(h.names) == ["a", "b", "c"]
    assert np.array_equal(g.pagerank().array, h.pagerank().array)
    k = CompactGraph.from_edgelist(path, source=2, target=1, weight=0, header=True)
    assert np.array_equal(k.pagerank().array, h.pagerank().array)


def _random_digraph(seed: int) -> DiGraph:
    rng = random.Random(seed)
    g = DiGraph()
    names = [f"n{i}" for i in range(rng.randint(1, 30))]
    for n in names:
        g.add_node(DiNode(n))
    for _ in range(rng.randint(0, 80)):
        u, v = rng.choice(names), rng.choice(names)
        if (u, v) not in set(g.get_edge_list()):
            g.add_edge(DiEdge(u, v, {"weight": rng.choice([1.0, 0.25, 3.0, 0.0])}))
    if rng.random() < 0.5 and g.get_node_list():
        g.remove_node(rng.choice(g.get_node_list()))  # a free slot
    return g


@pytest.mark.parametrize("seed", range(20))
def test_from_digraph_and_from_arrays_rank_as_run_pagerank(seed):
    g = _random_digraph(seed)
    expected = run_pagerank(g)
    c = CompactGraph.from_digraph(g)
    assert as_run_pagerank(c).scores == expected
    names = g.get_node_list()
    edges = g.get_edge_list()
    idx = {n: i for i, n in enumerate(names)}
    w = [g[e].attr["weight"] for e in edges]
    a = CompactGraph.from_arrays([idx[u] for u, _ in edges], [idx[v] for _, v in edges], w, names=names)
    assert as_run_pagerank(a).scores == expected


def test_from_networkx_keeps_keys_and_folds_multigraph_edges():
    nx = pytest.importorskip("networkx")
    G = nx.MultiDiGraph()
    G.add_edge((1, 2), "b", weight=1.0)
    G.add_edge((1, 2), "b", weight=2.0)
    G.add_edge("b", 3)
    c = CompactGraph.from_networkx(G)
    assert list(c.names) == [(1, 2), "b", 3] and c.num_edges == 2 and c.merged_edges == 1
    r = c.pagerank(personalization={(1, 2): 1})
    ref = nx.pagerank(nx.DiGraph([((1, 2), "b", {"weight": 3.0}), ("b", 3, {"weight": 1.0})]),
                      personalization={(1, 2): 1}, tol=1e-12, max_iter=1000)
    assert r.scores.keys() == ref.keys() and all(abs(r.scores[k] - ref[k]) < 1e-6 for k in ref)
    U = nx.Graph([("x", "y")])
    assert CompactGraph.from_networkx(U).num_edges == 2


def test_unknown_keys_raise_key_error_and_vectors_check_their_size():
    c = CompactGraph.from_arrays(["a", "b"], ["b", "a"])
    for kw in ("init_score", "personalization", "dangling_weight"):
        with pytest.raises(KeyError):
            c.pagerank(**{kw: {"nope": 1.0}})
    with pytest.raises(ValueError):
        c.pagerank(personalization=[1.0, 2.0, 3.0])
    r = c.pagerank(personalization=np.array([1.0, 0.0]))
    assert r.array[0] > r.array[1]


def test_bad_arrays():
    with pytest.raises(ValueError, match="finite and not negative"):
        CompactGraph.from_arrays([0], [1], [-1.0])
    with pytest.raises(ValueError, match="numbered 0 to 1"):
        CompactGraph.from_arrays([0, 5], [1, 0], names=["a", "b"])
    with pytest.raises(TypeError, match="node names must be str"):
        CompactGraph.from_arrays(np.array(["a", 1], dtype=object), np.array(["b", "c"], dtype=object))
    with pytest.raises(TypeError):
        CompactGraph()


def test_rank_stops_in_absolute_terms_and_reports_it():
    rng = np.random.default_rng(5)
    src, dst = rng.integers(0, 2000, 20000), rng.integers(0, 2000, 20000)
    c = CompactGraph.from_arrays(src, dst)
    loose = as_run_pagerank(c)  # summed change below N * 1e-6
    tight = tarnis.rank(c)  # summed change below 1e-10
    assert loose.converged and tight.converged
    assert tight.delta < 1e-10 <= loose.delta or loose.iterations < tight.iterations
    assert tight.iterations > loose.iterations
    capped = tarnis.rank(c, max_iter=3)
    assert (capped.iterations, capped.converged) == (3, False) and capped.delta >= 1e-10
    for source in [(src, dst), c]:
        assert np.array_equal(tarnis.rank(source).array, tight.array)


def test_rank_takes_every_kind_of_source(tmp_path):
    pd = pytest.importorskip("pandas")
    nx = pytest.importorskip("networkx")
    path = tmp_path / "e.csv"
    path.write_text("source,target,weight\na,b,2\nb,c,1\nc,a,1\n")
    expected = tarnis.rank(path).array
    df = pd.DataFrame({"source": ["a", "b", "c"], "target": ["b", "c", "a"], "weight": [2.0, 1.0, 1.0]})
    g = load(path).graph
    G = nx.DiGraph([("a", "b", {"weight": 2.0}), ("b", "c", {"weight": 1.0}), ("c", "a", {"weight": 1.0})])
    for source in (df, g, G, (np.array(["a", "b", "c"]), np.array(["b", "c", "a"]), [2.0, 1.0, 1.0])):
        r = tarnis.rank(source)
        assert list(r.names) == ["a", "b", "c"] and np.array_equal(r.array, expected)
    with pytest.raises(TypeError, match="cannot rank"):
        tarnis.rank(42)


def test_empty_file_and_names_sequence(tmp_path):
    path = tmp_path / "e.csv"
    path.write_text("# nothing\n")
    with pytest.raises(ValueError, match="the graph holds no nodes: nothing to rank"):
        CompactGraph.from_edgelist(path).pagerank()
    with pytest.raises(ValueError, match="e.csv holds no nodes: nothing to rank"):
        tarnis.rank(path)
    c = CompactGraph.from_arrays(["α", "b"], ["b", "α"])
    names = c.names
    assert len(names) == 2 and names[0] == "α" and "b" in names and "z" not in names and 3 not in names
    with pytest.raises(IndexError):
        names[2]
    assert names[-1] == "b" and names[::-1] == ["b", "α"] and names[5:] == [] and list(reversed(names)) == ["b", "α"]
    assert c.index("b") == 1 and "α" in c
    with pytest.raises(KeyError):
        c.index("z")


def test_from_graphml_ranks_as_read_graphml_then_run_pagerank(tmp_path):
    from tarnis.io import read_graphml, write_graphml

    g = _random_digraph(3)
    for i, n in enumerate(g.get_node_list()):
        g[n]["label"] = f"L{i}"
    for e in g.get_edge_list():
        g[e]["w2"] = 2.0
    path = str(tmp_path / "g.graphml.gz")
    write_graphml(g, path)
    expected = run_pagerank(read_graphml(path).graph)
    c = CompactGraph.from_graphml(path)
    assert as_run_pagerank(c).scores == expected
    keyed = CompactGraph.from_graphml(path, weight="w2", id_attr="label")
    assert list(keyed.names) == [f"L{i}" for i in range(len(keyed))]
    # Every w2 is 2.0, which ranks as every edge weighing the default 1.0 (a key no edge has).
    unweighted = CompactGraph.from_graphml(path, weight="absent")
    assert np.array_equal(keyed.pagerank().array, unweighted.pagerank().array)


def random_graphml(seed: int) -> tuple[str, bool]:
    """A GraphML document as other tools write them, and whether every text reads plainly (the
    native builder's documents)."""
    rng = random.Random(seed)
    undirected = rng.random() < 0.4
    wtype = rng.choice(["double", "float", "int", "long"])
    default = rng.random() < 0.3
    names = [f"v{i}" for i in range(rng.randint(1, 15))]
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
           f'<key id="w" for="edge" attr.name="weight" attr.type="{wtype}">'
           + (f"<default>{rng.choice(['2', '3'])}</default>" if default else "") + "</key>",
           '<key id="lab" for="node" attr.name="label" attr.type="string"/>',
           f'<graph edgedefault="{"undirected" if undirected else "directed"}">']
    for n in rng.sample(names, rng.randint(0, len(names))):
        out.append(f'<node id="{n}"><data key="lab">{n.upper()}</data></node>')
    plain = True
    for _ in range(rng.randint(0, 50)):
        u, v = rng.choice(names), rng.choice(names)
        data = ""
        if rng.random() < 0.7:
            value = str(rng.randint(0, 5)) if wtype in ("int", "long") else rng.choice(["0.5", "1", "2.25", "1e-3", "0"])
            data = f'<data key="w">{value}</data>'
        out.append(f'<edge source="{u}" target="{v}">{data}</edge>')
    if rng.random() < 0.2:
        out.append('<edge source="a" target="b"><data key="w"> 1_0 </data></edge>')  # read the general way
        plain = False
    out.append("</graph></graphml>")
    return "\n".join(out), plain


@pytest.mark.parametrize("seed", range(40))
def test_from_graphml_bit_identical_to_read_graphml_then_run_pagerank(tmp_path, seed):
    from tarnis import _compact
    from tarnis.io import _open_input, read_graphml

    text, plain = random_graphml(seed)
    path = tmp_path / ("g.graphml.gz" if seed % 3 == 0 else "g.graphml")
    data = text.encode()
    path.write_bytes(gzip.compress(data) if seed % 3 == 0 else data)
    default_weight = [1.0, 0.5, None][seed % 3]
    directed = [None, True, False][seed % 4 % 3]
    with _open_input(str(path)) as f:
        native = _compact.from_graphml(f, str(path), "weight", directed, default_weight)
    assert (native is not None) == plain  # the native builder takes every plain document
    loaded = read_graphml(path, default_weight=default_weight, directed=directed)
    graph = CompactGraph.from_graphml(path, default_weight=default_weight, directed=directed)
    assert list(graph.names) == loaded.graph.get_node_list()
    assert (graph.directed, graph.defaulted_weights, graph.merged_edges) == (
        loaded.directed, loaded.defaulted_weights, loaded.merged_edges)
    expected = run_pagerank(loaded.graph, personalization={graph.names[0]: 1.0} if len(graph) else None)
    ranking = as_run_pagerank(graph, personalization={graph.names[0]: 1.0} if len(graph) else None)
    assert np.array_equal(ranking.array, np.array(list(expected.values()), dtype=float))


# Ways other tools write the same document. The graph module's plain scanner takes the first ones
# (PLAIN_FORMS); for the rest it refuses and expat reads the file again from its start.
PLAIN_FORMS = ["as is", "crlf", "comments", "references", "no namespace", "other namespace", "hyperedge"]
FORMS = PLAIN_FORMS + ["doctype", "cdata", "prefixed", "latin-1", "truncated", "mismatched"]


def dressed_graphml(seed: int) -> tuple[bytes, str, bool]:
    """random_graphml's document in one of FORMS, and whether the native builder covers it."""
    text, plain = random_graphml(seed)
    form = FORMS[seed % len(FORMS)]
    ns = ' xmlns="http://graphml.graphdrawing.org/xmlns"'
    if form == "crlf":
        text = text.replace("\n", "\r\n")
    elif form == "comments":
        text = text.replace("<graph ", "<!-- drawn by hand -->\n<graph ").replace("</graph>", "<!--é--></graph>")
    elif form == "references":  # in attribute values and data texts: the same names, other labels
        text = text.replace('"v1"', '"v&#49;"').replace('"v2"', '"&#x76;2"')
        text = text.replace('<data key="lab">', '<data key="lab">&lt;&amp;&gt;')
    elif form == "no namespace":
        text = text.replace(ns, "")
    elif form == "other namespace":  # no GraphML element at all: the general reader decides
        text = text.replace(ns, ' xmlns="urn:other"')
        plain = False
    elif form == "hyperedge":  # the general reader refuses it, naming its line
        text = text.replace("</graph>", '<hyperedge><endpoint node="v0"/></hyperedge></graph>')
        plain = False
    elif form == "doctype":
        text = text.replace("<graphml", "<!DOCTYPE graphml>\n<graphml", 1)
    elif form == "cdata":
        text = text.replace('<data key="lab">', '<data key="lab"><![CDATA[x]]>').replace("</graph>", "<![CDATA[ ]]></graph>")
    elif form == "prefixed":
        text = text.replace(ns, ns + ' xmlns:y="urn:y"').replace("</graph>", "<y:extra>1</y:extra></graph>")
    elif form == "latin-1":
        text = text.replace('encoding="UTF-8"', 'encoding="ISO-8859-1"').replace("</graph>", "<!--\xe9--></graph>")
        return text.encode("latin-1"), form, plain
    elif form == "truncated":
        text = text[: len(text) - 12]
        plain = False
    elif form == "mismatched":
        text = text.replace("</graph>", "</graf>")
        plain = False
    return text.encode(), form, plain


def _through(monkeypatch, scanner: int, path, **kw):
    """CompactGraph.from_graphml with the native reader held to one scanner choice: what it makes
    (names, flags, score bits) or the error it raises."""
    from tarnis import _compact

    real = _compact.from_graphml
    monkeypatch.setattr(_compact, "from_graphml", lambda *a: real(*a[:5], scanner))
    try:
        g = CompactGraph.from_graphml(path, **kw)
        r = g.pagerank(personalization={g.names[0]: 1.0} if len(g) else None)
        return (list(g.names), g.directed, g.defaulted_weights, g.merged_edges, r.array.tobytes(), r.iterations)
    except Exception as exc:  # noqa: BLE001 - the error itself is what is compared
        return (type(exc), str(exc))
    finally:
        monkeypatch.setattr(_compact, "from_graphml", real)


@pytest.mark.parametrize("seed", range(40))
def test_from_graphml_plain_scanner_reads_as_expat(tmp_path, monkeypatch, seed):
    """The plain scanner's records build what expat's build, bit for bit, and every document it
    refuses (or the builder declines) reads through expat with the same result or error."""
    from tarnis import _compact
    from tarnis.io import _open_input

    data, form, plain = dressed_graphml(seed)
    path = tmp_path / ("g.graphml.gz" if seed % 3 == 0 else "g.graphml")
    path.write_bytes(gzip.compress(data) if seed % 3 == 0 else data)
    kw = {"default_weight": [1.0, 0.5, None][seed % 3], "directed": [None, True, False][seed % 4 % 3]}
    with _open_input(str(path)) as f:
        plain_only = _compact.from_graphml(f, str(path), "weight", kw["directed"], kw["default_weight"],
                                           _compact.SCAN_PLAIN_ONLY)
    assert (plain_only is not None) == (plain and form in PLAIN_FORMS)
    first, expat = _compact.SCAN_PLAIN_FIRST, _compact.SCAN_EXPAT
    assert _through(monkeypatch, first, path, **kw) == _through(monkeypatch, expat, path, **kw)
    assert _through(monkeypatch, first, path, weight="absent") == _through(monkeypatch, expat, path, weight="absent")


@pytest.mark.parametrize("seed", [13, 7])  # as is (the plain scanner's), a DOCTYPE (expat's)
def test_from_graphml_reads_a_pipe_once(tmp_path, monkeypatch, seed):
    """A pipe cannot be read again from its start: it goes to expat alone, with the same result."""
    import os
    import threading

    data, form, _ = dressed_graphml(seed)
    assert form == ("doctype" if seed == 7 else "as is")
    (tmp_path / "g.graphml").write_bytes(data)
    fifo = tmp_path / "p.graphml"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(data,))
    writer.start()
    try:
        piped = CompactGraph.from_graphml(fifo)
    finally:
        writer.join()
    direct = CompactGraph.from_graphml(tmp_path / "g.graphml")
    assert list(piped.names) == list(direct.names)
    assert piped.pagerank().array.tobytes() == direct.pagerank().array.tobytes()
