"""The main job at scale, side by side with its peers: a big edge list to converged scores.

    scripts/dev run python3.14 bench/compact_bench.py [--graph big] [--nx-graph mid] [--runs 1]

Rows (each in a fresh interpreter; wall time and the process's peak resident memory):

- CompactGraph.from_edgelist on the graph's CSV: seconds, bytes per edge at rest (resident
  memory added by the graph, names included) and at the peak while loading; the same once more
  with TARNIS_THREADS=1, for the speed-up of reading on every thread;
- `tarnis rank FILE.csv --scores OUT.csv` against pandas + graph-tool doing the same (read_csv,
  which reads the numeric names as ints, add_edge_list(hashed=True), pagerank to the same
  absolute stop, epsilon=1e-10, a score table);
- CompactGraph.from_networkx + tarnis.rank against networkx.pagerank on the same networkx graph.

The CSV (source,target,weight; names str(number)) is written once into the bench cache. Prints
a markdown table with each goal met or missed, and the raw figures as JSON.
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

TOL = 1e-10


def csv_path(recipe: graphs.GraphRecipe) -> str:
    return os.path.join(graphs.cache_dir(), f"{recipe.data_key}-v{graphs.FORMAT}-compact.csv")


def ensure_csv(recipe: graphs.GraphRecipe) -> str:
    path = csv_path(recipe)
    if os.path.exists(path):
        return path
    import numpy as np

    graphs.ensure(recipe)
    data = graphs.load(recipe)
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        f.write("source,target,weight\n")
        step = 1 << 20
        for lo in range(0, data.m, step):
            s = data.src[lo:lo + step].tolist()
            d = data.dst[lo:lo + step].tolist()
            w = data.weight[lo:lo + step].tolist()
            f.write("".join(f"{a},{b},{c!r}\n" for a, b, c in zip(s, d, w)))
    os.replace(tmp, path)
    del np
    return path


def ensure_huge_csv(edges: int, seed: int = 7) -> str:
    """A power-law edge list of about `edges` lines (Chung-Lu draws as graphs.chung_lu makes them,
    without its removal of repeats, which at this size needs more memory than the run it feeds:
    repeated pairs fold when read), written in slices so that making it needs little memory."""
    import numpy as np

    path = os.path.join(graphs.cache_dir(), f"huge-{edges}-{seed}.csv")
    if os.path.exists(path):
        return path
    n = edges // 10
    rng = np.random.default_rng(seed)
    rank = np.arange(1, n + 1, dtype=np.float64)
    c_out = np.cumsum(rank ** (-1.0 / 1.5))
    c_out /= c_out[-1]
    c_in = np.cumsum((rank ** (-1.0 / 1.1))[rng.permutation(n)])
    c_in /= c_in[-1]
    del rank
    tmp = f"{path}.{os.getpid()}.tmp"
    step = 5_000_000
    with open(tmp, "w") as f:
        f.write("source,target,weight\n")
        for lo in range(0, edges, step):
            k = min(step, edges - lo)
            s = np.minimum(np.searchsorted(c_out, rng.random(k)), n - 1)
            d = np.minimum(np.searchsorted(c_in, rng.random(k)), n - 1)
            w = np.round(rng.uniform(0.01, 1.0, k), 6)
            f.write("".join(f"{a},{b},{c!r}\n" for a, b, c in zip(s.tolist(), d.tolist(), w.tolist())))
    os.replace(tmp, path)
    return path


def measure(code: str, *args: str, env: dict | None = None) -> dict:
    """Runs code in a fresh interpreter (with `env` added to the environment); its last stdout
    line is a JSON object. Adds the wall time and the peak resident memory of the process."""
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, text=True,
                            env={**os.environ, **env} if env else None)
    out, _ = proc.communicate()
    wall = time.perf_counter() - start
    if proc.returncode:
        raise RuntimeError(f"job failed ({proc.returncode}): {code[:80]}")
    result = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
    result["wall"] = wall
    return result


PEAK = """
import json, os, resource, sys, time
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1]) * 1024
    return 0
def reset_peak():
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')
"""

LOAD = PEAK + """
import numpy, tarnis
from tarnis.compact import CompactGraph
path = sys.argv[1]
import gc; gc.collect()
base = status('VmRSS'); reset_peak()
t = time.perf_counter()
g = CompactGraph.from_edgelist(path)
seconds = time.perf_counter() - t
peak = status('VmHWM') - base
rest = status('VmRSS') - base
t = time.perf_counter()
r = tarnis.rank(g)
rank_seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "peak": peak, "rest": rest, "nbytes": g.nbytes, "m": g.num_edges,
                  "n": g.num_nodes, "rank_seconds": rank_seconds, "iterations": r.iterations, "delta": r.delta,
                  "maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""

COMMAND = PEAK + """
import subprocess
t = time.perf_counter()
subprocess.run([sys.executable, '-m', 'tarnis', 'rank', sys.argv[1], '--top', '10', '--scores', sys.argv[2]],
               check=True, stdout=subprocess.DEVNULL)
print(json.dumps({"seconds": time.perf_counter() - t,
                  "maxrss": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024}))
"""

GRAPH_TOOL = PEAK + """
import subprocess
code = '''
import sys, pandas as pd, graph_tool.all as gt
df = pd.read_csv(sys.argv[1])
g = gt.Graph(directed=True)
w = g.new_edge_property("double")
names = g.add_edge_list(df[["source", "target", "weight"]].values, hashed=True, eprops=[w])
del df
pr = gt.pagerank(g, weight=w, epsilon=float(sys.argv[3]), max_iter=1000)
out = pd.DataFrame({"node": list(names), "score": pr.a}).sort_values(["score", "node"], ascending=[False, True])
out.to_csv(sys.argv[2], index=False)
'''
t = time.perf_counter()
subprocess.run([sys.executable, '-c', code, sys.argv[1], sys.argv[2], sys.argv[3]], check=True)
print(json.dumps({"seconds": time.perf_counter() - t,
                  "maxrss": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024}))
"""

NETWORKX = PEAK + """
sys.path.insert(0, sys.argv[2])
import graphs, networkx as nx, tarnis
from tarnis.compact import CompactGraph
recipe = graphs.GRAPHS[sys.argv[1]]
data = graphs.load(recipe)
G = nx.DiGraph()
G.add_weighted_edges_from(zip(data.src.tolist(), data.dst.tolist(), data.weight.tolist()))
t = time.perf_counter()
c = CompactGraph.from_networkx(G)
t_from = time.perf_counter() - t
r = tarnis.rank(c)
t_ours = time.perf_counter() - t
t = time.perf_counter()
nx.pagerank(G)
t_nx = time.perf_counter() - t
print(json.dumps({"from_networkx": t_from, "ours": t_ours, "networkx": t_nx, "m": c.num_edges,
                  "iterations": r.iterations}))
"""


GRAPHML = PEAK + """
import os
path, which = sys.argv[1], sys.argv[2]
if not os.path.exists(path):
    from tarnis.io import read_edgelist, write_graphml
    write_graphml(read_edgelist(sys.argv[3]).graph, path)
if which == "igraph":
    import igraph
else:
    from tarnis.compact import CompactGraph
r0 = resource.getrusage(resource.RUSAGE_SELF)
t = time.perf_counter()
if which == "igraph":
    igraph.Graph.Read_GraphML(path)
else:
    CompactGraph.from_graphml(path)
seconds = time.perf_counter() - t
r1 = resource.getrusage(resource.RUSAGE_SELF)
cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
print(json.dumps({"seconds": seconds, "cpu": cpu, "load": os.getloadavg()[0]}))
"""


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--graph", default="big")
    ap.add_argument("--nx-graph", default="mid")
    ap.add_argument("--graphml-graph", default="mid",
                    help="the graphs (comma-separated) whose GraphML from_graphml (every thread, one thread) and igraph read")
    ap.add_argument("--graphml-runs", type=int, default=1, help="runs of each GraphML reader, alternating; medians")
    ap.add_argument("--huge", type=int, default=0, metavar="EDGES",
                    help="instead: load and rank a generated edge list of about this many edges (once)")
    ap.add_argument("--skip", default="", help="comma-separated rows to skip: load,threads,command,graph-tool,graphml,networkx")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    if args.huge:
        path = ensure_huge_csv(args.huge)
        result = {"csv_bytes": {"bytes": os.path.getsize(path)}, "load": measure(LOAD, path)}
        print(json.dumps(result, indent=1))
        report(result)
        return
    recipe = graphs.GRAPHS[args.graph]
    path = ensure_csv(recipe)
    out_dir = os.path.join(graphs.cache_dir(), "scratch")
    os.makedirs(out_dir, exist_ok=True)
    results: dict[str, dict] = {"csv_bytes": {"bytes": os.path.getsize(path)}}
    if "load" not in skip:
        results["load"] = measure(LOAD, path)
        if "threads" not in skip:
            results["load-1-thread"] = measure(LOAD, path, env={"TARNIS_THREADS": "1"})
    if "command" not in skip:
        results["command"] = measure(COMMAND, path, os.path.join(out_dir, "tarnis-scores.csv"))
    if "graph-tool" not in skip:
        results["graph-tool"] = measure(GRAPH_TOOL, path, os.path.join(out_dir, "gt-scores.csv"), repr(TOL))
    if "graphml" not in skip:
        for name in args.graphml_graph.split(","):
            gml = os.path.join(graphs.cache_dir(), f"{graphs.GRAPHS[name].data_key}-v{graphs.FORMAT}.graphml")
            source = ensure_csv(graphs.GRAPHS[name])
            runs: dict[str, list[dict]] = {"tarnis": [], "tarnis-1-thread": [], "igraph": []}
            for _ in range(args.graphml_runs):  # alternating, so that the load falls alike on each
                runs["tarnis"].append(measure(GRAPHML, gml, "tarnis", source))
                runs["tarnis-1-thread"].append(measure(GRAPHML, gml, "tarnis", source, env={"TARNIS_THREADS": "1"}))
                runs["igraph"].append(measure(GRAPHML, gml, "igraph", source))
            for who, done in runs.items():
                median = sorted(done, key=lambda x: x["seconds"])[len(done) // 2]
                results[f"graphml-{who}-{name}"] = {**median, "runs": [x["seconds"] for x in done]}
    if "networkx" not in skip:
        graphs.ensure(graphs.GRAPHS[args.nx_graph])
        results["networkx"] = measure(NETWORKX, args.nx_graph, os.path.dirname(os.path.abspath(__file__)))
    print(json.dumps(results, indent=1))
    report(results)


def report(r: dict) -> None:
    def goal(value: float, limit: float) -> str:
        return "met" if value <= limit else f"missed by {value / limit:.2f}x"

    rows = []
    if "load" in r:
        m = r["load"]["m"]
        rest, peak = r["load"]["rest"] / m, r["load"]["peak"] / m
        rows.append(("CompactGraph at rest, bytes per edge (names included)", f"{rest:.1f}", "<= 40", goal(rest, 40)))
        rows.append(("CompactGraph load peak, bytes per edge", f"{peak:.1f}", f"<= {1.5 * rest:.1f} (1.5x rest)",
                     goal(peak, 1.5 * rest)))
        rows.append(("from_edgelist, seconds", f"{r['load']['seconds']:.2f}", "", ""))
        if "load-1-thread" in r:
            one = r["load-1-thread"]["seconds"]
            speed = one / r["load"]["seconds"]
            rows.append(("from_edgelist on every thread, speed-up over one thread (one thread's seconds)",
                         f"{speed:.2f}x ({one:.2f})", ">= 1.8x", "met" if speed >= 1.8 else f"missed by {1.8 / speed:.2f}x"))
        rows.append(("tarnis.rank on it (tol 1e-10), seconds", f"{r['load']['rank_seconds']:.2f} "
                     f"({r['load']['iterations']} rounds)", "", ""))
    if "command" in r and "graph-tool" in r:
        c, g = r["command"], r["graph-tool"]
        tr, mr = c["seconds"] / g["seconds"], c["maxrss"] / g["maxrss"]
        rows.append(("`tarnis rank` CSV to score file, seconds (pandas + graph-tool)",
                     f"{c['seconds']:.1f} ({g['seconds']:.1f})", "<= 0.3x", f"{tr:.2f}x: " + goal(tr, 0.3)))
        rows.append(("same, peak memory GB (pandas + graph-tool)",
                     f"{c['maxrss'] / 1e9:.2f} ({g['maxrss'] / 1e9:.2f})", "<= 0.5x", f"{mr:.2f}x: " + goal(mr, 0.5)))
    for key in [k for k in r if k.startswith("graphml-tarnis-") and not k.startswith("graphml-tarnis-1-thread-")]:
        name = key[len("graphml-tarnis-"):]
        t, one, i = r[key], r[f"graphml-tarnis-1-thread-{name}"], r[f"graphml-igraph-{name}"]
        ratio = t["seconds"] / i["seconds"]
        rows.append((f"{name}: CompactGraph.from_graphml, seconds (igraph Read_GraphML)",
                     f"{t['seconds']:.2f} ({i['seconds']:.2f})", "<= 0.15x", f"{ratio:.2f}x: " + goal(ratio, 0.15)))
        rows.append((f"{name}: the same on one thread, seconds; CPU seconds every thread / one thread / igraph",
                     f"{one['seconds']:.2f}; {t['cpu']:.2f} / {one['cpu']:.2f} / {i['cpu']:.2f}",
                     "", f"speed-up {one['seconds'] / t['seconds']:.2f}x, load {t['load']:.1f}"))
    if "networkx" in r:
        x = r["networkx"]
        rows.append(("from_networkx + tarnis.rank, seconds (networkx.pagerank)",
                     f"{x['from_networkx']:.2f} + {x['ours'] - x['from_networkx']:.2f} ({x['networkx']:.2f})",
                     "faster", goal(x["ours"], x["networkx"])))
    print("\n| row | measured | goal | |\n|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
