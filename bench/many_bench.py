"""Many personalised rankings in one pass (tarnis.Rankings) against one ranking, graph-tool's
loop over the same seed sets, and networkx.

    scripts/dev run python3.14 bench/many_bench.py [--graphs mid,big] [--k 16] [--many 256]
        [--threads 2] [--runs 3] [--nx-calls 2] [--out FILE]

Seed sets: k sets of 5 nodes drawn at random (seeded), weight 1 each. Every library runs the
same model to the same stop: weighted, alpha 0.85, until a round's summed change is below 1e-10
(tarnis.rank's rule; graph-tool's epsilon is that same absolute bound), at most 1000 rounds.
Per graph, in one process (graphs built first, not timed):
  - tarnis, one ranking (seed set 0), median of --runs calls;
  - tarnis, the k sets in one call (median of --runs), and the rounds each set took;
  - graph-tool, the k sets in a loop on one graph (its best way: k calls), once;
  - tarnis, --many sets in one call, once, with the peak memory it added (VmHWM less the RSS
    before the call);
  - networkx (mid only), --nx-calls personalised calls (tol 1e-10 / N, its rule made absolute),
    and the k-call loop extrapolated from their median.
tarnis's threads are TARNIS_THREADS, graph-tool's openmp_set_num_threads, both --threads. The
figures are printed and written as JSON to FILE (default many-results.json in the bench cache).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import graphs  # noqa: E402

ALPHA, TOL, MAX_ITER = 0.85, 1e-10, 1000


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak() -> None:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def median(xs: list[float]) -> float:
    xs = sorted(xs)
    return xs[len(xs) // 2]


def seed_sets(n: int, k: int, seed: int = 37) -> list[np.ndarray]:
    rng = np.random.default_rng(seed)
    return [rng.choice(n, 5, replace=False) for _ in range(k)]


def run_graph(key: str, args) -> dict:
    import tarnis
    from tarnis.compact import CompactGraph

    recipe = graphs.GRAPHS[key]
    graphs.ensure(recipe)
    data = graphs.load(recipe)
    g = CompactGraph.from_arrays(data.src, data.dst, data.weight)
    n = g.num_nodes
    sets = seed_sets(n, max(args.k, args.many))
    vec = [{int(i): 1.0 for i in s} for s in sets]
    row: dict = {"graph": key, "nodes": n, "edges": g.num_edges, "threads": args.threads, "k": args.k,
                 "many": args.many}

    times = [timed(lambda: tarnis.rank(g, personalization=vec[0]))[0] for _ in range(args.runs)]
    one = tarnis.rank(g, personalization=vec[0])
    row["tarnis_one_s"] = median(times)
    row["tarnis_one_rounds"] = one.iterations
    print(f"{key}: tarnis one ranking {row['tarnis_one_s']:.3f} s ({one.iterations} rounds)", flush=True)

    times, result = [], None
    for _ in range(args.runs):
        t, result = timed(lambda: tarnis.rank(g, personalization=vec[:args.k]))
        times.append(t)
        del result
        gc.collect()
    result = tarnis.rank(g, personalization=vec[:args.k])
    row["tarnis_k_s"] = median(times)
    row["tarnis_k_rounds"] = [min(result.iterations), max(result.iterations)]
    assert np.ascontiguousarray(result.array[:, 0]).tobytes() == one.array.tobytes()
    del result
    gc.collect()
    print(f"{key}: tarnis {args.k} rankings in one call {row['tarnis_k_s']:.3f} s "
          f"({row['tarnis_k_s'] / row['tarnis_one_s']:.2f}x one)", flush=True)

    import graph_tool
    import graph_tool.centrality

    graph_tool.openmp_set_num_threads(args.threads)
    gg = graph_tool.Graph(directed=True)
    gg.add_vertex(n)
    w = gg.new_edge_property("double")
    gg.add_edge_list(np.column_stack([data.src, data.dst, data.weight]), eprops=[w])
    pers = gg.new_vertex_property("double")

    def gt_loop() -> list[int]:
        rounds = []
        for s in sets[:args.k]:
            pers.a[:] = 0.0
            pers.a[s] = 1.0 / len(s)
            _, it = graph_tool.centrality.pagerank(gg, damping=ALPHA, pers=pers, weight=w, epsilon=TOL,
                                                   max_iter=MAX_ITER, ret_iter=True)
            rounds.append(int(it))
        return rounds

    t, rounds = timed(gt_loop)
    row["graph_tool_loop_s"] = t
    row["graph_tool_rounds"] = [min(rounds), max(rounds)]
    print(f"{key}: graph-tool loop of {args.k} {t:.3f} s; tarnis one call is "
          f"{row['tarnis_k_s'] / t:.3f}x that", flush=True)
    del gg, w, pers
    gc.collect()

    if args.many:
        before = _status_kb("VmRSS") * 1024
        reset_peak()
        t, result = timed(lambda: tarnis.rank(g, personalization=vec[:args.many]))
        row["tarnis_many_s"] = t
        row["tarnis_many_peak_bytes"] = _status_kb("VmHWM") * 1024 - before
        row["tarnis_many_rounds"] = [min(result.iterations), max(result.iterations)]
        del result
        gc.collect()
        print(f"{key}: tarnis {args.many} rankings in one call {t:.2f} s, "
              f"+{row['tarnis_many_peak_bytes'] / 1e6:.0f} MB at the peak", flush=True)

    if key == "mid" and args.nx_calls:
        import networkx as nx

        G = nx.DiGraph()
        G.add_nodes_from(range(n))
        G.add_weighted_edges_from(zip(data.src.tolist(), data.dst.tolist(), data.weight.tolist()))
        times = [timed(lambda s=s: nx.pagerank(G, alpha=ALPHA, personalization={int(i): 1.0 for i in s},
                                                  max_iter=MAX_ITER, tol=TOL / n))[0]
                 for s in sets[:args.nx_calls]]
        row["networkx_call_s"] = median(times)
        row["networkx_loop_s_estimated"] = median(times) * args.k
        print(f"{key}: networkx one call {row['networkx_call_s']:.2f} s, loop of {args.k} about "
              f"{row['networkx_loop_s_estimated']:.0f} s", flush=True)
    return row


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--graphs", default="mid,big")
    ap.add_argument("--k", type=int, default=16)
    ap.add_argument("--many", type=int, default=256)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--nx-calls", type=int, default=2)
    ap.add_argument("--out")
    args = ap.parse_args()
    os.environ["TARNIS_THREADS"] = str(args.threads)
    rows = [run_graph(key, args) for key in args.graphs.split(",")]
    out = args.out or os.path.join(graphs.cache_dir(), "many-results.json")
    with open(out, "w") as f:
        json.dump(rows, f, indent=1)
    print(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
