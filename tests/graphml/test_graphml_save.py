"""save_to_file against the standard-library route on generated graphs: the same bytes, the same
exceptions (graphml_cases.py)."""

import gzip
import random
import struct
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarnis.kestrum import DiNode, load_from_file, save_to_file

from graphml_reference import reference_save
from graphml_cases import (
    FLOATS,
    SETTINGS,
    any_text,
    build,
    graph_plans,
    large_plan,
    native_only,
    odd_value,
    outcome,
    plain_value,
    saved,
)


# ---- saving --------------------------------------------------------------------------------------


@SETTINGS
@given(plan=graph_plans())
def test_save_matches_reference_bytes(workdir, plan):
    g, nodes, edges = build(plan)
    expected = reference_save(nodes, edges)
    with native_only():
        assert saved(g, workdir / "g.graphml") == expected


@SETTINGS
@given(plan=graph_plans(names=any_text, attr_names=st.one_of(any_text, any_text, st.integers(), st.none()),
                        values=st.one_of(plain_value, odd_value)))
def test_save_matches_reference_outcome(workdir, plan):
    g, nodes, edges = build(plan)
    path = workdir / "g.graphml"
    path.write_bytes(b"before")
    expected = outcome(lambda: reference_save(nodes, edges))
    got = outcome(lambda: saved(g, path))
    assert got == expected
    if got[0] == "raised":
        assert path.read_bytes() == b"before"


@SETTINGS
@given(plan=graph_plans())
def test_compressed_save_holds_reference_bytes(workdir, plan):
    g, nodes, edges = build(plan)
    with native_only():
        data = saved(g, workdir / "g.graphmlz", True)
    assert gzip.decompress(data) == reference_save(nodes, edges)


@st.composite
def reshuffled(draw):
    """A plan and changes that move entries within the graph's maps: removals, re-additions,
    replaced attribute dicts, a node map put in another order."""
    plan = draw(graph_plans())
    steps = draw(st.lists(st.tuples(st.sampled_from(["remove node", "readd node", "remove edge", "update node"]),
                                    st.integers(0, 10**6)), max_size=6))
    return plan, steps, draw(st.booleans())


@SETTINGS
@given(case=reshuffled())
def test_save_after_changes_matches_reference(workdir, case):
    (nodes, edges), steps, reverse_node_map = case
    g, _, ref_edges = build((nodes, edges))
    edge_attrs = dict(ref_edges)
    for what, pick in steps:
        names, pairs = g.get_node_list(), g.get_edge_list()
        if what == "remove node" and names:
            g.remove_node(names[pick % len(names)])
        elif what == "readd node" and names:
            name = names[pick % len(names)]
            attrs = g[name].attr
            g.remove_node(name)
            g.add_node(DiNode(name, attrs))
        elif what == "remove edge" and pairs:
            g.remove_edge(pairs[pick % len(pairs)])
        elif what == "update node" and names:
            g.update_node(DiNode(names[pick % len(names)], {"fresh": pick}))
    if reverse_node_map:
        g.node_name2idx_map = dict(reversed(list(g.node_name2idx_map.items())))
    pairs = g.get_edge_list()
    ref_nodes = [(n, g[n].attr) for n in g.node_name2idx_map]
    ref_edges = [(p, edge_attrs[p]) for p in pairs]
    expected = reference_save(ref_nodes, ref_edges)
    with native_only():
        assert saved(g, workdir / "g.graphml") == expected


@pytest.mark.parametrize("value, text", [
    pytest.param("a\r\nb", "a\nb", id="CR LF"), pytest.param("a\rb", "a\nb", id="CR"),
    pytest.param("\r\r\n\n", "\n\n\n", id="CR CR LF LF"), pytest.param("\r", "\n", id="CR alone"),
    pytest.param('q"<&>\'', "q\"&lt;&amp;&gt;'", id="markup"), pytest.param("\t", "\t", id="tab"),
    pytest.param("", None, id="empty"), pytest.param(" ", " ", id="space"),
])
def test_text_forms(workdir, value, text):
    g, nodes, edges = build(([("a", {"v": value})], []))
    with native_only():
        data = saved(g, workdir / "g.graphml").decode()
    assert data.encode() == reference_save(nodes, edges)
    expected = '\t\t\t<data key="d0"/>\n' if text is None else f'\t\t\t<data key="d0">{text}</data>\n'
    assert expected in data


@pytest.mark.parametrize("name, written", [
    ("a\tb", "a&#9;b"), ("a\nb", "a&#10;b"), ("a\rb", "a&#13;b"), ("a\r\nb", "a&#13;&#10;b"),
    ('"<&>\'', "&quot;&lt;&amp;&gt;'"), ("", ""), ("\U0001f600é", "\U0001f600é"),
])
def test_attribute_forms(workdir, name, written):
    g, nodes, edges = build(([(name, {name: 1})], [((name, name), {}, None)]))
    with native_only():
        data = saved(g, workdir / "g.graphml").decode()
    assert data.encode() == reference_save(nodes, edges)
    assert f'<node id="{written}">' in data
    assert f'attr.name="{written}"' in data
    assert f'<edge source="{written}" target="{written}">' in data


def test_float_texts_are_repr(workdir):
    rng = random.Random(1)
    values = FLOATS + [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(3000)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(1000)] + [float(rng.getrandbits(60)) for _ in range(500)]
    values += [float(f"1e{e}") for e in range(-330, 310)] + [float(f"1.5e{e}") for e in range(-330, 310)]
    g, nodes, edges = build(([(f"n{i}", {"x": v}) for i, v in enumerate(values)], []))
    with native_only():
        data = saved(g, workdir / "g.graphml")
    assert data == reference_save(nodes, edges)


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 10**4000, -(10**4299)], ids=["2**63", "-2**63-1", "10**4000",
                                                                                   "-10**4299"])
def test_large_ints(workdir, value):
    g, nodes, edges = build(([("a", {"v": value, "w": 7})], []))
    expected = reference_save(nodes, edges)
    with native_only():
        assert saved(g, workdir / "g.graphml") == expected


def test_int_beyond_digit_limit_raises_like_str(workdir):
    g, nodes, edges = build(([("a", {"v": 10**5000})], []))
    (workdir / "g.graphml").write_bytes(b"before")
    expected = outcome(lambda: reference_save(nodes, edges))
    assert expected[1] is ValueError
    assert outcome(lambda: saved(g, workdir / "g.graphml")) == expected
    assert (workdir / "g.graphml").read_bytes() == b"before"


@pytest.mark.parametrize("enable_zip", [False, True])
def test_document_over_many_write_pieces(workdir, enable_zip):
    g, nodes, edges = build(large_plan(3))
    expected = reference_save(nodes, edges)
    assert len(expected) > 3 * 2**20  # several of the writer's pieces
    name = "big.graphmlz" if enable_zip else "big.graphml"
    with native_only():
        data = saved(g, workdir / name, enable_zip)
    assert (gzip.decompress(data) if enable_zip else data) == expected


# The plain document streams into its file in 4 MiB pieces as it is rendered, after a first pass
# that collects the keys; a character XML 1.0 forbids, met only on that second pass, leaves the
# pieces written so far in the temporary file, which the standard route's outcome replaces.
@pytest.mark.parametrize("bad_value", [None, "late\x01", "\ud800"], ids=["whole", "control char", "surrogate"])
def test_streamed_document_over_many_pieces(tmp_path, bad_value):
    rng = random.Random(7)
    nodes, edges = large_plan(5)
    # Long texts with escapes and non-ASCII characters make the document span several pieces.
    nodes = [(n, {**a, "text": "".join(rng.choice("ab&<>\"\r\n\té€𝄞") for _ in range(3000))})
             if i % 2 else (n, a) for i, (n, a) in enumerate(nodes)]
    if bad_value is not None:
        edges[-1] = (edges[-1][0], {"weight": 1.0, "note": bad_value}, None)
    g, ref_nodes, ref_edges = build((nodes, edges))
    path = tmp_path / "big.graphml"
    path.write_bytes(b"before")
    if bad_value is None:
        expected = reference_save(ref_nodes, ref_edges)
        assert len(expected) > 4 * 4 * 2**20
        with native_only():
            assert saved(g, path) == expected
    else:
        expected = outcome(lambda: reference_save(ref_nodes, ref_edges))
        assert expected[0] == "raised"
        assert outcome(lambda: saved(g, path)) == expected
        assert path.read_bytes() == b"before"
    assert [p.name for p in tmp_path.iterdir()] == ["big.graphml"]


def test_save_sees_one_state_while_another_thread_adds_nodes(workdir):
    # A compressed write lets other threads run; the file shows the graph as it was at some
    # point: the original nodes and a prefix of the added ones, every edge intact.
    g, _, _ = build(large_plan(4, nodes=3000, edges=20000))
    before = g.get_node_list()
    stop = threading.Event()

    def grow():
        i = 0
        while not stop.is_set():
            g.add_node(DiNode(f"late{i}", {"i": i}))
            i += 1

    thread = threading.Thread(target=grow)
    thread.start()
    try:
        save_to_file(g, str(workdir / "t.graphmlz"), True)
    finally:
        stop.set()
        thread.join()
    loaded = load_from_file(str(workdir / "t.graphmlz"))
    names = loaded.get_node_list()
    late = names[len(before):]
    assert names[:len(before)] == before
    assert late == [f"late{i}" for i in range(len(late))]
    assert len(loaded.get_edge_list()) == 20000
