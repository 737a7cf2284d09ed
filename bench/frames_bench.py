"""Ranking what a data scientist already holds: a DataFrame, a Parquet file, against the CSV file of
the same edges and against pandas + igraph / graph-tool from the same frame.

    scripts/dev run python3.14 bench/frames_bench.py [--edges 10000000] [--skip igraph,graph-tool]

The edge list is URL-like (names such as https://s123.example/p/4567), power-law, written once
into the bench cache as CSV and as Parquet (snappy, row groups of a million rows). Each row runs in
a fresh interpreter: the frame is read first (pandas read_csv with str columns, with Arrow-backed
columns, and as categoricals), then the clock and the peak resident memory start; the frame's own
memory is therefore not counted, as the goal asks. Every tarnis route's scores are compared with
the file route's, bit for bit. Prints a markdown table and the raw figures as JSON.
"""
from __future__ import annotations

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import graphs  # noqa: E402
from compact_bench import PEAK, ensure_huge_csv, measure  # noqa: E402

TOL = 1e-10


def ensure_url_csv(edges: int) -> str:
    """The power-law edge list of compact_bench, its numbers turned into URL-like names."""
    path = os.path.join(graphs.cache_dir(), f"urls-{edges}.csv")
    if os.path.exists(path):
        return path
    numbers = ensure_huge_csv(edges)
    tmp = f"{path}.{os.getpid()}.tmp"

    def url(n: str) -> str:
        return f"https://s{int(n) % 997}.example/p/{n}"

    with open(numbers) as src, open(tmp, "w") as out:
        out.write(src.readline())
        lines = []
        for line in src:
            a, b, w = line.rstrip("\n").split(",")
            lines.append(f"{url(a)},{url(b)},{w}\n")
            if len(lines) >= 1 << 20:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))
    os.replace(tmp, path)
    return path


def ensure_parquet(csv: str) -> str:
    path = csv[:-4] + ".parquet"
    if os.path.exists(path):
        return path
    import pyarrow.csv as pc
    import pyarrow.parquet as pq

    table = pc.read_csv(csv, convert_options=pc.ConvertOptions(
        column_types={"source": "string", "target": "string", "weight": "float64"}))
    tmp = f"{path}.{os.getpid()}.tmp"
    pq.write_table(table, tmp, row_group_size=1 << 20)
    os.replace(tmp, path)
    return path


# argv: csv, parquet, route, scores-out. Prints seconds and the peak above the memory the frame
# already held.
ROUTE = PEAK + """
import numpy as np
route = sys.argv[3]
frame = None
if route.startswith("pandas") or route in ("igraph", "graph-tool"):
    import pandas as pd
    if route == "pandas-arrow":
        frame = pd.read_csv(sys.argv[1], dtype={"source": "string[pyarrow]", "target": "string[pyarrow]"},
                            engine="pyarrow")
    elif route == "pandas-category":
        frame = pd.read_csv(sys.argv[1], dtype={"source": "category", "target": "category"})
    else:
        frame = pd.read_csv(sys.argv[1], dtype={"source": object, "target": object})
import gc; gc.collect()
base = status('VmRSS'); reset_peak()
t = time.perf_counter()
if route in ("file", "parquet") or route.startswith("pandas"):
    import tarnis
    from tarnis.compact import CompactGraph
    if route == "file":
        g = CompactGraph.from_edgelist(sys.argv[1])
    elif route == "parquet":
        g = CompactGraph.from_parquet(sys.argv[2])
    else:
        g = CompactGraph.from_pandas(frame)
    r = tarnis.rank(g, tol=%(tol)r)
    scores, names, n = r.array, None, g.num_nodes
elif route == "igraph":
    import igraph
    G = igraph.Graph.DataFrame(frame[["source", "target", "weight"]], directed=True, use_vids=False)
    pr = G.pagerank(weights="weight")
    scores, n = np.asarray(pr), G.vcount()
else:
    import graph_tool.all as gt
    G = gt.Graph(directed=True)
    w = G.new_edge_property("double")
    names = G.add_edge_list(frame[["source", "target", "weight"]].values, hashed=True, eprops=[w])
    pr = gt.pagerank(G, weight=w, epsilon=%(tol)r, max_iter=1000)
    scores, n = pr.a.copy(), G.num_vertices()
seconds = time.perf_counter() - t
peak = status('VmHWM') - base
if route in ("file", "parquet") or route.startswith("pandas"):
    np.save(sys.argv[4], scores)
print(json.dumps({"seconds": seconds, "peak": peak, "n": n}))
""" % {"tol": TOL}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--skip", default="", help="comma-separated routes to skip")
    args = ap.parse_args()
    import numpy as np

    csv = ensure_url_csv(args.edges)
    parquet = ensure_parquet(csv)
    out = os.path.join(graphs.cache_dir(), "scratch")
    os.makedirs(out, exist_ok=True)
    skip = set(filter(None, args.skip.split(",")))
    routes = ["file", "pandas-object", "pandas-arrow", "pandas-category", "parquet", "igraph", "graph-tool"]
    results: dict[str, dict] = {"edges": {"m": args.edges, "csv_bytes": os.path.getsize(csv),
                                          "parquet_bytes": os.path.getsize(parquet)}}
    for route in routes:
        if route in skip:
            continue
        scores = os.path.join(out, f"frames-{route}.npy")
        results[route] = measure(ROUTE, csv, parquet, route, scores)
        if route != "file" and os.path.exists(scores) and "file" in results:
            same = np.load(scores).view(np.uint64)
            want = np.load(os.path.join(out, "frames-file.npy")).view(np.uint64)
            results[route]["same_bits"] = bool(np.array_equal(same, want))
        print(route, json.dumps(results[route]), file=sys.stderr, flush=True)
    print(json.dumps(results, indent=1))
    report(results)


def report(r: dict) -> None:
    f = r.get("file")
    rows = []
    for route, label in [("pandas-object", "DataFrame, object str columns"),
                         ("pandas-arrow", "DataFrame, Arrow-backed string columns"),
                         ("pandas-category", "DataFrame, categorical columns"),
                         ("parquet", "Parquet file (CompactGraph.from_parquet)"),
                         ("igraph", "pandas + igraph from the object frame"),
                         ("graph-tool", "pandas + graph-tool from the object frame")]:
        if route not in r:
            continue
        x = r[route]
        row = [label, f"{x['seconds']:.1f}", f"{x['peak'] / 1e9:.2f}"]
        if f:
            tr, mr = x["seconds"] / f["seconds"], x["peak"] / f["peak"]
            goal = route.startswith("pandas") or route == "parquet"
            row += [f"{tr:.2f}x" + (" (<= 1.3x: " + ("met" if tr <= 1.3 else "missed") + ")" if goal else ""),
                    f"{mr:.2f}x" + (" (<= 1.5x: " + ("met" if mr <= 1.5 else "missed") + ")" if goal else ""),
                    {True: "yes", False: "NO"}.get(x.get("same_bits"), "")]
        rows.append(row)
    if f:
        rows.insert(0, ["CSV file (CompactGraph.from_edgelist)", f"{f['seconds']:.1f}", f"{f['peak'] / 1e9:.2f}",
                        "1x", "1x", ""])
    print(f"\n{r['edges']['m']:,} edges, load and rank to tol {TOL:g}; peak: resident memory above what the frame "
          "held\n\n| route | seconds | peak GB | time vs file | peak vs file | same bits |\n|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
