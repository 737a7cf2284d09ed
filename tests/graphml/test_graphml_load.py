"""load_from_file against the standard-library route on generated documents: the same graphs and
the same exceptions, small and large (graphml_cases.py)."""

import gzip
import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarnis.kestrum import load_from_file, save_to_file
from tarnis.pagerank import run_pagerank

from graphml_reference import NS, reference_load
from graphml_cases import (
    SETTINGS,
    assert_same_load,
    build,
    describe,
    documents,
    graph_plans,
    large_plan,
    native_only,
    outcome,
)


# ---- loading -------------------------------------------------------------------------------------


@SETTINGS
@given(plan=graph_plans())
def test_saved_documents_load_like_reference(workdir, plan):
    g, _, _ = build(plan)
    path = workdir / "g.graphml"
    save_to_file(g, str(path))
    expected = outcome(lambda: describe(reference_load(str(path))))
    with native_only():
        got = outcome(lambda: describe(load_from_file(str(path))))
    assert got == expected


@SETTINGS
@given(text=documents())
def test_documents_load_like_reference(workdir, text):
    path = workdir / "d.graphml"
    path.write_bytes(text.encode("utf-8"))
    assert_same_load(path)


@SETTINGS
@given(text=documents(), cut=st.integers(0, 10**6), junk=st.sampled_from(
    [b"", b"<", b"&", b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xe0\x80\xaf", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\x00", b"]]>", b"</x>",
     b"&nope;", b"<a b='1' b='2'/>", b"\xe2\x82", b"<p:x/>"]), compressed=st.booleans())
def test_damaged_documents_fail_like_reference(workdir, text, cut, junk, compressed):
    data = text.encode("utf-8")
    at = cut % (len(data) + 1)
    data = data[:at] + junk + data[at:]
    if compressed:
        path = workdir / "d.graphmlz"
        path.write_bytes(gzip.compress(data))
    else:
        path = workdir / "d.graphml"
        path.write_bytes(data)
    assert_same_load(path)


@pytest.mark.parametrize("compressed", [False, True])
def test_large_document_loads_like_reference(workdir, compressed):
    g, _, _ = build(large_plan(5))
    name = "big.graphmlz" if compressed else "big.graphml"
    save_to_file(g, str(workdir / name), compressed)
    expected = describe(reference_load(str(workdir / name)))
    with native_only():
        assert describe(load_from_file(str(workdir / name))) == expected


@pytest.mark.parametrize("damage", [
    pytest.param(lambda d: d[:-20], id="truncated"),
    pytest.param(lambda d: d[:len(d) // 2] + b"\xff" + d[len(d) // 2:], id="bad byte in the middle"),
    pytest.param(lambda d: d[:len(d) - 100] + b"\x01" + d[len(d) - 100:], id="control character near the end"),
    pytest.param(lambda d: d[:-12] + b"\xe2\x82", id="cut inside a character"),
])
def test_large_damaged_document_fails_like_reference(workdir, damage):
    g, _, _ = build(large_plan(6, nodes=2000, edges=40000))
    save_to_file(g, str(workdir / "big.graphml"))
    path = workdir / "bad.graphml"
    path.write_bytes(damage((workdir / "big.graphml").read_bytes()))
    got = assert_same_load(path)
    assert got[0] == "raised"


@pytest.mark.parametrize("data", [
    pytest.param(b"", id="empty file"),
    pytest.param(gzip.compress(b"<graphml/>")[:-4], id="gzip trailer cut"),
    pytest.param(gzip.compress(b"<graphml/>")[:-8] + b"\0\0\0\0" + gzip.compress(b"<graphml/>")[-4:], id="bad crc"),
    pytest.param(gzip.compress(b"\xff<graphml/>"), id="not utf-8 inside gzip"),
    pytest.param(gzip.compress(f'<graphml xmlns="{NS}"><graph><node id="a"/></graph></graphml>'.encode()),
                 id="good"),
])
def test_compressed_failures_like_reference(workdir, data):
    path = workdir / "c.graphmlz"
    path.write_bytes(data)
    assert_same_load(path)


# ---- large documents ------------------------------------------------------------------------------
# Loading adds the leading run of plain edges as one batch; past the first edge it cannot take
# (undeclared endpoint, repeated pair, a weight DiEdge cannot convert without Python code, a bad
# number) it goes on one edge at a time. Same graph, same exception either way; PageRank scores,
# compared bit for bit, show that every store list came out in the same order.


def ranked(graph):
    pers = {n: 1.0 + (i % 7) for i, n in enumerate(sorted(graph.node_name2idx_map))}
    return {k: v.hex() for k, v in run_pagerank(graph, personalization=pers, max_iter=4, tol=0.0).items()}


def large_document(seed, weight_type, late, edges=3000, at=2000):
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(400)]
    hubs = names[:3]
    pairs = {}
    while len(pairs) < edges:
        s = rng.choice(hubs) if rng.random() < 0.25 else rng.choice(names)
        d = rng.choice(hubs) if rng.random() < 0.25 else rng.choice(names)
        pairs.setdefault((s, d), None)
    pairs = list(pairs)

    def weight_text(i):
        if i % 13 == 0:
            return None  # no weight: DiEdge adds 0.0
        if weight_type == "int":
            return str(rng.randrange(1, 10**6))
        return repr(rng.choice([1e-9, 1e-3, 1.0, 1e9]) * (1 + rng.random()))

    lines = [f'<graphml xmlns="{NS}">',
             f'<key id="d0" for="edge" attr.name="weight" attr.type="{weight_type}"/>',
             '<key id="d1" for="node" attr.name="label" attr.type="string"/>',
             '<graph edgedefault="directed">']
    lines += [f'<node id="{n}"><data key="d1">{n.upper()}</data></node>' for n in names]
    for i, (s, d) in enumerate(pairs):
        w = weight_text(i)
        if i == at and late == "undeclared endpoint":
            d = "zz"
        elif i == at and late == "repeated pair":
            s, d = pairs[5]
        elif i == at and late == "bad number":
            w = "abc"
        data = "" if w is None else f'<data key="d0">{w}</data>'
        lines.append(f'<edge source="{s}" target="{d}">{data}</edge>')
    lines += ["</graph>", "</graphml>"]
    return "\n".join(lines)


@pytest.mark.parametrize("late", [None, "undeclared endpoint", "repeated pair", "bad number"])
@pytest.mark.parametrize("weight_type", ["float", "double", "int"])
def test_large_documents_load_like_reference(workdir, weight_type, late):
    path = workdir / "large.graphml"
    path.write_text(large_document(7, weight_type, late), encoding="utf-8")
    expected = outcome(lambda: (lambda g: (describe(g), ranked(g)))(reference_load(str(path))))
    with native_only():
        got = outcome(lambda: (lambda g: (describe(g), ranked(g)))(load_from_file(str(path))))
    assert got == expected
    assert got[0] == ("raised" if late in ("repeated pair", "bad number") else "ok")


# Past 65536 edges a document's batch is written into the graph's dictionaries one map after the
# other, and a document whose every edge is in the batch gives its records back first: a pair
# repeated near the end then sends the whole batch one edge at a time from what the batch holds,
# and a bad number keeps the records for the edges after it.
@pytest.mark.parametrize("late", [None, "repeated pair", "bad number"])
def test_documents_past_one_piece_writing_load_like_reference(workdir, late):
    path = workdir / "large.graphml"
    path.write_text(large_document(8, "double", late, edges=66000, at=65990), encoding="utf-8")
    expected = outcome(lambda: (lambda g: (describe(g), ranked(g)))(reference_load(str(path))))
    with native_only():
        got = outcome(lambda: (lambda g: (describe(g), ranked(g)))(load_from_file(str(path))))
    assert got == expected
    assert got[0] == ("ok" if late is None else "raised")
