"""save_to_file at several thread counts against igraph's write_graphml, in turns, in one process.

    python bench/save_bench.py [--graph big] [--runs 3] [--threads 2,1] [--igraph] [--dir DIR]

The graph is a benchmark graph (bench/graphs.py) built as `bench/run.py` builds it (nodes in
number order, then the edges, each with a float weight). Each round saves once per thread count
(TARNIS_THREADS, set before each save) and then, with --igraph, lets igraph write the same graph,
so that the figures of one round share the machine's state. Besides the wall-clock time, each
save shows the CPU time of the calling thread (which reads the graph and, on one thread, does
everything) and of all threads: on a loaded machine a second thread may find no free core, and
the calling thread's CPU time is then the better guide to a quiet machine's figure. To set this build against another,
run the script again with that build's package first on PYTHONPATH (it prints which one it
imported) and alternate the two processes.
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graphs  # noqa: E402
import jobs  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--graph", default="big", choices=sorted(graphs.GRAPHS))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", default="", help="comma-separated TARNIS_THREADS values (default: as set)")
    ap.add_argument("--igraph", action="store_true")
    ap.add_argument("--dir", default=os.path.join(graphs.cache_dir(), "scratch"))
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    recipe = graphs.GRAPHS[a.graph]
    data, names, edges = jobs._input(recipe)
    lib = jobs.Tarnis()
    import tarnis
    print("tarnis from", os.path.dirname(tarnis.__file__), flush=True)
    t0 = time.perf_counter()
    g, _, _ = lib.build(edges, jobs.SETUP_BUILD, data)
    print(f"built in {time.perf_counter() - t0:.1f} s", flush=True)
    ig = jobs.IGraph().build(edges, "", data)[0] if a.igraph else None
    del edges, names
    gc.collect()
    path = os.path.join(a.dir, f"save-bench-{os.getpid()}.graphml")
    ig_path = os.path.join(a.dir, f"save-bench-{os.getpid()}-igraph.graphml")
    threads = a.threads.split(",") if a.threads else [os.environ.get("TARNIS_THREADS", "")]
    try:
        for r in range(a.runs):
            for th in threads:
                if th:
                    os.environ["TARNIS_THREADS"] = th
                t0, c0, p0 = time.perf_counter(), time.thread_time(), time.process_time()
                lib.save(g, path, "plain")
                dt, cpu, proc = time.perf_counter() - t0, time.thread_time() - c0, time.process_time() - p0
                print(f"round {r} tarnis threads={th or 'default'} {dt:.2f} s (CPU: calling thread {cpu:.2f} s, "
                      f"all threads {proc:.2f} s), {os.path.getsize(path)} bytes, load {os.getloadavg()[0]:.1f}",
                      flush=True)
            if ig is not None:
                t0, c0 = time.perf_counter(), time.process_time()
                ig.write_graphml(ig_path)
                dt, cpu = time.perf_counter() - t0, time.process_time() - c0
                print(f"round {r} igraph {dt:.2f} s (CPU {cpu:.2f} s), {os.path.getsize(ig_path)} bytes, "
                      f"load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        for p in (path, ig_path):
            if os.path.exists(p):
                os.remove(p)


if __name__ == "__main__":
    main()
