"""Graph store timings seen from Python: building a power-law graph of 1M edges with
add_edges_from, then removing 1,000 nodes with remove_node.

    python3.14 bench/store_bench.py [--nodes N] [--edges M] [--remove K] [--native]

The graph is Chung-Lu like bench/store_bench.cpp: out-degree exponent 2.5, in-degree exponent 2.1,
weights (rank + 5)^(-1/(exponent-1)), unique pairs, no self-loops, a fixed seed. For comparison,
a few more removals run after the graph was made to sweep every edge key, as remove_node did
before it used the node's own lists (adding a node whose name is not a plain string does that).
--native also builds and runs the C++ benchmark (store_bench), which times the store alone.
"""
import argparse
import itertools
import os
import random
import subprocess
import sys
import time

import tarnis.kestrum
from tarnis.kestrum import DiEdge, DiGraph


def power_law_pairs(n, m, seed):
    rng = random.Random(seed)

    def cumulative(exponent):
        w = [(r + 5) ** (-1.0 / (exponent - 1.0)) for r in range(n)]
        rng.shuffle(w)
        return list(itertools.accumulate(w))

    out_cw, in_cw = cumulative(2.5), cumulative(2.1)
    nodes = range(n)
    seen, pairs = set(), []
    while len(pairs) < m:
        k = int((m - len(pairs)) * 1.3) + 1000
        for s, d in zip(rng.choices(nodes, cum_weights=out_cw, k=k), rng.choices(nodes, cum_weights=in_cw, k=k)):
            if s != d and (s, d) not in seen:
                seen.add((s, d))
                pairs.append((s, d))
                if len(pairs) == m:
                    break
    return pairs


class Named:
    """An add_nodes_from element; its name here is an int, which makes remove_node sweep."""

    def __init__(self, name):
        self.name, self.attr = name, {}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--remove", type=int, default=1000)
    ap.add_argument("--sweeps", type=int, default=10, help="removals timed after forcing the sweep")
    ap.add_argument("--native", action="store_true", help="also build and run the C++ store benchmark")
    args = ap.parse_args()

    print(f"module: {tarnis.kestrum.__file__}")
    t0 = time.perf_counter()
    pairs = power_law_pairs(args.nodes, args.edges, 20240611)
    names = [f"n{i}" for i in range(args.nodes)]
    edges = [DiEdge(names[s], names[d], {"weight": 1.0}) for s, d in pairs]
    indeg = [0] * args.nodes
    for _, d in pairs:
        indeg[d] += 1
    print(f"graph: {args.nodes} nodes (those with edges are added), {len(edges)} edges, "
          f"max in-degree {max(indeg)}; generated in {time.perf_counter() - t0:.1f} s")

    g = DiGraph()
    t0 = time.perf_counter()
    g.add_edges_from(edges)
    t_build = time.perf_counter() - t0
    print(f"add_edges_from of {len(edges)} edges: {t_build:.2f} s ({t_build / len(edges) * 1e6:.2f} us per edge)")

    rng = random.Random(7)
    live = g.get_node_list()
    victims = rng.sample(live, min(args.remove, len(live)))
    before = len(g.get_edge_list())
    t0 = time.perf_counter()
    for name in victims:
        g.remove_node(name)
    t_remove = time.perf_counter() - t0
    gone = before - len(g.get_edge_list())
    print(f"remove_node of {len(victims)} random nodes ({gone} edges with them): {t_remove:.3f} s "
          f"({t_remove / len(victims) * 1e3:.3f} ms per node)")

    hubs = sorted(g.get_node_list(), key=lambda n: -indeg[int(n[1:])])[:10]
    t0 = time.perf_counter()
    for name in hubs:
        g.remove_node(name)
    print(f"remove_node of the 10 largest hubs: {time.perf_counter() - t0:.3f} s")

    if args.sweeps:
        g.add_nodes_from([Named(-1)])
        live = g.get_node_list()
        victims = rng.sample([n for n in live if isinstance(n, str)], args.sweeps)
        keys = len(g.get_edge_list())
        t0 = time.perf_counter()
        for name in victims:
            g.remove_node(name)
        t_sweep = (time.perf_counter() - t0) / len(victims)
        print(f"for comparison, remove_node sweeping all {keys} edge keys: {t_sweep * 1e3:.1f} ms per node "
              f"(about {t_sweep * args.remove:.0f} s for {args.remove} nodes)")

    if args.native:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        build = os.path.join(root, "build", "dev")
        subprocess.run(["cmake", "--build", build, "--target", "store_bench"], check=True, stdout=subprocess.DEVNULL)
        sys.stdout.flush()
        subprocess.run([os.path.join(build, "store_bench")], check=True)


if __name__ == "__main__":
    main()
