"""save_to_file on several threads (TARNIS_THREADS): a plain save into a temporary file takes its
keys from the first 65,536 owners of each map, reads the graph a window at a time (at most 65,536
owners or 8 MiB of records) into plain records while other threads render the window before into
pieces and write them in order, and starts again after a whole pass over the keys where a key is
met that the guess does not hold as met. At 2, 3 and 7 threads the file holds the one-thread
writer's bytes, and a graph the writer refuses part-way gives the one-thread outcome, with the
target untouched. Graphs here span several windows, by owner count or by the bytes of long
values, so that windows and pieces are cut mid-graph."""

import gzip
import math
import os
import random
import subprocess
import sys
import textwrap

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode, save_to_file

from graphml_cases import FORBIDDEN, Loud, Number, Text, native_only, outcome

THREADS = ("1", "2", "3", "7")
# Characters the writer escapes or encodes in every width a str can be stored in.
CHARS = ["a", "z", "0", " ", "&", "<", ">", '"', "'", "\t", "\r", "\n", "\r\n", "é", "ÿ", "\x85", "Ω", "漢",
         "\u2028", "\ufffd", "\U0001f600", "\U0010ffff", "]]>", "&amp;"]
FLOATS = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, 1e16, 1e-5, 0.1, 1 / 3, 1e22, 123456789.123]
INTS = [0, -1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 10**30, -(10**300), 10**4000]


def text(rng, most):
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(most + 1)))


def value(rng, long_text):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.choice([True, False, None])
    if kind == 1:
        return rng.choice(INTS) if rng.random() < 0.3 else rng.randrange(-10**12, 10**12)
    if kind == 2:
        return rng.choice(FLOATS) if rng.random() < 0.3 else rng.uniform(-1e6, 1e6)
    if kind in (3, 4) and long_text:
        return text(rng, 60) * rng.randrange(4000)
    return text(rng, 12)


def random_graph(seed, nodes, edges, long_text=False):
    """A graph whose maps hold every value kind the writer covers, names in every str width,
    attribute sets that vary between owners (so that keys are met late), removed nodes and
    re-added ones (free slots and moved map entries)."""
    rng = random.Random(seed)
    keys = ["weight", "label", "é", "k&<", "\U0001f600", "n"] + [f"a{i}" for i in range(12)]
    names = [f"n{i}" + (text(rng, 3) if i % 5 == 0 else "") for i in range(nodes)]
    names = list(dict.fromkeys(names))
    g = DiGraph()
    g.add_nodes_from([DiNode(n, {rng.choice(keys): value(rng, long_text) for _ in range(rng.randrange(4))})
                      for n in names])
    pairs = set()
    while len(pairs) < edges:
        pairs.add((rng.choice(names), rng.choice(names)))
    g.add_edges_from([DiEdge(s, d, {"weight": rng.random(), **({rng.choice(keys[1:]): value(rng, long_text)}
                                                              if rng.random() < 0.3 else {})})
                      for s, d in sorted(pairs)])
    for name in rng.sample(names, len(names) // 50):
        attrs = g[name].attr
        g.remove_node(name)
        if rng.random() < 0.5:
            g.add_node(DiNode(name, attrs))
    return g


def save_at(monkeypatch, g, path, threads, enable_zip=False):
    monkeypatch.setenv("TARNIS_THREADS", threads)
    return outcome(lambda: save_to_file(g, str(path), enable_zip))


@pytest.mark.parametrize("seed, nodes, edges, long_text, late", [
    (1, 30000, 90000, False, None),    # two windows by owner count
    (2, 50000, 200000, False, None),   # four windows
    (3, 300, 600, True, None),         # windows cut by the bytes of long values
    (4, 0, 0, False, None),            # no owners: the head and the empty graph element
    (5, 3, 0, False, None),            # nodes only, one short window
    # Keys the first owners do not show as the whole pass meets them: a key met first past them,
    # one met first on a node past them with another type than on the first edges, and a key of
    # the first edges met first on a node past the first nodes with the same type.
    (6, 70000, 20000, False, (None, {"past": 1})),
    (7, 70000, 20000, False, (0.5, {"edge only": 1})),
    (8, 70000, 20000, False, (0.5, {"edge only": 2.5})),
])
def test_every_thread_count_writes_one_threads_bytes(tmp_path, monkeypatch, seed, nodes, edges, long_text, late):
    g = random_graph(seed, nodes, edges, long_text)
    if late:
        on_first_edge, on_last_node = late
        if on_first_edge is not None:
            g[g.get_edge_list()[0]].attr["edge only"] = on_first_edge
        *_, last = g.get_node_list()
        g[last].attr.clear()
        g[last].attr.update(on_last_node)
    files = {}
    with native_only():
        for threads in THREADS:
            path = tmp_path / f"t{threads}.graphml"
            assert save_at(monkeypatch, g, path, threads) == ("ok", None)
            files[threads] = path.read_bytes()
    for threads in THREADS[1:]:
        assert files[threads] == files["1"], threads
    if seed == 3:
        assert len(files["1"]) > 3 * 4 * 2**20  # records of several windows
        # A compressed save holds the same document at every thread count.
        path = tmp_path / "t3.graphmlz"
        with native_only():
            assert save_at(monkeypatch, g, path, "3", True) == ("ok", None)
        assert gzip.decompress(path.read_bytes()) == files["1"]


# A value or name the native writer does not cover, met late: on the last edge (in the last
# window, while the window before is rendered on other threads), or in a name that only the
# rendering threads read. The standard route then gives its outcome, at every thread count the
# same: the same bytes, or the same exception with the target untouched.
@pytest.mark.parametrize("key", ["weight", "late"])
@pytest.mark.parametrize("late", [
    pytest.param(lambda: Loud(), id="str() raises"),
    pytest.param(lambda: Text("subclass"), id="str subclass"),
    pytest.param(lambda: Number(7), id="int subclass"),
    pytest.param(lambda: 10**5000, id="int past the digit limit"),
    pytest.param(lambda: "late\x01", id="control char"),
    pytest.param(lambda: "\ud800", id="surrogate"),
    pytest.param(lambda: [1], id="list"),
    pytest.param(None, id="control char in a node name"),
])
def test_declined_late_gives_one_threads_outcome(tmp_path, monkeypatch, late, key):
    g = random_graph(6, 300, 600)
    # Records of more than one window before the last edge.
    g.add_nodes_from([DiNode(f"blob{i}", {"blob": "x" * 3_000_000}) for i in range(4)])
    if late is None:
        g.add_node(DiNode("bad" + FORBIDDEN[1] + "name"))
    else:
        *_, last = g.get_edge_list()
        g[last].attr[key] = late()  # a key known from the first owners, or one met only here
    path = tmp_path / "g.graphml"
    results = []
    for threads in THREADS:
        path.write_bytes(b"before")
        result = save_at(monkeypatch, g, path, threads)
        results.append((result, path.read_bytes()))
        assert result[0] == "ok" or path.read_bytes() == b"before"
        assert [p.name for p in tmp_path.iterdir()] == ["g.graphml"]
    assert results == [results[0]] * len(THREADS)


# A file the system stops growing: the write fails (EFBIG) in the first window's pieces, at every
# thread count with the one-thread error, and the target stays as it was.
WRITE_FAILS = textwrap.dedent("""
    import os, resource, signal, sys
    sys.path[:0] = sys.argv[2:]
    from test_graphml_save_threads import THREADS, random_graph
    from tarnis.kestrum import save_to_file
    g = random_graph(2, 50000, 200000)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
    for threads in THREADS:
        os.environ["TARNIS_THREADS"] = threads
        with open(sys.argv[1], "wb") as f:
            f.write(b"before")
        try:
            save_to_file(g, sys.argv[1])
            print("saved")
        except OSError as e:
            print(type(e).__name__, e.errno, e.strerror)
        with open(sys.argv[1], "rb") as f:
            print(f.read())
""")


def test_write_failure_gives_one_threads_error(tmp_path):
    here = os.path.dirname(__file__)
    path = tmp_path / "g.graphml"
    run = subprocess.run([sys.executable, "-c", WRITE_FAILS, str(path), here, os.path.join(here, "..", "support")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines == ["OSError 27 File too large", "b'before'"] * len(THREADS)
