"""Where a graph's memory goes: bytes per node and per edge, by part, and the extra memory of
ranking, saving and loading. The figures behind docs/scale.md.

    scripts/dev run python3.14 bench/memory_model.py --nodes 100000 --edges 1000000
    scripts/dev run python3.14 bench/memory_model.py --file sample.csv   # your own data

Each measurement runs in a fresh interpreter. RSS is read from /proc after a garbage collection
and malloc_trim, so freed temporaries do not count; peaks come from VmHWM, reset just before the
step. The Python-heap share comes from tracemalloc in a separate run (tracemalloc slows the
build, and it does not see the native store).
"""
from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from jobs import peak as hwm, reset_peak as reset_hwm, rss  # noqa: E402


def settle() -> int:
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss()


def measured(step):
    """step()'s result, its time in seconds, and its peak RSS above the RSS before it."""
    reset_hwm()
    before = rss()
    t0 = time.perf_counter()
    result = step()
    return result, time.perf_counter() - t0, hwm() - before


def edge_list(nodes: int, edges: int, seed: int) -> list[tuple[str, str, float]]:
    # Distinct (src, dst) pairs without self-loops, named str(i); sources and destinations drawn
    # with a skew so that degrees spread as in real graphs.
    rnd = random.Random(seed)
    pairs: set[tuple[int, int]] = set()
    while len(pairs) < edges:
        s = int(nodes * rnd.random() ** 2)
        d = int(nodes * rnd.random() ** 3)
        if s != d:
            pairs.add((s, d))
    return [(str(s), str(d), rnd.uniform(0.01, 1.0)) for s, d in sorted(pairs, key=lambda p: rnd.random())]


def file_child(path: str) -> dict:
    # The graph module's own reader for its own suffixes, else the reader of tarnis.io.
    if path.endswith((".graphml", ".graphmlz")):
        from tarnis.kestrum import load_from_file as read
    else:
        from tarnis.io import load

        def read(p):
            return load(p).graph

    from tarnis.pagerank import run_pagerank

    base = settle()
    g, load_s, load_peak = measured(lambda: read(path))
    out = {"load_s": load_s, "load_peak": load_peak, "graph": settle() - base}
    out["nodes"], out["edges"] = len(g.get_node_list()), len(g.get_edge_list())
    _, out["rank_s"], out["rank_peak"] = measured(lambda: run_pagerank(g))
    return out


def child(args: argparse.Namespace) -> dict:
    from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file
    from tarnis.pagerank import run_pagerank

    names = [str(i) for i in range(args.nodes)]
    triples = edge_list(args.nodes, args.edges, 1) if args.edges else []
    if args.trace:
        import tracemalloc

        tracemalloc.start()
    out: dict = {}
    base = settle()
    t0 = time.perf_counter()
    g = DiGraph()
    g.add_nodes_from([DiNode(n) for n in names])
    if triples:
        g.add_edges_from([DiEdge(s, d, {"weight": w}) for s, d, w in triples])
    out["build_s"] = time.perf_counter() - t0
    if args.trace:
        import tracemalloc

        del triples
        gc.collect()
        traced, _ = tracemalloc.get_traced_memory()
        # What the inputs still hold (names list) is not the graph's.
        out["traced"] = traced - sys.getsizeof(names)
        return out
    del triples
    graph_bytes = settle() - base
    out["graph"] = graph_bytes
    if not args.edges:
        return out

    before = settle()
    scores, out["rank_s"], out["rank_peak"] = measured(lambda: run_pagerank(g))
    out["scores_dict"] = settle() - before
    del scores
    settle()

    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        path = os.path.join(tmp, "g.graphml")
        _, out["save_s"], out["save_peak"] = measured(lambda: save_to_file(g, path))
        out["file_bytes"] = os.path.getsize(path)
        del g
        after_free = settle()
        h, out["load_s"], out["load_peak"] = measured(lambda: load_from_file(path))
        out["loaded_graph"] = settle() - after_free
        del h
    return out


def run_child(args: argparse.Namespace, nodes: int, edges: int, trace: bool, path: str | None = None) -> dict:
    cmd = [sys.executable, __file__, "--child", "--nodes", str(nodes), "--edges", str(edges), "--tmp", args.tmp]
    if trace:
        cmd.append("--trace")
    if path:
        cmd += ["--file", path]
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--tmp", default=os.environ.get("TMPDIR", "/tmp"), help="where the GraphML file goes")
    ap.add_argument("--no-trace", action="store_true", help="skip the tracemalloc runs")
    ap.add_argument("--file", help="measure loading and ranking this graph file instead")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--trace", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(file_child(args.file) if args.file else child(args)))
        return
    if args.file:
        r = run_child(args, 0, 0, False, args.file)
        n, e = r["nodes"], r["edges"]
        print(f"{args.file}: {n:,} nodes, {e:,} edges")
        print(f"graph in memory   {r['graph'] / 2**20:.0f} MiB ({r['graph'] / max(e, 1):.0f} B per edge, nodes included)")
        print(f"loading           {r['load_s']:.2f} s, peak {r['load_peak'] / 2**20:.0f} MiB ({r['load_peak'] / max(e, 1):.0f} B per edge)")
        print(f"run_pagerank      {r['rank_s']:.2f} s, {r['rank_peak'] / 2**20:.0f} MiB above the graph")
        return

    n, e = args.nodes, args.edges
    nodes_only = run_child(args, n, 0, False)
    full = run_child(args, n, e, False)
    per_node = nodes_only["graph"] / n
    per_edge = (full["graph"] - nodes_only["graph"]) / e
    rows = [
        ("graph, per node (RSS)", f"{per_node:.0f} B"),
        ("graph, per edge (RSS, nodes taken out)", f"{per_edge:.0f} B"),
        ("graph in all", f"{full['graph'] / 2**20:.0f} MiB for {n:,} nodes, {e:,} edges"),
        ("build (DiNode/DiEdge objects + add_nodes_from + add_edges_from)", f"{full['build_s']:.2f} s"),
        ("run_pagerank: time, peak above the graph, result dict kept", f"{full['rank_s']:.2f} s, {full['rank_peak'] / 2**20:.0f} MiB, {full['scores_dict'] / 2**20:.0f} MiB"),
        ("save_to_file (.graphml): time, peak, file", f"{full['save_s']:.2f} s, {full['save_peak'] / 2**20:.0f} MiB, {full['file_bytes'] / 2**20:.0f} MiB"),
        ("load_from_file: time, peak, graph kept", f"{full['load_s']:.2f} s, {full['load_peak'] / 2**20:.0f} MiB, {full['loaded_graph'] / 2**20:.0f} MiB"),
    ]
    if not args.no_trace:
        tn = run_child(args, n, 0, True)["traced"]
        tf = run_child(args, n, e, True)["traced"]
        rows.append(("Python objects, per node (tracemalloc)", f"{tn / n:.0f} B"))
        rows.append(("Python objects, per edge (tracemalloc)", f"{(tf - tn) / e:.0f} B"))
    width = max(len(r[0]) for r in rows)
    for k, v in rows:
        print(f"{k:<{width}}  {v}")


if __name__ == "__main__":
    main()
