"""Nothing lost, nothing hung: inputs that can be read only once (pipes), writers on a full disk or
killed mid-write, the command's outputs written together, and weights that would rank nothing.

Every input is read once, so a pipe gives what the same bytes give from a regular file; every
output replaces its file so that a failure leaves the old bytes and no temporary file; the
readers of tarnis.io and the command refuse weights that are negative, not finite, or that sum to
infinity over one node's out-edges, naming the file and the line.
"""

import builtins
import contextlib
import ctypes
import errno
import gzip
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from tarnis import io as tio
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file

from edge_lists import random_file
from graphml_reference import NS
from write_faults import killed_mid_write

LIMIT = 10  # seconds a read through a pipe may take before it counts as hung

DOC = (f'<?xml version="1.0"?><graphml xmlns="{NS}"><key id="w" for="edge" attr.name="weight" '
       'attr.type="float"/><graph edgedefault="directed"><node id="a"/><node id="b"/>'
       '<edge source="a" target="b"><data key="w">2.5</data></edge></graph></graphml>')


def tarnis_command(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "tarnis", *args], capture_output=True, text=True, timeout=LIMIT,
                          **kwargs)


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - any exception is compared
        return ("raised", type(exc), str(exc))


def described(graph):
    return (graph.get_node_list(), graph.get_edge_list(),
            {n: graph[n].attr for n in graph.get_node_list()}, {e: graph[e].attr for e in graph.get_edge_list()})


def through_fifo(path, data, read, first=None):
    """read(path) while a writer thread puts `data` into the named pipe at path (its first
    `first` bytes alone, a moment before the rest, when given). A read that waits past LIMIT (for
    a writer who has gone, say) is released and reported as hung."""
    os.mkfifo(path)

    def write():
        with contextlib.suppress(BrokenPipeError), open(path, "wb", buffering=0) as f:
            if first is not None:
                f.write(data[:first])
                time.sleep(0.3)
            f.write(data[first:])

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    result = []
    reader = threading.Thread(target=lambda: result.append(outcome(lambda: read(str(path)))), daemon=True)
    reader.start()
    reader.join(LIMIT)
    hung = reader.is_alive()
    # Whichever end still waits in open() is let go: the other end opened and closed at once.
    for flags in (os.O_WRONLY | os.O_NONBLOCK, os.O_RDONLY | os.O_NONBLOCK):
        with contextlib.suppress(OSError):
            os.close(os.open(path, flags))
    reader.join(LIMIT)
    writer.join(LIMIT)
    assert not hung, "the read through a pipe hung"
    return result[0]


# ---- pipes ----------------------------------------------------------------------------------------

def load_prescribed(path):
    return described(load_from_file(path))


def load_portable(path):
    loaded = tio.load(path)
    return described(loaded.graph), loaded.directed, loaded.defaulted_weights


def compact_graphml(path):
    from tarnis.compact import CompactGraph

    g = CompactGraph.from_graphml(path)
    return list(g.names), g.directed, g.defaulted_weights, g.merged_edges, g.pagerank().scores


# Documents the compact GraphML builder declines, read again the general way from the bytes it took.
STRING_WEIGHT = DOC.replace('attr.type="float"', 'attr.type="string"')
WORDY_WEIGHT = DOC.replace(">2.5<", ">heavy<")
MIXED = DOC.replace('<edge source="a"', '<edge source="b" target="a" directed="false"/><edge source="a"')
TWICE = DOC.replace('<node id="b"/>', '<node id="b"/><node id="a"/>')

PIPED = [
    # Every route of load_from_file: the plain scanner, expat (a DOCTYPE), the element-tree route
    # (malformed XML, invalid UTF-8), and a gzip error from reading.
    ("plain scanner", "g.graphml", DOC.encode(), load_prescribed),
    ("compressed", "g.graphmlz", gzip.compress(DOC.encode()), load_prescribed),
    ("doctype", "g.graphml", DOC.replace("<graphml", "<!DOCTYPE graphml><graphml", 1).encode(), load_prescribed),
    ("malformed", "g.graphml", DOC[:-5].encode(), load_prescribed),
    ("invalid UTF-8", "g.graphml", DOC.replace('id="a"', 'id="\xff"').encode("latin-1"), load_prescribed),
    ("not gzip", "g.graphmlz", DOC.encode(), load_prescribed),
    # tarnis.io: gzip told by its first bytes, then one pass.
    ("edge list", "e.csv", b"a,b,2\nb,c\n", load_portable),
    ("compressed edge list", "e.csv", gzip.compress(b"a,b,2\nb,c\n"), load_portable),
    ("edge list with BOM", "e.tsv", "\ufeffa\tb\t1\n".encode(), load_portable),
    ("foreign GraphML", "f.graphml", DOC.encode(), load_portable),
    ("compressed foreign GraphML", "f.graphml.gz", gzip.compress(DOC.encode()), load_portable),
    ("one byte", "e.txt", b"a", load_portable),
    ("edge list not UTF-8, every line break", "e.csv", b"a,b,1\r\nb,c,2\rc,\xff,1\na,b,x\n", load_portable),
    # CompactGraph.from_graphml: natively, or the general way from the bytes the builder took.
    ("compact GraphML", "c.graphml", DOC.encode(), compact_graphml),
    ("compact GraphML, string weight key", "c.graphml", STRING_WEIGHT.encode(), compact_graphml),
    ("compact GraphML, wordy weight", "c.graphml", WORDY_WEIGHT.encode(), compact_graphml),
    ("compact GraphML, mixed directions", "c.graphml", MIXED.encode(), compact_graphml),
    ("compact GraphML, node declared twice", "c.graphml", TWICE.encode(), compact_graphml),
    ("compressed compact GraphML, string weight key", "c.graphml.gz", gzip.compress(STRING_WEIGHT.encode()),
     compact_graphml),
    ("empty", "e.txt", b"", load_portable),
]


@pytest.mark.parametrize("name, data, read", [row[1:] for row in PIPED], ids=[row[0] for row in PIPED])
def test_a_pipe_reads_as_the_same_bytes_in_a_file(tmp_path, name, data, read):
    (tmp_path / "file").mkdir()
    regular = tmp_path / "file" / name
    regular.write_bytes(data)
    fifo = tmp_path / name

    def unnamed(result):  # messages name the file
        return result[:2] + tuple(x.replace(str(regular), "FILE").replace(str(fifo), "FILE") for x in result[2:])

    assert unnamed(through_fifo(fifo, data, read)) == unnamed(outcome(lambda: read(str(regular))))


@pytest.mark.parametrize("name, data", [("e.csv", b"a,b,2\n"), ("e.csv", gzip.compress(b"a,b,2\n")),
                                        ("f.graphml.gz", gzip.compress(DOC.encode()))],
                         ids=["edge list", "compressed edge list", "compressed GraphML"])
def test_a_regular_file_is_opened_once(tmp_path, monkeypatch, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    opened = []
    real = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: opened.append(a[0]) or real(*a, **k))
    tio.load(str(path))
    assert opened == [str(path)]


EDGES = b"a,b,1\nb,c,1\nc,a,1\n"


@pytest.mark.parametrize("name, data, first, args", [
    ("in.csv", EDGES, None, []),
    ("in.csv", gzip.compress(EDGES), None, []),
    ("in.csv", gzip.compress(EDGES), 1, []),  # the gzip stream's first byte alone
    ("in.graphml", DOC.encode(), 1, []),
    ("in.graphml.gz", gzip.compress(DOC.encode()), 1, []),
    ("in.graphml", STRING_WEIGHT.encode(), None, ["--weight", "weight"]),
], ids=["edge list", "compressed edge list", "compressed edge list, one byte first", "GraphML",
        "compressed GraphML, one byte first", "GraphML the compact builder declines"])
def test_command_ranks_a_named_pipe(tmp_path, name, data, first, args):
    r = through_fifo(tmp_path / name, data, lambda p: tarnis_command("rank", p, "--top", "3", *args), first)[1]
    assert r.returncode == 0 and "loaded" in r.stdout, r.stderr


@pytest.mark.parametrize("args", [[], ["--show", "x"]], ids=["compact graph", "DiGraph"])
def test_command_ranks_standard_input(tmp_path, args):
    # /dev/stdin under a name that says what it holds.
    os.symlink("/dev/stdin", tmp_path / "stdin.csv")
    r = tarnis_command("rank", "stdin.csv", "--top", "3", *args, input=gzip.compress(EDGES).decode("latin-1"),
                       cwd=tmp_path, encoding="latin-1")
    assert r.returncode == 0 and "3 nodes, 3 edges" in r.stdout, r.stderr


# ---- a full disk ----------------------------------------------------------------------------------

MS_NOSUID, MS_NODEV = 2, 4
MNT_DETACH = 2


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs in the test root's private mount namespace."""
    mount = tmp_path / "small"
    mount.mkdir()
    libc = ctypes.CDLL(None, use_errno=True)
    if os.geteuid() != 0 or libc.mount(b"tarnis-test", str(mount).encode(), b"tmpfs", MS_NOSUID | MS_NODEV,
                                       b"size=64k,mode=0755") != 0:
        pytest.skip("mounting a tmpfs needs root in a mount namespace of its own (scripts/dev run)")
    try:
        yield mount
    finally:
        libc.umount2(str(mount).encode(), MNT_DETACH)


def big_graph():
    """A graph whose every document is past 64 KiB, compressed or not."""
    g = DiGraph()
    for i in range(1500):
        g.add_edge(DiEdge(f"n{i}-{os.urandom(16).hex()}", f"m{i}", {"weight": 1.0 + i, "blob": os.urandom(32).hex()}))
    return g


def big_scores():
    return {f"node-{os.urandom(24).hex()}": 1.0 / (i + 1) for i in range(2000)}


WRITES = {
    "write_graphml": ("g.graphml", lambda p: tio.write_graphml(big_graph(), p)),
    "write_graphml gz": ("g.graphml.gz", lambda p: tio.write_graphml(big_graph(), p)),
    "write_edgelist": ("e.csv", lambda p: tio.write_edgelist(big_graph(), p)),
    "write_scores csv": ("s.csv", lambda p: tio.write_scores(big_scores(), p)),
    "write_scores json": ("s.json", lambda p: tio.write_scores(big_scores(), p)),
    "save_to_file": ("g.graphmlz", lambda p: save_to_file(big_graph(), p, True)),
}


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("name, write", WRITES.values(), ids=WRITES.keys())
def test_full_disk_keeps_the_old_file(small_disk, name, write):
    target = small_disk / name
    old = os.urandom(20_000)
    target.write_bytes(old)
    with pytest.raises(OSError) as info:
        write(str(target))
    assert info.value.errno == errno.ENOSPC
    assert target.read_bytes() == old and listing(small_disk) == [name]


def ranked_input(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("".join(f"node-{i:04},node-{(i * 7 + 1) % 1000:04},{1 + i % 3}\n" for i in range(1000)))
    return str(path)


def test_command_replaces_its_outputs_together(tmp_path, small_disk):
    # The scores go to the full disk: the graph, written first and fine, stays as it was too.
    out, scores = tmp_path / "out.graphml", small_disk / "scores.csv"
    out.write_bytes(b"old graph")
    scores.write_bytes(os.urandom(56_000))  # leaves less room than the new table takes
    before = scores.read_bytes()
    r = tarnis_command("rank", ranked_input(tmp_path), "--output", str(out), "--scores", str(scores))
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
    assert f"cannot write {scores}" in r.stderr and "No space left on device" in r.stderr
    assert out.read_bytes() == b"old graph" and scores.read_bytes() == before
    assert "out.graphml" in listing(tmp_path) and listing(small_disk) == ["scores.csv"]
    # With room for both, both are replaced.
    scores.unlink()
    r = tarnis_command("rank", ranked_input(tmp_path), "--output", str(out), "--scores", str(scores), "--top", "0")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes().startswith(b"<?xml") and scores.read_text().startswith("node,score\n")


# ---- killed mid-write -----------------------------------------------------------------------------

def killed_while(action):
    """The signal that ended a child running action() with its first write cut short by SIGKILL."""
    pid = os.fork()
    if pid == 0:
        try:
            killed_mid_write()
            action()
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    return os.WTERMSIG(status) if os.WIFSIGNALED(status) else None


@pytest.mark.parametrize("name, write", WRITES.values(), ids=WRITES.keys())
def test_killed_mid_write_keeps_the_old_file(tmp_path, name, write):
    target = tmp_path / name
    target.write_bytes(b"the old bytes\n")
    assert killed_while(lambda: write(str(target))) == signal.SIGKILL
    assert target.read_bytes() == b"the old bytes\n" and listing(tmp_path) == [name]


def test_command_killed_mid_write_keeps_both_outputs(tmp_path):
    from tarnis import cli

    source = ranked_input(tmp_path)
    outputs = [tmp_path / "out.graphml.gz", tmp_path / "scores.json"]
    for path in outputs:
        path.write_bytes(b"old " + path.name.encode())
    argv = ["rank", source, "--output", str(outputs[0]), "--scores", str(outputs[1]), "--top", "0"]
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        assert killed_while(lambda: cli.main(argv)) == signal.SIGKILL
    assert [p.read_bytes() for p in outputs] == [b"old out.graphml.gz", b"old scores.json"]
    assert listing(tmp_path) == ["in.csv", "out.graphml.gz", "scores.json"]


# ---- hostile weights and byte-order marks ----------------------------------------------------------

def graphml_with_weights(*weights):
    edges = "".join(f'<edge source="a" target="t{i}"><data key="w">{w}</data></edge>' for i, w in enumerate(weights))
    return (f'<graphml xmlns="{NS}">\n<key id="w" for="edge" attr.name="weight" attr.type="double"/>\n'
            f'<graph edgedefault="directed">\n{edges}\n</graph></graphml>\n')


ORDERED_SUM = "c,d,0\na,b,1.7976931348623157e308\na,c,6e291\na,d,6e291\nb,a,1\n"

HOSTILE = [
    ("negative", "e.csv", "a,c,2\na,b,-1\n", {}, ":2: weight '-1' is negative"),
    ("negative, header", "e.csv", "source,target,weight\na,b,1\nb,c,-0.5\n", {}, ":3: weight '-0.5' is negative"),
    ("infinite", "e.txt", "a b 1\n\na b inf\n", {}, ":3: weight 'inf' is not a finite number"),
    ("not a number", "e.tsv", "a\tb\tnan\n", {}, ":1: weight 'nan' is not a finite number"),
    ("sum to infinity", "e.csv", "a,b,1e308\nx,y,1\na,c,1e308\n", {}, ":3: the out-weights of node 'a' sum to infinity"),
    ("repeated edge sums to infinity", "e.csv", "a,b,1.7e308\na,b,1.7e308\n", {},
     ":2: the out-weights of node 'a' sum to infinity"),
    ("undirected sum to infinity", "e.csv", "b,a,1e308\na,c,1e308\n", {"directed": False},
     ":2: the out-weights of node 'a' sum to infinity"),
    ("GraphML negative", "g.graphml", graphml_with_weights(1, -2), {}, ":4: edge 'a' -> 't1': weight -2.0 is negative"),
    ("GraphML sum to infinity", "g.graphml", graphml_with_weights(1e308, 1e308), {},
     ":4: edge 'a' -> 't1': the out-weights of node 'a' sum to infinity"),
    ("negative default weight", "e.txt", "a b\n", {"default_weight": -1}, "default_weight: weight -1 is negative"),
    # Finite in file order (6e291 is under half a step of the largest float), infinite in the
    # ranking's order (c and d first): refused where a sum could reach infinity in any order.
    ("sum to infinity in another order", "e.csv", ORDERED_SUM, {}, ":3: the out-weights of node 'a' sum to infinity"),
    ("GraphML sum to infinity in another order", "g.graphml", graphml_with_weights(0, 1.7976931348623157e308, 6e291,
                                                                                    6e291), {},
     ":4: edge 'a' -> 't2': the out-weights of node 'a' sum to infinity"),
]


@pytest.mark.parametrize("name, text, kwargs, message", [row[1:] for row in HOSTILE], ids=[row[0] for row in HOSTILE])
def test_hostile_weights_are_refused_with_file_and_line(tmp_path, name, text, kwargs, message):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as info:
        tio.load(str(path), **kwargs)
    text = str(info.value)
    assert "\n" not in text and text.endswith(message)
    assert text.startswith(str(path) if message.startswith(":") else "default_weight")


SOUND = [
    # Large weights whose sums per node stay finite, though all of them together do not.
    ("large, spread over nodes", "a,b,1e308\nc,d,1e308\ne,f,1.7e308\n", {("a", "b"): 1e308, ("c", "d"): 1e308,
                                                                          ("e", "f"): 1.7e308}),
    ("zero and negative zero", "a,b,0\na,c,-0\n", {("a", "b"): 0.0, ("a", "c"): 0.0}),
    ("BOM before the first name", "\ufeffa,b,1\n", {("a", "b"): 1.0}),
    ("BOM before a header", "\ufeffsource,target,weight\na,b,3\n", {("a", "b"): 3.0}),
    ("BOM before a comment", "\ufeff# made by hand\na,b,3\n", {("a", "b"): 3.0}),
]


@pytest.mark.parametrize("text, weights", [row[1:] for row in SOUND], ids=[row[0] for row in SOUND])
def test_sound_weights_and_byte_order_marks(tmp_path, text, weights):
    path = tmp_path / "e.csv"
    path.write_text(text, encoding="utf-8")
    g = tio.load(str(path)).graph
    assert {e: g[e].attr["weight"] for e in g.get_edge_list()} == weights


SUMS = [
    # (id, text, options, the line refused or None, its node): every reader and the command refuse
    # the same line, or all rank to scores that sum to 1.
    ("in file order", "a,b,1e308\nx,y,1\na,c,1e308\n", {}, 3, "a"),
    ("in another order", ORDERED_SUM, {}, 3, "a"),
    ("repeated edge", "a,b,1.7e308\na,b,1.7e308\n", {}, 2, "a"),
    ("undirected", "b,a,1e308\na,c,1e308\n", {"directed": False}, 2, "a"),
    ("just under the bound", "a,b,1e308\na,c,7e307\nb,a,1\n", {}, None, None),
    ("the largest float alone", "a,b,1.7976931348623157e308\nb,a,1\n", {}, None, None),
]


@pytest.mark.parametrize("text, options, line, node", [row[1:] for row in SUMS], ids=[row[0] for row in SUMS])
def test_out_weight_sums_agree_on_every_route(tmp_path, text, options, line, node):
    from tarnis.compact import CompactGraph
    from tarnis.pagerank import run_pagerank

    path = tmp_path / "e.csv"
    path.write_text(text)
    routes = {
        "tarnis.io": lambda: sum(run_pagerank(tio.load(str(path), **options).graph).values()),
        "compact": lambda: sum(CompactGraph.from_edgelist(str(path), **options).pagerank().scores.values()),
    }
    got = {route: outcome(call) for route, call in routes.items()}
    if line is None:
        assert all(r[0] == "ok" and abs(r[1] - 1.0) < 1e-9 for r in got.values()), got
    else:
        message = f"{path}:{line}: the out-weights of node {node!r} sum to infinity"
        assert got == {route: ("raised", ValueError, message) for route in routes}
    if not options:
        for args in ([], ["--show", "b"]):  # the compact route and the DiGraph route
            r = tarnis_command("rank", str(path), *args)
            assert (r.returncode, r.stderr) == ((0, "") if line is None else (1, f"tarnis: cannot load {message}\n"))


def test_command_refuses_hostile_weights(tmp_path):
    path = tmp_path / "e.csv"
    path.write_text("a,b,-1\na,c,2\n")
    r = tarnis_command("rank", str(path))
    assert r.returncode == 1 and r.stderr == f"tarnis: cannot load {path}:1: weight '-1' is negative\n"
    path.write_text("a,b,1e308\na,c,1e308\n")
    r = tarnis_command("rank", str(path))
    assert r.returncode == 1 and r.stderr == f"tarnis: cannot load {path}:2: the out-weights of node 'a' sum to infinity\n"


# ---- fork while another thread ranks ----------------------------------------------------------------

FORK_LIMIT = 30  # seconds a forked child may take to rank and change its graphs before it counts as hung


@pytest.fixture(scope="module")
def ranked_graphs():
    """A DiGraph and a CompactGraph big enough to rank on 4 threads (16384 slots a thread)."""
    from tarnis.compact import CompactGraph

    n = 4 * 16384 + 100
    g = DiGraph()
    edges = {(i, (i * 7 + 1) % n): 1.0 + i % 3 for i in range(n)} | {(i, (i + 1) % n): 1.0 for i in range(0, n, 3)}
    g.add_edges_from([DiEdge(f"n{a}", f"n{b}", {"weight": w}) for (a, b), w in edges.items()])
    compact = CompactGraph.from_digraph(g)
    # Once before any fork, so that no child is forked while another thread imports what the
    # rankings import on first use (the interpreter's import locks would then be held in it).
    rank_and_change(g, compact)
    return g, compact


def rank_and_change(g, compact):
    """What a child must still do: rank both graphs on several threads, then change the DiGraph."""
    from tarnis.pagerank import run_pagerank

    scores = run_pagerank(g, max_iter=5, tol=0.0)
    assert abs(sum(scores.values()) - 1.0) < 1e-9
    assert len(compact.pagerank(max_iter=5, tol=0.0).scores) == compact.num_nodes
    g.add_edge(DiEdge("n0", "new node"))
    g.remove_node("new node")
    return len(scores)


@contextlib.contextmanager
def ranking_meanwhile(g, compact):
    """Two threads ranking the graphs over and over until the block ends."""
    from tarnis.pagerank import run_pagerank

    stop = threading.Event()
    rankers = [threading.Thread(target=lambda: [run_pagerank(g, max_iter=3, tol=0.0) for _ in iter(stop.is_set, True)]),
               threading.Thread(target=lambda: [compact.pagerank(max_iter=3, tol=0.0) for _ in iter(stop.is_set, True)])]
    for t in rankers:
        t.start()
    try:
        yield
    finally:
        stop.set()
        for t in rankers:
            t.join()


def forked_child_outcome(g, compact):
    """How a child forked now ends: 0 when it ranked and changed its graphs, else its status; a
    child past FORK_LIMIT is killed and counts as hung."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            rank_and_change(g, compact)
            code = 0
        finally:
            os._exit(code)
    deadline = time.monotonic() + FORK_LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


FORKED = {}


def rank_forked_graphs(_):
    return rank_and_change(*FORKED["graphs"])


FORKS = [
    # Forks at random moments of rankings on other threads: the native pool's locks and the
    # DiGraph's count of operations in progress must not be copied into the child as held.
    ("os.fork", 12),
    ("multiprocessing fork", 4),
]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("how, times", FORKS, ids=[row[0] for row in FORKS])
def test_a_child_forked_while_another_thread_ranks_ranks_and_changes_its_graphs(ranked_graphs, monkeypatch, how,
                                                                                  times):
    import multiprocessing
    import random

    monkeypatch.setenv("TARNIS_THREADS", "4")
    g, compact = ranked_graphs
    rng = random.Random(33)
    with ranking_meanwhile(g, compact):
        if how == "os.fork":
            outcomes = []
            for _ in range(times):
                time.sleep(rng.uniform(0.0, 0.05))
                outcomes.append(forked_child_outcome(g, compact))
            assert outcomes == [0] * times
        else:
            # The workers are forked as the pool starts, and find the graphs where the parent had them.
            monkeypatch.setitem(FORKED, "graphs", (g, compact))
            with multiprocessing.get_context("fork").Pool(2) as pool:
                got = pool.map_async(rank_forked_graphs, range(times)).get(FORK_LIMIT)
            assert got == [len(compact)] * times
    # The parent's graph was never left marked as changing.
    g.add_edge(DiEdge("n0", "parent's node"))
    g.remove_node("parent's node")


# ---- the two edge-list readers: one rule ----------------------------------------------------------

def read_both(path, **options):
    """What tarnis.io and the compact reader make of one edge list, or the error each raises
    (worded with FILE for the file's name): the nodes and their scores from both, and the weights
    from tarnis.io."""
    from tarnis.compact import CompactGraph
    from tarnis.pagerank import run_pagerank

    def portable():
        g = tio.read_edgelist(str(path), **options).graph
        return run_pagerank(g, max_iter=3), {e: g[e].attr.get("weight", 0.0) for e in g.get_edge_list()}

    def compact():
        return CompactGraph.from_edgelist(str(path), **options).pagerank(max_iter=3).scores

    def unnamed(result):
        return result[:2] + tuple(x.replace(str(path), "FILE") for x in result[2:])

    return unnamed(outcome(portable)), unnamed(outcome(compact))


AGREE = [
    # (id, text, what both readers give: {edge: weight} or the error's text after the file's name)
    ("weight named twice", "source,target,weight,weight\na,b,1,5\na,b,1,5\n",
     ":1: column 'weight': named twice in the header"),
    ("weight named twice, in two cases", "source,target,Weight,weight\na,b,1,5\n",
     ":1: column 'weight': named twice in the header"),
    ("another column named twice", "# made by hand\nsource,target,kind,kind\na,b,x,y\n",
     ":2: column 'kind': named twice in the header"),
    ("empty column names", "source,target,,\na,b,,\n", {("a", "b"): 1.0}),
    ("fullwidth digit on the first line", "a,b,２\nb,c,１.５\n", {("a", "b"): 2.0, ("b", "c"): 1.5}),
    ("Arabic-Indic digits", "a,b,١٢\n", {("a", "b"): 12.0}),
    ("digits of two scripts, an underscore, an exponent", "a,b,1_٥\nb,c,٣e٢\n", {("a", "b"): 15.0, ("b", "c"): 300.0}),
    ("mathematical digits", "a b \U0001D7D9\U0001D7CE\n", {("a", "b"): 10.0}),
    ("a fullwidth point is no point", "a,b,1\nb,c,１．５\n", ":2: weight '１．５' is not a number"),
    # The first fault in file order, worded once: a bad weight before text that is not UTF-8 ...
    ("a bad weight before bad UTF-8", b"a,b,1\na,b,x\nc,\xff,1\n" + b"d,e,1\n" * 5000, ":2: weight 'x' is not a number"),
    # ... and the other way round, with the line breaks of every kind before it.
    ("bad UTF-8 before a bad weight", b"\xef\xbb\xbfa,b,1\r\nb,c,2\rc,\xff,1\na,b,x\n", ":3: not UTF-8 text"),
]


@pytest.mark.parametrize("text, expected", [row[1:] for row in AGREE], ids=[row[0] for row in AGREE])
def test_edge_list_readers_agree(tmp_path, text, expected):
    path = tmp_path / ("e.txt" if "," not in str(text) else "e.csv")
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    portable, compact = read_both(path)
    if isinstance(expected, str):
        assert portable == compact == ("raised", ValueError, "FILE" + expected)
    else:
        assert portable[0] == "ok" and portable[1][1] == expected and compact == ("ok", portable[1][0])


def test_every_decimal_digit_reads_as_float_reads_it(tmp_path):
    import unicodedata

    digits = [chr(c) for c in range(0x80, sys.maxunicode + 1) if unicodedata.decimal(chr(c), None) is not None]
    path = tmp_path / "digits.csv"
    path.write_text("".join(f"n{i},m{i},{d}{d}.{d}\n" for i, d in enumerate(digits)), encoding="utf-8")
    portable, compact = read_both(path)
    assert len(digits) >= 750 and list(portable[1][1].values()) == [float(f"{d}{d}.{d}") for d in digits]
    assert compact == ("ok", portable[1][0])


# ---- hash flooding: keyed name tables ---------------------------------------------------------------

NUMBERING = """
import json, sys
from tarnis import _compact, io
from tarnis.compact import CompactGraph
from tarnis.kestrum import load_from_file
edges, doc = sys.argv[1:3]
print(json.dumps({"key": _compact._hash_key().hex(),
                  "edge list": list(CompactGraph.from_edgelist(edges).names),
                  "compact GraphML": list(CompactGraph.from_graphml(doc).names),
                  "read_graphml": io.read_graphml(doc).graph.get_node_list(),
                  "load_from_file": load_from_file(doc).get_node_list()}))
"""


def test_two_processes_hash_under_different_keys_and_number_names_alike(tmp_path):
    import random

    rng = random.Random(8)
    names = list(dict.fromkeys(f"{rng.getrandbits(40):x}-{i % 97}" for i in range(6000)))
    pairs = [(rng.choice(names), rng.choice(names)) for _ in range(8000)]
    edges, doc = tmp_path / "e.csv", tmp_path / "g.graphml"
    edges.write_text("".join(f"{a},{b}\n" for a, b in pairs))
    # Every node declared: which of two undeclared endpoints load_from_file adds first follows the
    # interpreter's own (per-process) string hashing, as add_edge does.
    doc.write_text(f'<graphml xmlns="{NS}"><graph edgedefault="directed">' +
                   "".join(f'<node id="{n}"/>' for n in names) +
                   "".join(f'<edge source="{a}" target="{b}"/>' for a, b in pairs) + "</graph></graphml>")
    runs = [json.loads(subprocess.run([sys.executable, "-c", NUMBERING, str(edges), str(doc)], capture_output=True,
                                      text=True, check=True, timeout=60).stdout) for _ in range(2)]
    assert runs[0].pop("key") != runs[1].pop("key")
    assert runs[0] == runs[1]
    assert runs[0]["edge list"] == list(dict.fromkeys(n for pair in pairs for n in pair))
    assert runs[0]["compact GraphML"] == runs[0]["read_graphml"] == runs[0]["load_from_file"] == names


# ---- errors worded once, and smaller faults -----------------------------------------------------------

BIG_INT_WEIGHT = graphml_with_weights(10**400).replace("attr.type=\"double\"", "attr.type=\"long\"")

WORDED = [
    # (id, file name, text, options of the edge-list readers or None for GraphML, what both give:
    # {edge: weight} or the error after the file's name)
    ("quoted field past 128 KiB", "e.csv", 'a,"' + "x" * 200_000 + '",1\n', {}, {("a", "x" * 200_000): 1.0}),
    ("quote as the delimiter", "e.txt", 'a"b"1\n', {"delimiter": '"'},
     ": delimiter must be one ASCII character other than a double quote or a line break, not '\"'"),
    ("line break as the delimiter", "e.txt", "a b 1\n", {"delimiter": "\n"},
     ": delimiter must be one ASCII character other than a double quote or a line break, not '\\n'"),
    ("GraphML integer weight past the largest float", "g.graphml", BIG_INT_WEIGHT, None,
     f":4: edge 'a' -> 't0': weight {10**400} is not a finite number"),
]


@pytest.mark.parametrize("name, text, options, expected", [row[1:] for row in WORDED], ids=[row[0] for row in WORDED])
def test_faults_are_worded_alike_on_both_routes(tmp_path, name, text, options, expected):
    from tarnis.compact import CompactGraph

    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    if options is None:  # GraphML: tarnis.io and the compact builder (which hands this one on)
        got = [outcome(lambda: tio.load(str(path))), outcome(lambda: CompactGraph.from_graphml(str(path)))]
        got = [r[:2] + tuple(x.replace(str(path), "FILE") for x in r[2:]) for r in got]
        assert got == [("raised", ValueError, "FILE" + expected)] * 2
        return
    portable, compact = read_both(path, **options)
    if isinstance(expected, str):
        assert portable == compact == ("raised", ValueError, "FILE" + expected)
    else:
        assert portable[0] == "ok" and portable[1][1] == expected and compact == ("ok", portable[1][0])


@pytest.mark.parametrize("weight, message", [
    (9, ":2: column '9': no line has it"),  # three columns at most: every edge would take the default
    (10**24, ": column 1000000000000000000000000: no line has it"),
    (2**63 - 1, ": column 9223372036854775807: no line has it"),
], ids=["past the widest line", "25 digits", "the largest C integer"])
def test_a_weight_column_no_line_has_is_refused(tmp_path, weight, message):
    from tarnis.compact import CompactGraph

    path = tmp_path / "w.csv"
    path.write_text("a,b,1\nb,c\n")
    with pytest.raises(ValueError) as info:
        CompactGraph.from_edgelist(str(path), weight=weight)
    assert str(info.value) in (f"{path}{message}", message[2:])


def test_rankings_and_names_pickle_copy_and_search_as_sequences(tmp_path):
    import copy
    import pickle

    from tarnis.compact import CompactGraph

    path = tmp_path / "e.csv"
    path.write_text("a,b,1\nb,c,2\nc,a,1\n")
    ranking = CompactGraph.from_edgelist(str(path)).pagerank()
    for again in (pickle.loads(pickle.dumps(ranking)), copy.deepcopy(ranking), copy.copy(ranking)):
        assert list(again.names) == ["a", "b", "c"] and again.scores == ranking.scores
        assert (again.iterations, again.converged) == (ranking.iterations, ranking.converged)
    names = ranking.names
    assert pickle.loads(pickle.dumps(names)) == ["a", "b", "c"]
    assert (names.index("c"), names.count("b"), names.count("z"), names.index("b", -2)) == (2, 1, 0, 1)
    for bad in (("z",), ("a", 1), ("c", 0, 2), (5,)):
        with pytest.raises(ValueError):
            names.index(*bad)


def _compact_graphs(tmp_path):
    """A compact graph of every kind of names: the native table, whole numbers, networkx keys, none."""
    import networkx
    import numpy as np

    from tarnis.compact import CompactGraph

    path = tmp_path / "e.csv"
    path.write_text("a,b,1\nb,c,2\nc,a,1\nb,c,0.5\n\u00e9,a,3\nz\x00,a,0\n")
    rng = np.random.default_rng(7)
    src, dst = rng.integers(0, 50, 400), rng.integers(0, 60, 400)
    return {
        "names": CompactGraph.from_edgelist(str(path)),
        "numbers": CompactGraph.from_arrays(src, dst, rng.random(400)),
        "networkx": CompactGraph.from_networkx(networkx.MultiGraph([(1, (2, "x")), (1, (2, "x")), ((2, "x"), 3)])),
        "empty": CompactGraph.from_arrays(np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)),
    }


@pytest.mark.parametrize("kind", ["names", "numbers", "networkx", "empty"])
def test_compact_graphs_pickle_and_copy_to_the_same_scores(tmp_path, kind):
    import copy
    import pickle

    graph = _compact_graphs(tmp_path)[kind]
    want = graph.pagerank(personalization=None) if len(graph) else None
    for again in (pickle.loads(pickle.dumps(graph)), copy.deepcopy(graph), copy.copy(graph)):
        assert list(again.names) == list(graph.names)
        assert (again.num_nodes, again.num_edges, again.directed, again.defaulted_weights, again.merged_edges) == (
            graph.num_nodes, graph.num_edges, graph.directed, graph.defaulted_weights, graph.merged_edges)
        if want is not None:
            got = again.pagerank()
            assert got.array.tobytes() == want.array.tobytes() and got.iterations == want.iterations
        for name in list(graph.names)[:3]:
            assert again.index(name) == graph.index(name)


@pytest.mark.parametrize("spoil, message", [
    (lambda s: (s[0] + 1, *s[1:]), "wrong size"),
    (lambda s: (*s[:3], s[3][:-8] + (10**6).to_bytes(8, "little"), *s[4:]), "inconsistent"),
    (lambda s: (*s[:6], s[6], s[7][:-1]), "inconsistent"),
    (lambda s: (*s[:6], s[6], b"aaaa" + s[7][4:]), "inconsistent"),
])
def test_a_spoilt_saved_compact_graph_is_refused(tmp_path, spoil, message):
    from tarnis import _compact

    state = _compact.graph_state(_compact_graphs(tmp_path)["names"]._core)
    with pytest.raises(ValueError, match=message):
        _compact.from_state(*spoil(state))


def text_weighted_networkx():
    import networkx

    return networkx.DiGraph([("a", "b", {"weight": "2"}), ("a", "c", {"weight": 1.0})])


def compact_graph():
    from tarnis.compact import CompactGraph

    return CompactGraph


def surrogate_names():
    g = DiGraph()
    g.add_edge(DiEdge("a\ud800", "b"))
    c = compact_graph().from_digraph(g)
    # Which endpoint add_edge numbers first follows the interpreter's string hashing.
    return sorted(c.names), c.names[c.index("a\ud800")], "a\ud800" in c, "a" in c, sum(c.pagerank().scores.values())


class OneByteAtATime(__import__("io").RawIOBase):
    """A stream that hands over one byte a read, as a slow pipe or socket may."""

    def __init__(self, data):
        super().__init__()
        self.data = data

    def readable(self):
        return True

    def readinto(self, buffer):
        if not self.data:
            return 0
        buffer[0], self.data = self.data[0], self.data[1:]
        return 1


SMALLER = [
    # (id, what a route gives, what it must give)
    ("gzip stream handing over one byte a read",
     lambda: list(compact_graph().from_edgelist(OneByteAtATime(gzip.compress(EDGES)), delimiter=",").names),
     lambda: ["a", "b", "c"]),
    ("a lone surrogate in a DiGraph's names", surrogate_names, lambda: (["a\ud800", "b"], "a\ud800", True, False, 1.0)),
    ("trailing NUL in a name list", lambda: list(compact_graph().from_arrays(["a\0", "a"], ["b", "b"]).names),
     lambda: ["a\0", "b", "a"]),
    ("networkx weight given as text", lambda: compact_graph().from_networkx(text_weighted_networkx()).pagerank().scores,
     lambda: compact_graph().from_digraph(__import__("tarnis.nx").nx.from_networkx(text_weighted_networkx()))
     .pagerank().scores),
]


@pytest.mark.parametrize("got, expected", [row[1:] for row in SMALLER], ids=[row[0] for row in SMALLER])
def test_smaller_faults(got, expected):
    assert got() == expected()


WEIGHT_KEY = '<key id="w" for="edge" attr.name="weight" attr.type="double"/>'
GRAPHML_COUNTS = [
    # (id, the document's body): both GraphML routes report the same direction and counts.
    ("every edge undirected under a directed default",
     '<graph edgedefault="directed"><edge source="a" target="b" directed="false"/></graph>'),
    ("every edge directed under an undirected default",
     '<graph edgedefault="undirected"><edge source="a" target="b" directed="true"/></graph>'),
    ("undirected, weights missing", WEIGHT_KEY + '<graph edgedefault="undirected"><edge source="a" target="b"/>'
     '<edge source="b" target="a"/></graph>'),
    ("undirected, repeated", WEIGHT_KEY + '<graph edgedefault="undirected"><edge source="a" target="b"/>'
     '<edge source="a" target="b"><data key="w">2</data></edge></graph>'),
]


@pytest.mark.parametrize("body", [row[1] for row in GRAPHML_COUNTS], ids=[row[0] for row in GRAPHML_COUNTS])
@pytest.mark.parametrize("options", [{}, {"directed": False}, {"default_weight": None}], ids=["", "undirected", "no default"])
def test_graphml_routes_report_direction_and_counts_alike(tmp_path, body, options):
    from tarnis.compact import CompactGraph

    path = tmp_path / "g.graphml"
    path.write_text(f'<graphml xmlns="{NS}">{body}</graphml>')
    loaded, compact = tio.load(str(path), **options), CompactGraph.from_graphml(str(path), **options)
    assert (compact.directed, compact.defaulted_weights, compact.merged_edges) == \
        (loaded.directed, loaded.defaulted_weights, loaded.merged_edges)


def hostile_edge_list(seed):
    """A random edge list (test_compact's) with hostile pieces put in: a header naming a column
    twice, a quoted field past 128 KiB, digits of other scripts, a byte that is not UTF-8, a weight
    that is no number; each at a random line."""
    import random

    rng = random.Random(seed)
    text, opts = random_file(seed)
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    delimiter = {".csv": ",", ".tsv": "\t", ".txt": " "}[opts["suffix"]]
    for _ in range(rng.randint(1, 2)):
        at = rng.randrange(len(lines) + 1)
        kind = rng.choice(["header twice", "huge field", "digits", "not UTF-8", "bad weight"])
        if kind == "header twice":
            lines.insert(0, delimiter.join(["source", "target", "weight", rng.choice(["weight", "WEIGHT", "kind"])]))
        elif kind == "huge field" and delimiter != " ":
            lines.insert(at, delimiter.join(["a", '"' + "é" * 70_000 + '"', "1"]))
        elif kind == "digits":
            lines.insert(at, delimiter.join(["a", "b", rng.choice(["２", "١٢", "１.５", "1_٥", "１．５"])]))
        elif kind == "not UTF-8":
            lines.insert(at, "\udcff")
        elif kind == "bad weight":
            lines.insert(at, delimiter.join(["a", "b", rng.choice(["x", "-1", "inf", "1e400"])]))
    data = "\n".join(lines).encode("utf-8", "surrogateescape")
    return data, opts


@pytest.mark.parametrize("seed", range(60))
def test_edge_list_readers_agree_on_hostile_files(tmp_path, seed):
    data, opts = hostile_edge_list(seed)
    path = tmp_path / ("g" + opts["suffix"])
    path.write_bytes(data)
    portable, compact = read_both(path, directed=opts["directed"], default_weight=opts["default_weight"])
    assert compact == (portable if portable[0] == "raised" else ("ok", portable[1][0]))
