"""Time and peak memory of GraphML saving and loading, against networkx, igraph and graph-tool.

    python bench/graphml_bench.py [--nodes 100000] [--edges 1000000] [--seed 7] [--dir build/bench]
                                  [--only TASK ...]

The graph has uniformly random edges, each with one float weight. Peers that are not installed
are skipped. Besides the graph module's own format ("save", "load"), tarnis.io is measured:
the portable writer ("portable"), its reader on its own output and on networkx's ("read",
"read nx"), the edge list as CSV, and the whole tarnis command on that CSV ("rank csv": load,
rank, convergence check, in its own process).

Every measurement runs in a fresh interpreter, so each peak RSS (ru_maxrss) belongs to that one
operation: "base" is the peak before the timed call (interpreter, imports and, for saves, the
graph in memory), "peak" the peak after it.
"""

import argparse
import importlib.util
import json
import os
import random
import resource
import subprocess
import sys
import time


def edge_list(nodes, edges, seed):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < edges:
        src, dst = rng.randrange(nodes), rng.randrange(nodes)
        if src != dst:
            pairs.add((src, dst))
    # Sorted first: set order depends on hashing, the graph must not.
    return [(f"n{s}", f"n{d}", rng.random()) for s, d in sorted(pairs)]


def build_tarnis(args):
    from tarnis.kestrum import DiEdge, DiGraph, DiNode

    g = DiGraph(args.nodes)
    g.add_nodes_from([DiNode(f"n{i}") for i in range(args.nodes)])
    g.add_edges_from([DiEdge(s, d, {"weight": w}) for s, d, w in edge_list(args.nodes, args.edges, args.seed)])
    return g


def build_networkx(args):
    import networkx as nx

    g = nx.DiGraph()
    g.add_nodes_from(f"n{i}" for i in range(args.nodes))
    g.add_weighted_edges_from(edge_list(args.nodes, args.edges, args.seed))
    return g


def build_igraph(args):
    import igraph

    edges = edge_list(args.nodes, args.edges, args.seed)
    g = igraph.Graph(n=args.nodes, edges=[(int(s[1:]), int(d[1:])) for s, d, _ in edges], directed=True)
    g.vs["name"] = [f"n{i}" for i in range(args.nodes)]
    g.es["weight"] = [w for _, _, w in edges]
    return g


def build_graph_tool(args):
    import graph_tool

    edges = edge_list(args.nodes, args.edges, args.seed)
    g = graph_tool.Graph(directed=True)
    g.add_vertex(args.nodes)
    weight = g.new_edge_property("double")
    g.add_edge_list([(int(s[1:]), int(d[1:]), w) for s, d, w in edges], eprops=[weight])
    g.edge_properties["weight"] = weight
    return g


def path_of(args, name):
    return os.path.join(args.dir, name)


def rank_csv(args):
    """The whole command on the edge list, in its own process: load, rank, convergence check."""
    run = subprocess.run([sys.executable, "-m", "tarnis", "rank", path_of(args, "g.csv"), "--top", "10"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(run.stderr)
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def task_call(task, args):
    """(preparation, timed call) of one task; preparation runs before the baseline is taken."""
    if task.startswith("tarnis"):
        from tarnis.kestrum import load_from_file, save_to_file
        from tarnis import io
    if task == "tarnis portable":
        g = build_tarnis(args)
        return lambda: io.write_graphml(g, path_of(args, "p.graphml"))
    if task == "tarnis portable gz":
        g = build_tarnis(args)
        return lambda: io.write_graphml(g, path_of(args, "p.graphml.gz"))
    if task == "tarnis write csv":
        g = build_tarnis(args)
        return lambda: io.write_edgelist(g, path_of(args, "g.csv"))
    if task == "tarnis read":
        return lambda: io.read_graphml(path_of(args, "p.graphml")).graph
    if task == "tarnis read nx":
        return lambda: io.read_graphml(path_of(args, "nx.graphml")).graph
    if task == "tarnis read csv":
        return lambda: io.read_edgelist(path_of(args, "g.csv")).graph
    if task == "tarnis rank csv":
        return lambda: rank_csv(args)
    if task == "tarnis save":
        g = build_tarnis(args)
        return lambda: save_to_file(g, path_of(args, "g.graphml"))
    if task == "tarnis save gzip":
        g = build_tarnis(args)
        return lambda: save_to_file(g, path_of(args, "g.graphmlz"), True)
    if task == "tarnis load":
        return lambda: load_from_file(path_of(args, "g.graphml"))
    if task == "tarnis load gzip":
        return lambda: load_from_file(path_of(args, "g.graphmlz"))
    if task.startswith("igraph"):
        import igraph

        if task == "igraph write":
            g = build_igraph(args)
            return lambda: g.write_graphml(path_of(args, "ig.graphml"))
        return lambda: igraph.Graph.Read_GraphML(path_of(args, "ig.graphml"))
    if task.startswith("graph-tool"):
        import graph_tool

        if task == "graph-tool write":
            g = build_graph_tool(args)
            return lambda: g.save(path_of(args, "gt.graphml"))
        return lambda: graph_tool.load_graph(path_of(args, "gt.graphml"))
    import networkx as nx

    if task == "networkx write":
        g = build_networkx(args)
        return lambda: nx.write_graphml(g, path_of(args, "nx.graphml"))
    if task == "networkx read":
        return lambda: nx.read_graphml(path_of(args, "nx.graphml"))
    raise SystemExit(f"unknown task {task!r}")


def worker(task, args):
    call = task_call(task, args)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    check = None
    if task == "tarnis rank csv":
        peak = max(peak, result)  # the command's own peak
    elif task.startswith(("tarnis load", "tarnis read")):
        check = [len(result.get_node_list()), len(result.get_edge_list())]
    elif task == "networkx read":
        check = [result.number_of_nodes(), result.number_of_edges()]
    elif task == "igraph read":
        check = [result.vcount(), result.ecount()]
    elif task == "graph-tool read":
        check = [result.num_vertices(), result.num_edges()]
    print(json.dumps({"seconds": seconds, "base_kib": base, "peak_kib": peak, "check": check}))


TASKS = [
    ("tarnis save", "g.graphml"),
    ("tarnis save gzip", "g.graphmlz"),
    ("tarnis portable", "p.graphml"),
    ("tarnis portable gz", "p.graphml.gz"),
    ("networkx write", "nx.graphml"),
    ("tarnis load", "g.graphml"),
    ("tarnis load gzip", "g.graphmlz"),
    ("tarnis read", "p.graphml"),
    ("tarnis read nx", "nx.graphml"),
    ("networkx read", "nx.graphml"),
    ("tarnis write csv", "g.csv"),
    ("tarnis read csv", "g.csv"),
    ("tarnis rank csv", "g.csv"),
    ("igraph write", "ig.graphml"),
    ("igraph read", "ig.graphml"),
    ("graph-tool write", "gt.graphml"),
    ("graph-tool read", "gt.graphml"),
]
PEER_MODULES = {"networkx": "networkx", "igraph": "igraph", "graph-tool": "graph_tool"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--dir", default=os.path.join("build", "bench"))
    parser.add_argument("--only", action="append", help="run only these tasks (repeatable)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args)
        return
    os.makedirs(args.dir, exist_ok=True)
    print(f"GraphML, {args.nodes:,} nodes, {args.edges:,} edges (seed {args.seed}), Python {sys.version.split()[0]}")
    print(f"{'task':<20} {'seconds':>9} {'base MiB':>9} {'peak MiB':>9} {'+MiB':>7} {'file MiB':>9}  check")
    for task, file_name in TASKS:
        if args.only and task not in args.only:
            continue
        module = PEER_MODULES.get(task.split()[0])
        if module and importlib.util.find_spec(module) is None:
            print(f"{task:<20} skipped: {module} is not installed")
            continue
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", task, "--nodes", str(args.nodes),
               "--edges", str(args.edges), "--seed", str(args.seed), "--dir", args.dir]
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{task:<20} failed: {run.stderr.strip().splitlines()[-1] if run.stderr.strip() else run.returncode}")
            continue
        r = json.loads(run.stdout.strip().splitlines()[-1])
        size = os.path.getsize(path_of(args, file_name)) / 2**20
        base, peak = r["base_kib"] / 1024, r["peak_kib"] / 1024
        check = "" if r["check"] is None else "{:,} nodes, {:,} edges".format(*r["check"])
        print(f"{task:<20} {r['seconds']:>9.2f} {base:>9.0f} {peak:>9.0f} {peak - base:>7.0f} {size:>9.1f}  {check}",
              flush=True)


if __name__ == "__main__":
    main()
