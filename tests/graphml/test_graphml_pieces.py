"""CompactGraph.from_graphml on several threads: the plain scanner cuts the runs of nodes and edges
of a graph element into pieces before a node or edge start, reads each on a thread into records
of its own and adds them in document order. At 1, 2, 3 and 7 threads the graph is the same bit
for bit (names in the same order, the arrays, the flags, the score bits), the same documents are
refused, and errors are the same. Pieces are cut a few elements long here, so that small
documents are many pieces."""
from __future__ import annotations

import gzip
import random
import re

import pytest

from tarnis import _compact
from tarnis.compact import CompactGraph
from tarnis.io import _open_input

from streams import ShortReads

NS = "http://graphml.graphdrawing.org/xmlns"
NAMES = ["a", "b", "é", "漢字", "🙂x", "n&amp;m", "v&#233;", "edge", "node", "<x>", "long-name-" * 4]
THREADS = (1, 2, 3, 7)


def _esc(name: str) -> str:
    return name if "&" in name else name.replace("<", "&lt;").replace(">", "&gt;")


def random_document(rng: random.Random) -> str:
    """A plain document with every form the scanner reads: CRLF, comments between and inside the
    elements (some holding what looks like an edge), references, data with and without a type,
    a default weight, nested markup in data, nodes among the edges, repeated edges, self-loops."""
    wtype = rng.choice(["double", "float", "int"])
    pool = NAMES + [f"n{k}" for k in range(rng.choice([3, 40, 300]))]
    comment = lambda: rng.choice(["<!-- c -->", '<!-- <edge source="a" target="b"/> é -->', "<!---->"])
    nl = lambda: rng.choice(["\n", "\r\n", "", " ", "\n  "])
    out = ['<?xml version="1.0" encoding="UTF-8"?>', f'<graphml xmlns="{NS}">',
           f'<key id="w" for="edge" attr.name="weight" attr.type="{wtype}">'
           + (f"<default>{rng.choice(['2', '3'])}</default>" if rng.random() < 0.3 else "") + "</key>",
           '<key id="lab" for="node" attr.name="label" attr.type="string"/>',
           '<key id="k" for="edge" attr.name="kind" attr.type="string"/>',
           f'<graph id="G" edgedefault="{rng.choice(["directed", "undirected"])}">']
    declared = rng.sample(pool, rng.randint(0, len(pool) // 2))
    parts = [f'<node id="{_esc(n)}"><data key="lab">{_esc(n)}</data></node>' for n in declared]
    for i in range(rng.randint(20, 600)):
        u, v = rng.choice(pool), rng.choice(pool)
        if rng.random() < 0.05:
            v = u  # a self-loop
        data = ""
        if rng.random() < 0.7:
            value = str(rng.randint(0, 9)) if wtype == "int" else rng.choice(["0.5", "1", "2.25", "1e-3", "0"])
            data += f'<data key="w">{value}</data>'
        if rng.random() < 0.2:
            data += rng.choice(['<data key="k">x y</data>', '<data key="k"><shape kind="oval"/>drawn</data>',
                                '<data key="k">a&lt;b</data>'])
        attrs = f'source="{_esc(u)}" target="{_esc(v)}"' + (' id="e"' if rng.random() < 0.2 else "")
        parts.append(f"<edge {attrs}>{nl()}{data}</edge>" if data or rng.random() < 0.3 else f"<edge {attrs}/>")
        if rng.random() < 0.05:
            parts.append(f'<node id="late{i}"/>')  # a node among the edges
        if rng.random() < 0.05:
            parts.append(comment())
    for p in parts:
        out.append(p + nl())
    out.append("</graph>" + nl() + "</graphml>\n")
    text = "\n".join(out)
    return text.replace("\n", "\r\n") if rng.random() < 0.3 else text


def _state(made):
    if made is None:
        return None
    graph, directed, defaulted = made
    return _compact.graph_state(graph), directed, defaulted


def _read(path, rng_seed: int):
    """What the plain scanner alone makes of the file, and what CompactGraph.from_graphml makes
    (names, counts, score bits) or the error it raises."""
    with _open_input(str(path)) as f:
        plain = _state(_compact.from_graphml(f, str(path), "weight", None, 1.0, _compact.SCAN_PLAIN_ONLY))
    try:
        g = CompactGraph.from_graphml(path)
    except ValueError as exc:
        return plain, ("error", str(exc))
    names = list(g.names)
    rng = random.Random(rng_seed)
    pers = {n: rng.random() + 0.1 for n in names}
    scores = g.pagerank(personalization=pers, tol=1e-12).array.tobytes() if names else b""
    return plain, (names, g.num_edges, g.merged_edges, g.defaulted_weights, g.directed, scores)


@pytest.fixture
def piece_bytes():
    old = _compact._graphml_piece_bytes(1 << 20)
    yield _compact._graphml_piece_bytes
    _compact._graphml_piece_bytes(old)


def _every_thread_count(monkeypatch, path, seed):
    results = {}
    for threads in THREADS:
        monkeypatch.setenv("TARNIS_THREADS", str(threads))
        results[threads] = _read(path, seed)
    for threads in THREADS[1:]:
        assert results[threads] == results[1], threads
    return results[1]


@pytest.mark.parametrize("seed", range(30))
def test_every_thread_count_reads_as_one_thread(tmp_path, monkeypatch, piece_bytes, seed):
    rng = random.Random(seed)
    data = random_document(rng).encode()
    compressed = seed % 3 == 0
    path = tmp_path / ("g.graphml.gz" if compressed else "g.graphml")
    path.write_bytes(gzip.compress(data) if compressed else data)
    piece_bytes(rng.choice([1, 40, 300, 4000]))
    before = _compact._graphml_piece_counts()
    plain, result = _every_thread_count(monkeypatch, path, seed)
    assert plain is not None and result[0] != "error"  # the plain scanner read it, and the builder
    assert _compact._graphml_piece_counts()[0] > before[0]  # and pieces were read on their own
    for threads in THREADS[1:]:  # fed in short parts, cut anywhere: the same records
        monkeypatch.setenv("TARNIS_THREADS", str(threads))
        short = ShortReads(data, random.Random(threads))
        assert _state(_compact.from_graphml(short, str(path), "weight", None, 1.0, _compact.SCAN_PLAIN_ONLY)) == plain


def test_cuts_inside_comments_are_read_again_on_one_thread(tmp_path, monkeypatch, piece_bytes):
    """Comments that hold what looks like an edge start after every edge: cuts fall inside them,
    the pieces they end are read again on one thread, and the graph is still one thread's."""
    edges = [f'<edge source="n{"x" * (k % 13)}" target="é{k % 5}"/>' + ("<!-- <edge source='x'/> -->" if k % 3 else "")
             for k in range(400)]
    text = f'<graphml xmlns="{NS}"><graph>' + "\n".join(edges) + "</graph></graphml>"
    path = tmp_path / "g.graphml"
    path.write_bytes(text.encode())
    piece_bytes(40)
    before = _compact._graphml_piece_counts()
    plain, result = _every_thread_count(monkeypatch, path, 0)
    whole, again = (a - b for a, b in zip(_compact._graphml_piece_counts(), before))
    assert again > 0 and whole > 0
    assert "x" not in result[0] and len(result[0]) == 18 and result[1] == 65


# Faults the plain scanner refuses, or the builder declines, at a place in the edge run: the file
# is then read the general way, which names the first fault in the document.
FAULTS = {
    "not well-formed": '<edge source="a" target="b"></edg>',
    "CDATA": '<edge source="a" target="b"><data key="k"><![CDATA[x]]></data></edge>',
    "processing instruction": '<?pi x?>',
    "undeclared key": '<edge source="a" target="b"><data key="nokey">1</data></edge>',
    "weight not a number": '<edge source="a" target="b"><data key="w">heavy</data></edge>',
    "bad character": '<edge source="a\x01" target="b"/>',
}


@pytest.mark.parametrize("early", list(FAULTS))
@pytest.mark.parametrize("late", ["not well-formed", "undeclared key"])
def test_faults_in_later_pieces_read_as_one_thread(tmp_path, monkeypatch, piece_bytes, early, late):
    """A fault well into the run and another further on, in pieces other threads read: the error
    at every thread count is one thread's, naming the first fault's line."""
    edges = [f'<edge source="n{k % 9}" target="m{k % 4}"><data key="w">{k % 3}.5</data></edge>' for k in range(300)]
    edges.insert(250, FAULTS[late])
    edges.insert(120, FAULTS[early])
    text = (f'<graphml xmlns="{NS}"><key id="w" for="edge" attr.name="weight" attr.type="double"/>'
            f'<key id="k" for="edge" attr.name="kind" attr.type="string"/><graph>\n'
            + "\n".join(edges) + "\n</graph></graphml>")
    path = tmp_path / "g.graphml"
    path.write_bytes(text.encode())
    piece_bytes(200)
    plain, result = _every_thread_count(monkeypatch, path, 0)
    assert plain is None
    # The document is checked as XML before its data is: a fault in the data (an undeclared key,
    # a weight that is no number) comes second to one in the XML further on.
    xml_faults, data_faults = ("not well-formed", "bad character"), ("undeclared key", "weight not a number")
    first = early in xml_faults or (early in data_faults and late not in xml_faults)
    line = 122 if first else 253
    assert result[0] == "error" and re.search(rf"(\.graphml:{line}:|: line {line},)", result[1]), result
