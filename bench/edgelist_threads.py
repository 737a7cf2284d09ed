"""`CompactGraph.from_edgelist` on 1 and 2 threads, runs alternated, with CPU seconds per phase.

    scripts/dev run python3.14 bench/edgelist_threads.py [--graph big] [--runs 3] [--gzip] [--threads 1,2]

Each run is a fresh process with TARNIS_THREADS set. It calls `CompactGraph.from_edgelist` and
reports, for the reading (text cut into pieces, parsed, names merged; for gzip, inflated) and
for the build of the arrays (the native reader's `finish`: the compact graph and its name
index), the wall
seconds and the process's CPU seconds (user + system, every thread), then the peak resident
memory above the interpreter per edge, the whole call's and the reading's. Runs of the thread counts take turns, so that a change in
the machine's load falls on each alike; the machine's load average is printed with each run.
--gzip reads a gzip copy of the file (made once beside it); a thread count written "2t" runs
with the inflating and the reading taking turns instead of overlapping (what the overlap gains).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compact_bench  # noqa: E402
import graphs  # noqa: E402

JOB = r"""
import json, os, resource, sys, time
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1]) * 1024
    return 0
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
import tarnis.compact as tc
from tarnis import _compact
from tarnis.compact import CompactGraph
marks = {}
class Timed:
    # The native reader, its finish() (the build) timed apart from the feeding before it.
    def __init__(self, *args):
        self._r = _compact.Reader(*args)
    def __getattr__(self, key):
        return getattr(self._r, key)
    def finish(self):
        marks['read'] = (time.perf_counter(), cpu(), status('VmHWM'))
        return self._r.finish()
class Module:
    Reader = Timed
    def __getattr__(self, key):
        return getattr(_compact, key)
tc._compact = Module()
if os.environ.get('BENCH_TURNS'):
    tc._Feeding = lambda reader: None  # gzip inflated and read in turns, as before the overlap
import gc; gc.collect()
base = status('VmRSS')
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
t0, c0 = time.perf_counter(), cpu()
g = CompactGraph.from_edgelist(sys.argv[1], delimiter=',')
t2, c2 = time.perf_counter(), cpu()
t1, c1, read_peak = marks['read']
print(json.dumps({"read": t1 - t0, "read_cpu": c1 - c0, "build": t2 - t1, "build_cpu": c2 - c1,
                  "total": t2 - t0, "cpu": c2 - c0, "peak": status('VmHWM') - base, "read_peak": read_peak - base,
                  "m": g.num_edges, "load": os.getloadavg()[0]}))
"""


def gzip_copy(path: str) -> str:
    out = path + ".gz"
    if not os.path.exists(out):
        import gzip
        import shutil

        tmp = f"{out}.{os.getpid()}.tmp"
        with open(path, "rb") as src, gzip.open(tmp, "wb", compresslevel=6) as dst:
            shutil.copyfileobj(src, dst, 1 << 22)
        os.replace(tmp, out)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--graph", default="big")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--gzip", action="store_true")
    args = ap.parse_args()
    path = compact_bench.ensure_csv(graphs.GRAPHS[args.graph])
    if args.gzip:
        path = gzip_copy(path)
    counts = args.threads.split(",")
    runs: dict[str, list[dict]] = {t: [] for t in counts}
    for k in range(args.runs):
        for t in counts if k % 2 == 0 else counts[::-1]:
            proc = subprocess.run([sys.executable, "-c", JOB, path], stdout=subprocess.PIPE, text=True,
                                  env={**os.environ, "TARNIS_THREADS": t.rstrip("t"),
                                       **({"BENCH_TURNS": "1"} if t.endswith("t") else {})}, check=True)
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            runs[t].append(r)
            print(f"{t} thread(s): read {r['read']:.2f} s ({r['read_cpu']:.2f} CPU s), build {r['build']:.2f} s "
                  f"({r['build_cpu']:.2f} CPU s), total {r['total']:.2f} s ({r['cpu']:.2f} CPU s), "
                  f"peak {r['peak'] / r['m']:.1f} B/edge (reading {r['read_peak'] / r['m']:.1f}), load {r['load']:.1f}", flush=True)
    print(f"medians over {args.runs} runs of {os.path.basename(path)}:")
    one = statistics.median(r["total"] for r in runs[counts[0]])
    for t in counts:
        med = {key: statistics.median(r[key] for r in runs[t]) for key in runs[t][0]}
        print(f"  {t} thread(s): total {med['total']:.2f} s, {med['cpu']:.2f} CPU s (read {med['read']:.2f} s / "
              f"{med['read_cpu']:.2f} CPU s, build {med['build']:.2f} s / {med['build_cpu']:.2f} CPU s), "
              f"peak {med['peak'] / med['m']:.1f} B/edge (reading {med['read_peak'] / med['m']:.1f}); speed-up {one / med['total']:.2f}x")


if __name__ == "__main__":
    main()
