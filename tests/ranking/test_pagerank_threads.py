"""run_pagerank on several threads: the same bits for every thread count (TARNIS_THREADS), and
other Python threads running, but not changing the graph, while the kernel ranks."""
import random
import sys
import threading
import time

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode
from tarnis.pagerank import run_pagerank

# The kernel takes one more thread per 16384 slots, so 7 threads need 7 * 16384 slots.
SLOTS = 7 * 16384 + 500


def bits(scores):
    return [(k, v.hex()) for k, v in scores.items()]


@pytest.fixture(scope="module")
def big():
    """A seeded graph big enough for 7 threads: skewed in-degrees, zero weights, parallel
    input edges folded, dangling nodes, and free slots from removed nodes."""
    rng = random.Random(28)
    n = SLOTS
    names = [f"n{i}" for i in range(n)]
    edges = {}
    for _ in range(3 * n):
        a = names[rng.randrange(n)]
        b = names[min(n - 1, int(n ** rng.random()) - 1)]  # a few nodes get most in-edges
        edges[(a, b)] = 0.0 if rng.random() < 0.05 else rng.uniform(0.1, 2.0)
    g = DiGraph()
    for name in names:
        g.add_node(DiNode(name))
    g.add_edges_from([DiEdge(a, b, {"weight": w}) for (a, b), w in edges.items()])
    for i in range(0, n, 97):
        g.remove_node(names[i])
    live = [x for x in names if x in g.node_name2idx_map]
    pers = {x: rng.random() for x in rng.sample(live, 5000)}
    return g, pers


@pytest.mark.parametrize("kwargs", [dict(max_iter=7, tol=0.0), dict(tol=1e-10, max_iter=300), "personalised"])
def test_every_thread_count_gives_the_same_bits(big, monkeypatch, kwargs):
    g, pers = big
    if kwargs == "personalised":
        kwargs = dict(personalization=pers, dangling_weight=pers, tol=1e-9)
    got = {}
    for threads in ("1", "2", "3", "7"):
        monkeypatch.setenv("TARNIS_THREADS", threads)
        got[threads] = bits(run_pagerank(g, **kwargs))
    assert got["2"] == got["1"] and got["3"] == got["1"] and got["7"] == got["1"]


def test_compact_graph_gives_the_same_bits_on_every_thread_count(big, monkeypatch):
    # The compact graph ranks through the same rounds: the same bits for every thread count,
    # and the same as run_pagerank on the graph it was made from.
    from tarnis.compact import CompactGraph

    g, pers = big
    cg = CompactGraph.from_digraph(g)
    got = {}
    for threads in ("1", "2", "3", "7"):
        monkeypatch.setenv("TARNIS_THREADS", threads)
        r = cg.pagerank(personalization=pers, max_iter=100, tol=1e-9 * len(cg))  # run_pagerank's rule
        got[threads] = (r.array.tobytes(), r.iterations, r.delta.hex())
    assert got["2"] == got["1"] and got["3"] == got["1"] and got["7"] == got["1"]
    monkeypatch.setenv("TARNIS_THREADS", "2")
    want = run_pagerank(g, personalization=pers, tol=1e-9)
    assert [want[name].hex() for name in cg.names] == [v.hex() for v in r.array.tolist()]


@pytest.mark.parametrize("value", ["", "0", "-2", "two", "3x"])
def test_unusable_thread_counts_are_ignored(big, monkeypatch, value):
    g, _ = big
    monkeypatch.setenv("TARNIS_THREADS", "1")
    want = bits(run_pagerank(g, max_iter=3))
    monkeypatch.setenv("TARNIS_THREADS", value)
    assert bits(run_pagerank(g, max_iter=3)) == want


def test_other_threads_run_but_cannot_change_the_graph(big, monkeypatch):
    # With a long switch interval the ranking thread keeps the interpreter until it lets go of
    # it itself; this thread then runs while the kernel still ranks, may read the graph, and
    # every change it tries is refused.
    g, _ = big
    monkeypatch.setenv("TARNIS_THREADS", "1")
    want = bits(run_pagerank(g, max_iter=5))
    started, result = threading.Event(), {}

    def rank():
        started.set()
        result["scores"] = run_pagerank(g, max_iter=5 + 400, tol=0.0)

    nodes = len(g.get_node_list())
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=rank)
        t.start()
        started.wait()
        # Back here only once the ranking thread let go of the interpreter.
        assert t.is_alive()
        assert len(g.get_node_list()) == nodes
        refusals = []
        for change in (lambda: g.add_node(DiNode("late")), lambda: g.add_edge(DiEdge("n1", "n2", {"weight": 1.0})),
                       lambda: g.remove_node("n1"), g.clear, g.compact_node_array):
            with pytest.raises(RuntimeError, match="cannot be changed") as info:
                change()
            refusals.append(info.value)
        assert t.is_alive(), "the ranking ended before every change was tried"
    finally:
        sys.setswitchinterval(old)
    t.join()
    assert len(refusals) == 5 and len(g.get_node_list()) == nodes
    assert len(result["scores"]) == len(want)
    g.add_node(DiNode("late"))  # and once the call is over, changes go through again
    g.remove_node("late")


def test_a_forked_child_ranks_on_threads_of_its_own(big, monkeypatch):
    # The parent's threads do not exist in a child made by fork(); the child must start its own
    # rather than wait for them forever.
    import os
    import warnings

    g, _ = big
    monkeypatch.setenv("TARNIS_THREADS", "2")
    want = bits(run_pagerank(g, max_iter=3))  # the pool's threads are running now
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if bits(run_pagerank(g, max_iter=3)) == want else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 120
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status) == 0
