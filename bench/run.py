"""Benchmarks tarnis against networkx, igraph and graph-tool, side by side.

    python3.14 bench/run.py [--quick] [--graphs pgp,mid,...] [--runs N] [--timeout S] ...

Every job runs in a fresh interpreter (bench/jobs.py) under a timeout; the tables are printed
and written into docs/benchmarks.md between this mode's markers. See bench/README.md.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shlex
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import graphs  # noqa: E402
import report  # noqa: E402

PY = sys.executable
LIBS = ["tarnis", "networkx", "igraph", "graph-tool"]
PEERS = LIBS[1:]
# GraphML also measures tarnis's graph through the old standard-library route (the test suite's
# reference), so the native writer and reader are seen beside what they replaced.
GRAPHML_LIBS = ["tarnis", "tarnis-etree", *PEERS]
BUILDS = [  # (key, library, variant)
    ("tarnis", "tarnis", "list"),
    ("tarnis-paused", "tarnis", "list-paused"),
    ("tarnis-single", "tarnis", "single"),
    ("tarnis-sorted", "tarnis", "sorted"),
    ("networkx", "networkx", ""),
    ("igraph", "igraph", ""),
    ("graph-tool", "graph-tool", ""),
]
# A library whose GraphML peak, per edge on an earlier graph, projects past this share of the
# machine's memory is skipped rather than left to run the machine out of memory (networkx
# builds the whole document as a Python tree: about 2 KB per edge; the element-tree route, which
# also reparses it as a DOM, about 4.7 KB).
GRAPHML_MEMORY_SHARE = 0.6
# Every PageRank job times the first call in its process; on graphs up to this size further
# processes time one first call each, so that the first call also gets a median.
FIRST_CALL_MAX_EDGES = 2_000_000


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Runner:
    def __init__(self, args):
        self.args = args
        # One scratch directory per run: another run on the same cache must not see our files.
        self.scratch = os.path.join(graphs.cache_dir(), "scratch", f"run-{os.getpid()}")
        os.makedirs(self.scratch, exist_ok=True)
        self.result_file = os.path.join(self.scratch, f"result-{os.getpid()}.json")
        # lib -> (bytes per edge, where measured); the peaks seen on "mid" in earlier runs stand in
        # until this run has measured them, so a run of "big" alone still skips those libraries.
        self.graphml_peak: dict[str, tuple[float, str]] = {
            "networkx": (2100.0, "mid in earlier runs"),
            "tarnis-etree": (4700.0, "mid in earlier runs"),
        }

    def job(self, name: str, timeout: float, **opts) -> dict:
        """Runs one job in its own interpreter; returns {"status": "ok", ...result} or a status of
        "timeout" / "error" with a reason."""
        cmd = [PY, os.path.join(HERE, "jobs.py"), name, "--result", self.result_file,
               "--scratch", self.scratch, "--runs", str(self.args.runs), "--budget", str(self.args.budget)]
        for k, v in opts.items():
            flag = "--" + k.replace("_", "-")
            if v is True:
                cmd.append(flag)
            elif v not in (None, False):
                cmd += [flag, str(v)]
        if os.path.exists(self.result_file):
            os.remove(self.result_file)
        t0 = time.monotonic()
        # Own session, so a timeout can end the job and anything it started, and nothing else.
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return {"status": "timeout", "reason": f"timeout ({timeout:.0f} s)", "wall": time.monotonic() - t0}
        wall = time.monotonic() - t0
        if proc.returncode != 0 or not os.path.exists(self.result_file):
            lines = err.decode(errors="replace").strip().splitlines()
            why = lines[-1] if lines else f"exit status {proc.returncode}"
            if proc.returncode and proc.returncode < 0:
                why = f"killed by signal {-proc.returncode}"
            return {"status": "error", "reason": why[:200], "wall": wall}
        with open(self.result_file) as f:
            out = json.load(f)
        out.update(status="ok", wall=wall)
        return out

    # ---- per graph --------------------------------------------------------------------------------

    def graph(self, recipe: graphs.GraphRecipe, caps: dict) -> dict:
        a = self.args
        res: dict = {"key": recipe.key, "title": recipe.title, "weighted": recipe.weighted}
        log(f"{recipe.key}: preparing")
        info = self.job("prepare", 3600, graph=recipe.key)
        if info["status"] != "ok":
            res["error"] = info["reason"]
            return res
        res["info"] = info
        m = info["m"]
        jobs = set(a.jobs.split(","))
        quick_mid = a.quick and recipe.source != "pgp"
        # Other jobs build their graph the way jobs.SETUP_BUILD says: for tarnis that is the
        # pre-sorted build, so only its failure keeps tarnis out of them.
        tarnis_blocked: str | None = None
        list_failed: str | None = None
        setup_time: dict[str, float] = {}

        if "build" in jobs:
            res["build"] = {}
            for key, lib, variant in BUILDS:
                if key == "tarnis-single" and quick_mid:
                    res["build"][key] = {"status": "skipped", "reason": "not in the quick run"}
                    continue
                if key in ("tarnis-single", "tarnis-paused") and list_failed:
                    res["build"][key] = {"status": "skipped", "reason": list_failed}
                    continue
                entry = self.build(recipe, lib, variant)
                res["build"][key] = entry
                if entry["status"] == "ok":
                    if variant in ("sorted", ""):
                        setup_time[lib] = statistics.median(entry["seconds"])
                elif key == "tarnis":
                    list_failed = f"add_edges_from on this graph: {entry['reason']}"
                elif key == "tarnis-sorted":
                    tarnis_blocked = f"building with tarnis: {entry['reason']}"
                self.trace(recipe, entry, lib, variant, m)
            res["footprint"] = {}
            for lib in LIBS:
                if lib == "tarnis" and list_failed:
                    res["footprint"][lib] = {"status": "skipped", "reason": list_failed}
                    continue
                log(f"{recipe.key}: own memory of {lib}'s graph")
                r = self.job("footprint", a.timeout + 3 * setup_time.get(lib, 0.0), graph=recipe.key, lib=lib)
                log(f"  -> {short(r)}")
                res["footprint"][lib] = r

        if "pagerank" in jobs:
            res["pagerank"] = {}
            for lib in ["networkx", "tarnis", "igraph", "graph-tool"]:
                if lib == "tarnis" and tarnis_blocked:
                    res["pagerank"][lib] = {"status": "skipped", "reason": tarnis_blocked}
                    continue
                log(f"{recipe.key}: pagerank {lib}")
                limit = a.timeout + 1.5 * setup_time.get(lib, 0.0)
                r = self.job("pagerank", limit, graph=recipe.key, lib=lib)
                log(f"  -> {short(r)}")
                if r["status"] == "ok":
                    r["first_times"] = [r["first_s"]]
                    while m <= FIRST_CALL_MAX_EDGES and len(r["first_times"]) < a.runs:
                        log(f"{recipe.key}: pagerank {lib}, first call only, run {len(r['first_times']) + 1}")
                        f = self.job("pagerank", limit, graph=recipe.key, lib=lib, first_only=True)
                        log(f"  -> {short(f)}")
                        if f["status"] != "ok":
                            break
                        r["first_times"].append(f["first_s"])
                res["pagerank"][lib] = r
            log(f"{recipe.key}: converged reference scores")
            r = self.job("reference", a.timeout, graph=recipe.key)
            log(f"  -> {short(r)}")
            res["pagerank_diff"] = self.diffs(recipe)

        if "graphml" in jobs and recipe.weighted and not (a.quick and recipe.source != "pgp"):
            res["graphml"] = {}
            for lib in GRAPHML_LIBS:
                why = None
                if lib == "tarnis" and not caps.get("tarnis_graphml"):
                    res["graphml"][lib] = {"status": "n/a", "reason": "save_to_file/load_from_file not in this build"}
                    continue
                if lib == "tarnis-etree" and not caps.get("tarnis_etree"):
                    res["graphml"][lib] = {"status": "n/a", "reason": "tests/graphml_reference.py not in this checkout"}
                    continue
                seen = self.graphml_peak.get(lib)
                if seen and seen[0] * m > GRAPHML_MEMORY_SHARE * total_memory():
                    why = (f"{seen[0] * m / 2**30:.0f} GB projected from the {seen[0]:.0f} B/edge peak "
                           f"on {seen[1]}, more than {GRAPHML_MEMORY_SHARE:.0%} of the RAM")
                elif lib.startswith("tarnis") and tarnis_blocked:
                    why = tarnis_blocked
                if why:
                    res["graphml"][lib] = {"status": "skipped", "reason": why}
                    continue
                build_lib = "tarnis" if lib == "tarnis-etree" else lib
                res["graphml"][lib] = r = self.graphml(recipe, lib, m, setup_time.get(build_lib, 0.0))
                peaks = [r["save"][f]["peak_bytes"] for f in ("plain", "gz") if r.get("status") == "ok"]
                peaks += [x["peak_bytes"] for x in r.get("load", {}).values() if x and x.get("status") == "ok"]
                if peaks:
                    self.graphml_peak[lib] = (max(peaks) / m, recipe.key)
        self.clean_scratch(recipe)
        return res

    def build(self, recipe, lib, variant) -> dict:
        a = self.args
        times, objects, inserts, rss, peaks = [], [], [], [], []
        while len(times) < a.runs:
            log(f"{recipe.key}: build {lib} {variant} run {len(times) + 1}")
            r = self.job("build", a.timeout, graph=recipe.key, lib=lib, variant=variant)
            log(f"  -> {short(r)}")
            if r["status"] != "ok":
                if times:  # keep the runs that finished
                    break
                return r
            times.append(r["seconds"])
            objects.append(r["objects_s"])
            inserts.append(r["insert_s"])
            rss.append(r["rss_bytes"])
            peaks.append(r["peak_bytes"])
            if sum(times) > a.budget:
                break
        return {"status": "ok", "seconds": times, "objects_s": objects, "insert_s": inserts,
                "rss_bytes": rss, "peak_bytes": peaks}

    def trace(self, recipe, entry, lib, variant, m) -> None:
        a = self.args
        # tarnis's Python objects are the same whatever the insertion order, so its traced run uses
        # the pre-sorted build, which does not take minutes on hub-heavy graphs.
        wanted = "sorted" if lib == "tarnis" else ""
        if not a.trace or entry["status"] != "ok" or not recipe.weighted or variant != wanted:
            return
        if a.quick and recipe.source != "pgp":
            return
        if m > a.trace_max_edges:
            return
        log(f"{recipe.key}: build {lib} {variant} under tracemalloc")
        # tracemalloc slows allocation-heavy code several times over.
        r = self.job("build", a.timeout + 6 * statistics.median(entry["seconds"]), graph=recipe.key, lib=lib,
                     variant=variant, tracemalloc=True)
        log(f"  -> {short(r)}")
        if r["status"] == "ok":
            entry["traced_bytes"] = r["traced_bytes"]
            entry["traced_peak_bytes"] = r["traced_peak_bytes"]

    def diffs(self, recipe) -> dict:
        """Largest absolute score difference of each library to networkx and to the converged
        scores, plus each result's sum."""
        import numpy as np
        out: dict = {}
        for kind in ("plain", "pers"):
            refs = {}
            for ref in ("networkx", "reference"):
                p = os.path.join(self.scratch, f"{recipe.key}-{ref}-{kind}.npy")
                if os.path.exists(p):
                    refs[ref] = np.load(p)
            for lib in LIBS:
                p = os.path.join(self.scratch, f"{recipe.key}-{lib}-{kind}.npy")
                if not os.path.exists(p):
                    continue
                v = np.load(p)
                for ref, r in refs.items():
                    out[f"{lib}/{kind}/{ref}"] = float(np.max(np.abs(v - r)))
                out[f"{lib}/{kind}/sum"] = float(np.sum(v))
        return out

    def graphml(self, recipe, lib, m: int, build_s: float) -> dict:
        a = self.args
        log(f"{recipe.key}: GraphML save {lib}")
        # The save job builds the graph first; its own time limit comes on top of that.
        s = self.job("save", 2 * a.timeout + 1.5 * build_s, graph=recipe.key, lib=lib)
        log(f"  -> {short(s)}")
        out: dict = {"status": s["status"], "save": s}
        if s["status"] != "ok":
            return out
        out["load"] = {}
        for fmt in ("plain", "gz"):
            times, peaks, rss = [], [], []
            failed = None
            while len(times) < a.runs:
                log(f"{recipe.key}: GraphML load {lib} {fmt} run {len(times) + 1}")
                r = self.job("load", a.timeout, graph=recipe.key, lib=lib, format=fmt, path=s[fmt]["path"])
                log(f"  -> {short(r)}")
                if r["status"] != "ok":
                    failed = r
                    break
                if r["edges"] != m:
                    failed = {"status": "error", "reason": f"loaded {r['edges']} edges"}
                    break
                times.append(r["seconds"])
                peaks.append(r["peak_bytes"])
                rss.append(r["rss_bytes"])
                if sum(times) > a.budget:
                    break
            if times:
                out["load"][fmt] = {"status": "ok", "times": times, "peak_bytes": max(peaks), "rss_bytes": max(rss)}
            else:
                out["load"][fmt] = failed
        for fmt in ("plain", "gz"):
            p = s[fmt]["path"]
            if os.path.exists(p):
                os.remove(p)
        return out

    def clean_scratch(self, recipe) -> None:
        for f in os.listdir(self.scratch):
            if f.startswith(recipe.key + "-"):
                os.remove(os.path.join(self.scratch, f))


def short(r: dict) -> str:
    if r["status"] != "ok":
        return f"{r['status']}: {r.get('reason', '')}"
    bits = [f"wall {r['wall']:.1f}s"]
    for key in ("seconds", "first_s"):
        if key in r:
            bits.append(f"{key.removesuffix('_s')} {r[key]:.3f}s")
    if "own_bytes" in r:
        bits.append(f"own {r['own_bytes'] / 2**20:.0f} MB")
    for kind in ("plain", "pers", "gz"):
        if isinstance(r.get(kind), dict) and "times" in r[kind]:
            bits.append(f"{kind} {min(r[kind]['times']):.3f}s")
    return ", ".join(bits)


def total_memory() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 8 << 30


def machine(versions: dict) -> dict:
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "ram_bytes": total_memory(),
            "os": f"{platform.system()} {platform.release()}", **versions}


def main() -> int:
    ap = argparse.ArgumentParser(description="tarnis vs networkx, igraph and graph-tool")
    ap.add_argument("--quick", action="store_true", help="the real graph and mid only, one run each, fewer jobs")
    ap.add_argument("--graphs", help="comma-separated: " + ",".join(graphs.GRAPHS))
    ap.add_argument("--jobs", default="build,pagerank,graphml,cluster,compact,frames,many",
                    help="which job groups to run (cluster: bench/dask_bench.py on the 10M-edge graph, or mid "
                         "with --quick, into its own section; compact: bench/compact_bench.py, the edge list "
                         "to converged scores against pandas + graph-tool and networkx, printed; frames: "
                         "bench/frames_bench.py, DataFrames and Parquet at 10M edges, 1M with --quick, printed; "
                         "many: bench/many_bench.py, 16 and 256 personalised rankings in one call against one "
                         "ranking, graph-tool's loop and networkx, on mid (and big without --quick), printed)")
    ap.add_argument("--runs", type=int, help="runs per measurement (default 3, quick 1)")
    ap.add_argument("--timeout", type=float, default=float(os.environ.get("TARNIS_BENCH_TIMEOUT", 600)),
                    help="seconds one job may take before it is recorded as a timeout (default 600)")
    ap.add_argument("--budget", type=float, default=120.0,
                    help="stop repeating a measurement once its runs add up to this many seconds")
    ap.add_argument("--no-trace", dest="trace", action="store_false", help="skip the tracemalloc builds")
    ap.add_argument("--trace-max-edges", type=int, default=2_000_000)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "docs", "benchmarks.md"))
    ap.add_argument("--no-write", action="store_true", help="print the tables only")
    ap.add_argument("--from-json", metavar="RAW", help="render the tables again from a raw results file")
    ap.add_argument("--section", help="name of the marked section to write (default: quick or full)")
    a = ap.parse_args()
    if a.runs is None:
        a.runs = 1 if a.quick else 3
    if a.graphs is None:
        a.graphs = "pgp,pgp-unweighted,mid" if a.quick else "pgp,pgp-unweighted,mid,big"
    keys = a.graphs.split(",")
    for k in keys:
        if k not in graphs.GRAPHS:
            ap.error(f"unknown graph {k!r} (choose from {', '.join(graphs.GRAPHS)})")

    if a.from_json:
        with open(a.from_json) as f:
            raw = json.load(f)
        saved = argparse.Namespace(**raw["args"])
        doc = report.render(raw["results"], raw["machine"], raw["args"], raw.get("command", "?"),
                            raw.get("elapsed", 0.0), raw.get("finished"), raw.get("pending", []))
        print(doc)
        if not a.no_write:
            report.write(a.out, a.section or ("quick" if saved.quick else "full"), doc)
        return 0

    jobs = set(a.jobs.split(","))
    cluster_status = 0
    if "cluster" in jobs:
        # The cluster route writes its own section; it runs apart from the peers' jobs.
        log("cluster route (bench/dask_bench.py)")
        cmd = [PY, os.path.join(HERE, "dask_bench.py"), "--graph", "mid" if a.quick else "big", "--out", a.out,
               "--command", "scripts/dev bench" + (" --quick" if a.quick else "") + f" --jobs {a.jobs}"]
        cluster_status = subprocess.call(cmd + (["--no-write"] if a.no_write else []))
        if jobs == {"cluster"}:
            return cluster_status

    if "compact" in jobs:
        log("compact graph (bench/compact_bench.py)")
        cmd = [PY, os.path.join(HERE, "compact_bench.py"), "--graph", "mid" if a.quick else "big",
               "--nx-graph", "pgp" if a.quick else "mid", "--graphml-graph", "mid" if a.quick else "mid,big",
               "--graphml-runs", "1" if a.quick else "3"]
        compact_status = subprocess.call(cmd)
        cluster_status = cluster_status or compact_status
        if jobs <= {"cluster", "compact"}:
            return cluster_status

    if "frames" in jobs:
        log("data frames and Parquet (bench/frames_bench.py)")
        cmd = [PY, os.path.join(HERE, "frames_bench.py"), "--edges", "1000000" if a.quick else "10000000"]
        cluster_status = subprocess.call(cmd) or cluster_status
        if jobs <= {"cluster", "compact", "frames"}:
            return cluster_status

    if "many" in jobs:
        log("many personalised rankings (bench/many_bench.py)")
        cmd = [PY, os.path.join(HERE, "many_bench.py"), "--graphs", "mid" if a.quick else "mid,big",
               "--runs", "1" if a.quick else "3"]
        cluster_status = subprocess.call(cmd) or cluster_status
        if jobs <= {"cluster", "compact", "frames", "many"}:
            return cluster_status

    started = time.time()
    runner = Runner(a)
    log("versions")
    versions = runner.job("versions", 300)
    if versions["status"] != "ok":
        log(f"cannot even import the libraries: {versions['reason']}")
        return 1
    caps = {k: versions.pop(k, False) for k in ("tarnis_graphml", "tarnis_etree")}
    for k in ("status", "wall"):
        versions.pop(k, None)
    command = "scripts/dev bench" + (" --quick" if a.quick else "")
    extra = [x for x in sys.argv[1:] if x != "--quick"]
    if extra:
        command = "python3.14 bench/run.py " + " ".join(shlex.quote(x) for x in sys.argv[1:])
    section = a.section or ("quick" if a.quick else "full")
    # A trial run (--no-write) keeps its raw numbers apart, so it cannot replace the ones the
    # published tables were rendered from.
    raw = os.path.join(graphs.cache_dir(), f"results-{section}{'-unpublished' if a.no_write else ''}.json")
    results = []

    def publish(final: bool) -> str:
        # Written after every graph, so a run that is stopped keeps what it finished.
        elapsed, finished = time.time() - started, time.time()
        pending = [] if final else keys[len(results):]
        doc = report.render(results, machine(versions), vars(a), command, elapsed, finished, pending)
        if not a.no_write:
            report.write(a.out, section, doc)
        with open(raw, "w") as f:
            json.dump({"machine": machine(versions), "args": vars(a), "results": results, "command": command,
                       "elapsed": elapsed, "finished": finished, "pending": pending}, f, indent=1)
        return doc

    for k in keys:
        recipe = graphs.GRAPHS[k]
        results.append(runner.graph(recipe, caps))
        if k != keys[-1]:
            publish(False)
    doc = publish(True)
    print(doc)
    try:
        if os.path.exists(runner.result_file):
            os.remove(runner.result_file)
        os.rmdir(runner.scratch)
    except OSError:
        pass
    log(f"wrote {a.out if not a.no_write else 'nothing'}; raw results in {raw}; "
        f"{(time.time() - started) / 60:.1f} min in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
