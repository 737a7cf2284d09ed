"""PageRank on 1 and 2 threads, tarnis beside graph-tool at the same thread count.

    scripts/dev run python3.14 bench/threads_bench.py [--graphs mid,big] [--runs 3] [--out FILE]

Each (graph, library, thread count) runs in a fresh process, which builds the graph (not timed)
and then times:
  - the first call in the process and later calls (median), weighted, alpha 0.85, tol 1e-6 with
    tarnis's stopping rule (graph-tool: epsilon = N * tol);
  - 30 rounds (tol 0, max_iter 30 on both), where the cost of a round decides;
  - tarnis only: a round ((t(21 rounds) - t(1 round)) / 20, best of 3) and the fixed cost of a
    call (t(1 round) less a round); the same call on the compact graph made from the DiGraph,
    whose result is an array (what the result dict costs); and a measured read-stream rate
    (numpy sum over 512 MB), to set the round's bytes against.
tarnis's thread count is TARNIS_THREADS; graph-tool's is openmp_set_num_threads. The figures
are printed as a table and written as JSON to FILE (default: threads-results.json in the bench
cache directory).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import graphs  # noqa: E402

ROUNDS = 30
STEP = 20


CPU: dict[str, float] = {}  # the process's CPU seconds of the last timed() call


def timed(fn) -> float:
    c0 = time.process_time()
    t0 = time.perf_counter()
    fn()
    t = time.perf_counter() - t0
    CPU["last"] = time.process_time() - c0
    return t


def median_timed(fn, runs: int) -> tuple[float, float]:
    """Median wall-clock seconds of `runs` calls, and the CPU seconds of that call."""
    pairs = sorted((timed(fn), CPU["last"]) for _ in range(runs))
    return pairs[len(pairs) // 2]


def stream_rate() -> float:
    """Bytes per second that one thread reads from memory, summing 512 MB of doubles."""
    import numpy as np

    a = np.ones(64 << 20)
    a.sum()
    best = min(timed(a.sum) for _ in range(5))
    return a.nbytes / best


def worker(key: str, lib_name: str, threads: int, runs: int) -> dict:
    import jobs

    recipe = graphs.GRAPHS[key]
    lib = jobs.LIBS[lib_name]()
    if lib_name == "graph-tool":
        lib.gt.openmp_set_num_threads(threads)
    data, _, edges = jobs._input(recipe)
    g, _, _ = lib.build(edges, jobs.SETUP_BUILD, data)
    del edges
    jobs.settle()
    out: dict = {"graph": key, "lib": lib_name, "threads": threads, "nodes": data.n, "edges": data.m}
    out["first_s"] = timed(lambda: lib.pagerank(g, True))
    out["first_cpu"] = CPU["last"]
    out["later_s"], out["later_cpu"] = median_timed(lambda: lib.pagerank(g, True), runs)
    out["rounds30_s"], out["rounds30_cpu"] = median_timed(lambda: lib.pagerank(g, True, max_iter=ROUNDS, tol=0.0), runs)
    out["load"] = os.getloadavg()[0]
    if lib_name == "graph-tool":
        out["iterations"] = int(lib.pagerank(g, True)[1])
        return out
    one = min(timed(lambda: lib.pagerank(g, True, max_iter=1, tol=0.0)) for _ in range(3))
    more = min(timed(lambda: lib.pagerank(g, True, max_iter=1 + STEP, tol=0.0)) for _ in range(3))
    out["round_s"] = max(0.0, more - one) / STEP
    out["fixed_s"] = max(0.0, one - out["round_s"])
    from tarnis.compact import CompactGraph

    cg = CompactGraph.from_digraph(g)

    def compact() -> object:
        # run_pagerank's rule (100 rounds, a change below 1e-6 per node), so the two compare
        return cg.pagerank(max_iter=100, tol=1e-6 * len(cg))

    compact()
    out["compact_later_s"] = median_timed(compact, runs)[0]
    scores = lib.pagerank(g, True)
    # The result dict alone: one float object and one store per node, as run_pagerank makes it.
    values = list(scores.values())
    out["dict_s"] = min(timed(lambda: dict(zip(scores, values))) for _ in range(3))
    del scores, values, cg
    out["stream_Bps"] = stream_rate()
    return out


def run_one(key: str, lib_name: str, threads: int, runs: int) -> dict:
    env = dict(os.environ, TARNIS_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, __file__, "--worker", key, lib_name, str(threads), str(runs)],
                          env=env, capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        return {"graph": key, "lib": lib_name, "threads": threads, "error": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def table(results: list[dict]) -> str:
    by = {(r["graph"], r["lib"], r["threads"]): r for r in results}
    lines = ["| graph | threads | call | tarnis s (CPU s) | graph-tool s (CPU s) | tarnis ÷ graph-tool |",
             "|---|---|---|---|---|---|"]
    for key in dict.fromkeys(r["graph"] for r in results):
        for t in (1, 2):
            a, b = by.get((key, "tarnis", t), {}), by.get((key, "graph-tool", t), {})
            for field, label in (("first_s", "first"), ("later_s", "later"), ("rounds30_s", f"{ROUNDS} rounds")):
                x, y = a.get(field), b.get(field)
                cpu = field.replace("_s", "_cpu")
                ratio = f"{x / y:.2f}" if x and y else "–"
                lines.append(f"| {key} | {t} | {label} | {x or float('nan'):.3f} ({a.get(cpu, float('nan')):.3f}) | "
                             f"{y or float('nan'):.3f} ({b.get(cpu, float('nan')):.3f}) | {ratio} |")
    lines += ["", "| graph | threads | round ms | fixed ms | round GB/s (16 B/edge + 56 B/node) | stream GB/s | "
              "compact later s | dict ms |", "|---|---|---|---|---|---|---|---|"]
    for key in dict.fromkeys(r["graph"] for r in results):
        for t in (1, 2):
            a = by.get((key, "tarnis", t), {})
            if "round_s" not in a:
                continue
            moved = 16 * a["edges"] + 56 * a["nodes"]
            lines.append(f"| {key} | {t} | {a['round_s'] * 1e3:.2f} | {a['fixed_s'] * 1e3:.1f} | "
                         f"{moved / a['round_s'] / 1e9 if a['round_s'] else float('nan'):.1f} | "
                         f"{a['stream_Bps'] / 1e9:.1f} | {a['compact_later_s']:.3f} | {a['dict_s'] * 1e3:.0f} |")
        a1, a2 = by.get((key, "tarnis", 1), {}), by.get((key, "tarnis", 2), {})
        if a1.get("round_s") and a2.get("round_s"):
            lines.append(f"| {key} | 2 ÷ 1 | {a2['round_s'] / a1['round_s']:.2f} | "
                         f"{a2['fixed_s'] / a1['fixed_s'] if a1['fixed_s'] else float('nan'):.2f} | | | | |")
    return "\n".join(lines)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        key, lib_name, threads, runs = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        print(json.dumps(worker(key, lib_name, threads, runs)))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", default="mid,big")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(graphs.cache_dir(), "threads-results.json"))
    args = ap.parse_args()
    results = []
    for key in args.graphs.split(","):
        graphs.ensure(graphs.GRAPHS[key])
        for lib_name in ("tarnis", "graph-tool"):
            for threads in (1, 2):
                r = run_one(key, lib_name, threads, args.runs)
                print(json.dumps(r), file=sys.stderr, flush=True)
                results.append(r)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
    print(table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
