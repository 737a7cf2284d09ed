"""The cluster route against one process: tarnis.dask.rank on a local Dask cluster of worker
processes, and tarnis.rank, both from the same edge-list file to converged scores.

    python3.14 bench/dask_bench.py --graph big [--workers 2] [--no-write]

Each side runs in a fresh interpreter. The cluster side starts the cluster and imports tarnis on
the workers before the clock starts, then times rank() until the scores are on the workers
(converged), and apart from that the gathering of all scores to the client. Each worker's peak
memory is its own VmHWM (reset after start-up), so it holds what the run added to a started
worker; bytes sent are the workers' outgoing transfer totals. The results go into the marked
section "cluster" of docs/benchmarks.md and, raw, into the bench cache.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import graphs  # noqa: E402
import report  # noqa: E402

PY = sys.executable
TOL = 1e-10

# A graph ten times "big", made only for this route when asked for (--graph huge).
HUGE = graphs.GraphRecipe("huge", "power-law \"huge\"", "powerlaw", True, nodes=10_000_000, edges=100_000_000, seed=3)


def recipe_of(key: str) -> graphs.GraphRecipe:
    return HUGE if key == "huge" else graphs.GRAPHS[key]


def _status_kb(field: str, pid: str = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak() -> int:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_kb("VmRSS") * 1024


def peak() -> int:
    return _status_kb("VmHWM") * 1024


def edge_file(recipe: graphs.GraphRecipe) -> str:
    """The graph as a CSV edge list (source,target,weight; names are the node numbers), made once."""
    path = os.path.join(graphs.cache_dir(), f"{recipe.data_key}-v{graphs.FORMAT}-edges.csv")
    if os.path.exists(path):
        return path
    import pandas as pd

    graphs.ensure(recipe)
    data = graphs.load(recipe)
    tmp = f"{path}.{os.getpid()}.tmp"
    step = 5_000_000
    for lo in range(0, data.m, step):
        hi = min(lo + step, data.m)
        pd.DataFrame({"source": data.src[lo:hi], "target": data.dst[lo:hi], "weight": data.weight[lo:hi]}).to_csv(
            tmp, index=False, header=lo == 0, mode="w" if lo == 0 else "a")
    os.replace(tmp, path)
    return path


# ---- the two sides, each in its own interpreter ----------------------------------------------------

def side_single(path: str, scratch: str) -> dict:
    import tarnis

    base = reset_peak()
    t0 = time.perf_counter()
    r = tarnis.rank(path, tol=TOL)
    seconds = time.perf_counter() - t0
    out = {"seconds": seconds, "peak_bytes": peak() - base, "iterations": r.iterations,
           "converged": r.converged, "nodes": len(r)}
    np.save(os.path.join(scratch, "single-names.npy"), np.asarray(r.names, dtype=object), allow_pickle=True)
    np.save(os.path.join(scratch, "single-scores.npy"), r.array)
    return out


def _worker_reset() -> int:
    import tarnis.dask  # noqa: F401  (imported before the clock starts)

    return reset_peak()


def _worker_peak() -> int:
    return peak()


def _worker_rss() -> int:
    return _status_kb("VmRSS") * 1024


def _worker_sent(dask_worker=None) -> int:
    return int(getattr(dask_worker, "transfer_outgoing_bytes_total", 0) or 0)


def _task_seconds(records: list) -> dict:
    """Worker seconds by kind of task (the key's word after "tarnis-") and what they were spent
    on: computing, or fetching inputs from another worker (transfer, with unpickling)."""
    out: dict = {}
    for rec in records:
        key = rec.get("key")
        key = key[0] if isinstance(key, tuple) else str(key)
        kind = key.split("-")[1] if key.startswith("tarnis-") else "other"
        entry = out.setdefault(kind, {"compute": 0.0, "transfer": 0.0, "tasks": 0})
        entry["tasks"] += 1
        for ss in rec.get("startstops", ()):
            what = "compute" if ss["action"] == "compute" else "transfer"
            entry[what] += ss["stop"] - ss["start"]
    return out


def side_cluster(path: str, scratch: str, workers: int) -> dict:
    import warnings

    import distributed
    import pandas as pd

    from tarnis import dask as tdask

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=":0")
    client = distributed.Client(cluster)
    try:
        client.wait_for_workers(workers)
        base = client.run(_worker_reset)
        sent0 = client.run(_worker_sent)
        client_base = reset_peak()
        t0 = time.perf_counter()
        # The task stream records what each task spent computing and fetching its inputs: the
        # profile of where the workers' time goes, by kind of task.
        with distributed.get_task_stream(client) as stream:
            r = tdask.rank(path, client, tol=TOL)
        seconds = time.perf_counter() - t0
        peaks = client.run(_worker_peak)
        held = client.run(_worker_rss)
        sent = client.run(_worker_sent)
        t1 = time.perf_counter()
        got = r.to_pandas()
        gather = time.perf_counter() - t1
        names = np.load(os.path.join(scratch, "single-names.npy"), allow_pickle=True)
        want = np.load(os.path.join(scratch, "single-scores.npy"))
        mine = got.reindex(pd.Index(names)).to_numpy()
        out = {
            "seconds": seconds, "gather_seconds": gather, "iterations": r.iterations, "converged": r.converged,
            "nodes": len(r), "blocks": sum(client.nthreads().values()),
            "worker_peak_bytes": sorted(peaks[w] - base[w] for w in peaks),
            "worker_peak_total_bytes": sorted(peaks.values()),
            "worker_held_bytes": sorted(held[w] - base[w] for w in held),
            "client_peak_bytes": peak() - client_base,
            "sent_bytes": sum(sent[w] - sent0[w] for w in sent),
            "max_abs_diff": float(np.nanmax(np.abs(mine - want))) if len(want) else 0.0,
            "missing": int(np.isnan(mine).sum()),
            "phases": dict(r._phases),
            "traffic": dict(r._traffic),
            "tasks": _task_seconds(stream.data),
        }
        return out
    finally:
        client.close()
        cluster.close()


# ---- the report ------------------------------------------------------------------------------------

def render(res: dict) -> str:
    s, c = res["single"], res["cluster"]
    mb = lambda b: f"{b / 1e6:,.0f} MB"  # noqa: E731
    load = f" and a load average of {res['load']:.0f}" if res.get("load") else ""
    lines = [
        "### The cluster route: `tarnis.dask` on a local cluster",
        "",
        f"Cluster route, {res['title']} ({res['m']:,} edges, {res['n']:,} nodes), from the CSV edge list "
        f"({res['file_mb']:.0f} MB) to converged scores (`tol={TOL}`, absolute); measured "
        f"{time.strftime('%Y-%m-%d', time.gmtime(res['finished']))} with `{res['command']}` on the shared 2-core "
        f"machine (single runs{load}; other work on the machine moves them by a third or more).",
        "",
        "| route | time | rounds | peak memory | scores on the client |",
        "|---|---:|---:|---|---:|",
    ]
    if s.get("status") == "ok":
        lines.append(f"| `tarnis.rank(path)`, one process | {s['seconds']:.1f} s | {s['iterations']} | "
                     f"{mb(s['peak_bytes'])} | (included) |")
    else:
        lines.append(f"| `tarnis.rank(path)`, one process | {s.get('reason', 'failed')} | | | |")
    if c.get("status") == "ok":
        per = ", ".join(mb(b) for b in c["worker_peak_bytes"])
        lines.append(f"| `tarnis.dask.rank(path, client)`, {res['workers']} worker processes x 1 thread, "
                     f"{c['blocks']} blocks | {c['seconds']:.1f} s | {c['iterations']} | per worker {per} "
                     f"(client {mb(c['client_peak_bytes'])}); held after the run "
                     f"{', '.join(mb(b) for b in c.get('worker_held_bytes', []))} | {c['gather_seconds']:.1f} s |")
        lines += [
            "",
            f"Largest difference per node between the two: {c['max_abs_diff']:.1e} "
            f"({c['missing']} nodes missing). Bytes sent between workers in the whole run: "
            f"{mb(c['sent_bytes'])}. A round sends each block the score entries of other blocks that its edges' "
            f"sources name, or a whole block where that is fewer bytes: "
            f"{c['traffic'].get('round_bytes', 0) / 1e6:.1f} MB a round here, against "
            f"{c['traffic'].get('whole_bytes', 0) / 1e6:.1f} MB for every block whole "
            f"({c['traffic'].get('round_bytes', 0) * c['iterations'] / 1e6:.0f} MB for the rounds); reading, "
            "numbering and routing the edges send the rest, once. \"Held after the run\" is each worker's "
            "resident memory once the run is over, its blocks still held.",
        ]
        if c.get("phases"):
            lines += ["", "Where the cluster's time went (client's clock): " + "; ".join(
                f"{k} {v:.1f} s" for k, v in c["phases"].items())
                + f" ({c['phases'].get('rounds', 0.0) / max(c['iterations'], 1) * 1e3:.0f} ms per round)."]
        if c.get("tasks"):
            top = sorted(c["tasks"].items(), key=lambda kv: -(kv[1]["compute"] + kv[1]["transfer"]))[:8]
            lines += ["", "Worker seconds by task (summed over both workers; compute + fetching inputs): " + "; ".join(
                f"{k} {v['compute']:.1f} + {v['transfer']:.1f} s ({v['tasks']} tasks)" for k, v in top) + "."]
    else:
        lines.append(f"| `tarnis.dask.rank(path, client)` | {c.get('reason', 'failed')} | | | |")
    return "\n".join(lines) + "\n"


def run_side(args: list[str], timeout: float) -> dict:
    t0 = time.monotonic()
    try:
        proc = subprocess.run([PY, os.path.abspath(__file__), *args], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"status": "error", "reason": f"timeout ({timeout:.0f} s)"}
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines()
        return {"status": "error", "reason": (lines[-1] if lines else f"exit {proc.returncode}")[:200]}
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out.update(status="ok", wall=time.monotonic() - t0)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--graph", default="big", help="big (10M edges), mid, or huge (100M edges, made on demand)")
    ap.add_argument("--csv", help="an edge-list file of your own (source,target,weight with a header) instead of --graph; "
                                   "e.g. bench/compact_bench.py's 100M-line file")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=1800.0)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "docs", "benchmarks.md"))
    ap.add_argument("--no-write", action="store_true")
    ap.add_argument("--command", help=argparse.SUPPRESS)  # how the caller was started, for the report
    ap.add_argument("--side", choices=["single", "cluster"], help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.side == "single":
        print(json.dumps(side_single(a.path, a.scratch)))
        return 0
    if a.side == "cluster":
        print(json.dumps(side_cluster(a.path, a.scratch, a.workers)))
        return 0

    if a.csv:
        path = os.path.abspath(a.csv)
        lines = 0
        with open(path, "rb") as f:
            while chunk := f.read(1 << 24):
                lines += chunk.count(b"\n")
        stem = os.path.splitext(os.path.basename(path))[0]
        recipe = graphs.GraphRecipe(f"file-{stem}", f"edge list {os.path.basename(path)}", "file", True,
                                    nodes=0, edges=lines - 1, seed=0)
        data = None
    else:
        recipe = recipe_of(a.graph)
        print(f"[{time.strftime('%H:%M:%S')}] {recipe.key}: edge file", file=sys.stderr, flush=True)
        path = edge_file(recipe)
        data = graphs.load(recipe)
    scratch = os.path.join(graphs.cache_dir(), "scratch", f"cluster-{os.getpid()}")
    os.makedirs(scratch, exist_ok=True)
    common = ["--path", path, "--scratch", scratch, "--workers", str(a.workers)]
    print(f"[{time.strftime('%H:%M:%S')}] {recipe.key}: tarnis.rank", file=sys.stderr, flush=True)
    single = run_side(["--side", "single", *common], a.timeout)
    print(f"[{time.strftime('%H:%M:%S')}] {recipe.key}: tarnis.dask.rank", file=sys.stderr, flush=True)
    cluster = run_side(["--side", "cluster", *common], a.timeout) if single.get("status") == "ok" else \
        {"status": "error", "reason": "not run: the single-process side failed"}
    n = data.n if data is not None else int(single.get("nodes", 0))
    m = data.m if data is not None else recipe.edges
    res = {"graph": recipe.key, "title": recipe.title, "n": n, "m": m, "workers": a.workers,
           "file_mb": os.path.getsize(path) / 1e6, "single": single, "cluster": cluster,
           "finished": time.time(), "load": os.getloadavg()[0],
           "command": a.command or "python3.14 bench/dask_bench.py " + " ".join(sys.argv[1:])}
    with open(os.path.join(graphs.cache_dir(), f"results-cluster-{recipe.key}.json"), "w") as f:
        json.dump(res, f, indent=1)
    doc = render(res)
    print(doc)
    if not a.no_write:
        report.write(a.out, f"cluster-{recipe.key}", doc)
    for name in os.listdir(scratch):
        os.remove(os.path.join(scratch, name))
    os.rmdir(scratch)
    return 0 if single.get("status") == "ok" and cluster.get("status") == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
