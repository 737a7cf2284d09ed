"""Running out of memory in the middle of an operation that changes the graph.

Each operation runs again and again on a fresh graph, with the interpreter's allocators failing
from the 1st allocation on, then from the 2nd, and so on until the operation no longer meets a
failure. Every run must end in a result or an exception, and leave a graph whose store and
dictionaries agree: an operation either completes or leaves both sides as they were. The points
of one operation run in one child process (the allocation hooks act on the whole interpreter)."""
import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")

CHILD = """
import gc, sys, _testcapi
sys.path.insert(0, {tests!r})
from graph_consistency import Named, assert_consistent
from tarnis.kestrum import DiEdge, DiGraph, DiNode
from tarnis.pagerank import run_pagerank

def build(n):
    g = DiGraph()
    g.add_nodes_from([DiNode(f"n{{i}}", {{"i": i}}) for i in range(n)])
    g.add_edges_from([DiEdge(f"n{{i}}", f"n{{(i * 7 + 3) % n}}", {{"weight": 1.0 + i}}) for i in range(n)])
    g.remove_node("n5")
    return g

# Each gives the bound method and its argument, made before the allocators start failing.
OPERATIONS = {{
    "add_node": lambda g: (g.add_node, DiNode("x", {{"k": 1}})),
    "add_nodes_from": lambda g: (g.add_nodes_from, [DiNode("x"), Named("y", {{}}), DiNode("z")]),
    "update_node": lambda g: (g.update_node, DiNode("n3", {{"k": 2}})),
    "remove_node": lambda g: (g.remove_node, "n1"),
    "_direct_add_edge": lambda g: (g._direct_add_edge, DiEdge("n1", "n2", {{"weight": 2.5}})),
    "add_edge": lambda g: (g.add_edge, DiEdge("x", "y", {{"weight": 2.5}})),
    "add_edges_from": lambda g: (g.add_edges_from, [DiEdge("n1", "n2"), DiEdge("x", "n1"), DiEdge("n2", "y")]),
    "add_edges_from, one batch": lambda g: (
        g.add_edges_from, [DiEdge(f"b{{i}}", f"b{{j}}", {{"weight": 0.5}}) for i in range(20) for j in range(20)][:256]),
    "update_edge": lambda g: (g.update_edge, DiEdge("n1", "n10", {{"weight": 9.0}})),
    "remove_edge": lambda g: (g.remove_edge, ("n1", "n10")),
    "compact_node_array": lambda g: (DiGraph.compact_node_array.__get__(g), None),
    "clear": lambda g: (DiGraph.clear.__get__(g), None),
    "__init__": lambda g: (g.__init__, 10),
    # Changes nothing, and must still fail as MemoryError at every point (no dictionaries given).
    "run_pagerank": lambda g: (run_pagerank, g),
}}

# Runs the operation with the allocations numbered start to stop - 1 failing (all from start on
# when stop is 0); returns None or the exception's type name, once the graph was checked.
def attempt(g, op, start, stop):
    method, arg = op(g)
    _testcapi.set_nomemory(start, stop)
    try:
        method(arg) if arg is not None else method()
        failed = None
    except Exception as e:
        failed = e  # nothing that allocates before the hooks are gone
    finally:
        _testcapi.remove_mem_hooks()
    assert_consistent(g)
    return None if failed is None else type(failed).__name__

def run(name):
    op = OPERATIONS[name]
    # A function, so that the names below are not stored into the module's dict, which may itself
    # need memory.
    outcomes = set()
    points = 0
    gc.disable()  # a collection that starts inside the window would fail on its own
    # Several sizes, so that the operation meets its dictionaries at the point of growing (the
    # batch, with its hundreds of points per size, at two).
    for size in range(11, 13 if "batch" in name else 24):
        # Every allocation from the start-th on fails, until the operation no longer meets one...
        for start in range(0, 20000):
            gc.collect()
            outcome = attempt(build(size), op, start, 0)
            outcomes.add(outcome)
            points += 1
            if outcome is None:
                break
        # ...then each of those allocations alone: the ones after it succeed, so an error that
        # was set and not returned would surface (as SystemError) instead of hiding behind a
        # later failure.
        for one in range(start):
            gc.collect()
            outcomes.add(attempt(build(size), op, one, one + 1))
            points += 1
    print(points, sorted(outcomes, key=str))

run(sys.argv[1])
"""

OPERATIONS = [
    "add_node",
    "add_nodes_from",
    "update_node",
    "remove_node",
    "_direct_add_edge",
    "add_edge",
    "add_edges_from",
    "add_edges_from, one batch",
    "update_edge",
    "remove_edge",
    "compact_node_array",
    "clear",
    "__init__",
    "run_pagerank",
]


@pytest.mark.parametrize("op", OPERATIONS)
def test_running_out_of_memory_midway(op):
    code = textwrap.dedent(CHILD).format(tests=TESTS)
    r = subprocess.run([sys.executable, "-c", code, op], capture_output=True, text=True)
    assert r.returncode == 0, (r.stdout, r.stderr[-3000:])
    points, outcomes = r.stdout.split(" ", 1)
    # Each run ended in MemoryError or completed (some operations allocate nothing at all).
    assert int(points) > 1 and outcomes.strip() in ("['MemoryError', None]", "[None]"), r.stdout


OUT_OF_MEMORY = """
import os, resource, sys
sys.path.insert(0, {tests!r})
from graph_consistency import assert_consistent
from tarnis.kestrum import DiEdge, DiGraph

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

def run():
    g = DiGraph()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (48 << 20), hard))
    try:
        for i in range(10**9):
            # Batches big enough to go in at once: their native scratch arrays are what fails first.
            g.add_edges_from([DiEdge(f"a{{i}}.{{j}}", f"b{{i}}.{{j}}") for j in range(4096)])
    except MemoryError:
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert_consistent(g, drain=False)
    print("MemoryError", i)

run()
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("run", range(3))
def test_out_of_memory_in_native_code_is_memory_error(run):
    # The C++ runtime's first throw in a process sets up its exception handling, which needs
    # memory; out of memory, that first throw must still become MemoryError, not end the process.
    r = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY.format(tests=TESTS)], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("MemoryError"), (r.returncode, r.stdout, r.stderr[-2000:])


ONE_PIECE = """
import gc, sys, _testcapi
sys.path.insert(0, {tests!r})
from graph_consistency import assert_consistent
from tarnis.kestrum import DiEdge, DiGraph, DiNode

NAMES = [f"v{{i}}" for i in range(400)]
EDGES = [DiEdge(NAMES[i % 400], NAMES[i // 400], {{"weight": 1.0 + i % 7}}) for i in range(66000)]

def attempt(start, stop):
    g = DiGraph()
    g.add_nodes_from([DiNode(n) for n in NAMES])
    _testcapi.set_nomemory(start, stop)
    try:
        g.add_edges_from(EDGES)
        failed = None
    except MemoryError:
        failed = "MemoryError"
    finally:
        _testcapi.remove_mem_hooks()
    return g, failed

def run():
    gc.disable()
    # The number of allocations the call makes: the smallest start from which failing ones no
    # longer meet it.
    low, high = 0, 1 << 20
    while low < high:
        mid = (low + high) // 2
        if attempt(mid, 0)[1] is None:
            high = mid
        else:
            low = mid + 1
    # The last ones are the dictionaries' tables, written one map after the other: each failing
    # alone fails the call and leaves the graph consistent, with none of the batch.
    outcomes = set()
    for one in range(low - 16, low):
        g, failed = attempt(one, one + 1)
        assert len(g.get_edge_list()) == (0 if failed else len(EDGES)), (one, failed)
        assert_consistent(g)
        outcomes.add(failed)
    print(sorted(outcomes, key=str))

run()
"""


def test_running_out_of_memory_writing_a_large_batch_in_one_piece():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(ONE_PIECE).format(tests=TESTS)], capture_output=True, text=True)
    assert r.returncode == 0, (r.stdout, r.stderr[-3000:])
    assert r.stdout.strip() == "['MemoryError']", r.stdout
