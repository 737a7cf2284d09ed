"""Markdown tables from bench/run.py's results, and their place in docs/benchmarks.md."""

from __future__ import annotations

import os
import statistics
import time

LIBS = ["tarnis", "networkx", "igraph", "graph-tool"]
PEERS = LIBS[1:]
# The GraphML table also has tarnis through the old element-tree route; results from before that
# column existed lack it and render without it.
ETREE = "tarnis-etree"
GRAPHML_HEADS = {ETREE: "tarnis (etree)"}
BUILD_LABELS = {
    "tarnis": "tarnis: DiEdge list + `add_edges_from`",
    "tarnis-paused": "tarnis, as above with the cycle collector paused",
    "tarnis-single": "tarnis: `add_edge(DiEdge)` per edge",
    "tarnis-sorted": "tarnis, pre-sorted: `add_nodes_from` + `add_edges_from`",
    "networkx": "networkx: `add_weighted_edges_from`",
    "igraph": "igraph: `Graph.TupleList(directed, weights)`",
    "graph-tool": "graph-tool: `add_edge_list(hashed, eprops)`",
}
PR_LABELS = {
    "tarnis": "tarnis `run_pagerank`",
    "networkx": "networkx `pagerank` (scipy)",
    "igraph": "igraph `personalized_pagerank` (prpack)",
    "graph-tool": "graph-tool `pagerank`, 1 thread",
}


class Notes:
    """Footnotes for cells that hold no number."""

    def __init__(self) -> None:
        self.items: list[str] = []

    def mark(self, entry: dict) -> str:
        status = entry.get("status", "error")
        reason = entry.get("reason", "")
        text = reason if reason.startswith(status) else f"{status}: {reason}" if reason else status
        if text not in self.items:
            self.items.append(text)
        n = self.items.index(text) + 1
        label = {"timeout": "timeout", "skipped": "skipped", "n/a": "n/a"}.get(status, "error")
        return f"{label} [{n}]"

    def render(self) -> list[str]:
        return [f"[{i}] {t}  " for i, t in enumerate(self.items, 1)] + ([""] if self.items else [])


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def secs(x) -> str:
    if x is None:
        return "—"
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    if x >= 0.1:
        return f"{x:.2f}"
    return f"{x:.3f}"


def ratio(a, b) -> str:
    if a is None or b is None or b == 0:
        return "—"
    r = a / b
    return f"{r:.2f}" if r < 10 else f"{r:.1f}" if r < 100 else f"{r:.0f}"


def per_edge(x, m) -> str:
    return "—" if x is None else f"{x / m:.0f}"


def mb(x) -> str:
    return "—" if x is None else f"{x / 2**20:.0f}" if x >= 2**20 else f"{x / 2**20:.1f}"


def table(head: list[str], rows: list[list[str]], align: str = "") -> list[str]:
    align = align or "l" + "r" * (len(head) - 1)
    sep = ["---:" if c == "r" else "---" for c in align]
    return ["| " + " | ".join(head) + " |", "| " + " | ".join(sep) + " |"] + \
        ["| " + " | ".join(r) + " |" for r in rows] + [""]


def render_graph(res: dict, args: dict) -> list[str]:
    out: list[str] = []
    if "info" not in res:
        return [f"### {res['title']}", "", f"Could not prepare this graph: {res.get('error')}", ""]
    info = res["info"]
    n, m = info["n"], info["m"]
    out += [f"### {res['title']}: {n:,} nodes, {m:,} edges", "",
            f"Largest out-degree {info['max_out']:,}, largest in-degree {info['max_in']:,}, "
            f"{info['dangling']:,} nodes without out-edges.", ""]
    notes = Notes()

    if "build" in res:
        b = res["build"]

        def ok_time(key):
            e = b.get(key, {})
            return med(e["seconds"]) if e.get("status") == "ok" else None

        base, base_sorted = ok_time("tarnis"), ok_time("tarnis-sorted")
        own = res.get("footprint", {})

        def own_cell(key):
            e = own.get(key)
            if e is None:
                return "—"
            return per_edge(e["own_bytes"], m) if e.get("status") == "ok" else notes.mark(e)

        rows = []
        for key, e in b.items():
            label = BUILD_LABELS[key]
            if e["status"] != "ok":
                rows.append([label, notes.mark(e)] + ["—"] * 6 + ([own_cell(key)] if own else []))
                continue
            t = med(e["seconds"])
            cell = secs(t)
            if med(e["objects_s"]) is not None:
                cell += f" ({secs(med(e['objects_s']))} + {secs(med(e['insert_s']))})"
            traced = "—"
            if "traced_bytes" in e:
                traced = f"{per_edge(e['traced_bytes'], m)} / {per_edge(e['traced_peak_bytes'], m)}"
            is_peer = not key.startswith("tarnis")
            rows.append([label, cell,
                         "1.00" if key == "tarnis" else ratio(base, t) if is_peer else "—",
                         ratio(base_sorted, t) if is_peer else "—",
                         per_edge(med(e["rss_bytes"]), m), per_edge(med(e["peak_bytes"]), m), traced,
                         str(len(e["seconds"]))] + ([own_cell(key)] if own else []))
        out += ["Building from a list of (src, dst, weight) tuples:", ""]
        out += table(["method", "time s", "tarnis ÷ this", "pre-sorted tarnis ÷ this", "RSS B/edge",
                      "peak RSS B/edge", "traced B/edge kept / peak", "runs"] + (["own B/edge"] if own else []), rows)
        if own:
            out += ["\"RSS B/edge\" is what the process holds once the build's temporaries are freed, so it "
                    "includes the room their freed objects leave among the graph's, which the allocators keep. "
                    "\"own B/edge\" is the graph alone: built in a process of its own from a stream of tuples "
                    "(no list of the caller's, nothing freed between the graph's objects but what the next ones "
                    "take again), read after the C heap's free pages went back to the system; node names are "
                    "not counted (made before). One run per library; tarnis's row is its DiEdge stream into "
                    "`add_edges_from`.", ""]
        out += ["tarnis's times are object creation (DiEdge, DiNode) + insertion. \"tarnis ÷ this\": "
                "tarnis's `add_edges_from` time over the row's (above 1: tarnis is slower). The pre-sorted "
                "build adds the nodes first and then the edges by descending (src, dst) number, the order "
                "that costs least when each edge is placed on its own (`add_edge`); `add_edges_from` sorts "
                "a large batch itself, so the order matters little to it. The other jobs build tarnis's "
                "graph the pre-sorted way. \"cycle collector paused\": the same build between "
                "`gc.disable()` and `gc.enable()`; the difference is the interpreter's collector passing over "
                "the two tracked objects per edge (a DiEdge and its attribute dict) that the caller makes.", ""]

    if "pagerank" in res:
        pr = res["pagerank"]
        d = res.get("pagerank_diff", {})
        base = {k: _pr_time(pr.get("tarnis"), k) for k in ("plain", "pers")}
        base_first = _first_time(pr.get("tarnis"))
        has_first = base_first is not None
        rows = []
        for lib in LIBS:
            e = pr.get(lib)
            if e is None:
                continue
            if e["status"] != "ok":
                rows.append([PR_LABELS[lib], notes.mark(e)] + ["—"] * (11 if has_first else 9))
                continue
            row = [PR_LABELS[lib]]
            if has_first:
                t = _first_time(e)
                row += [f"{secs(t)} ({len(e.get('first_times', []))})", "1.00" if lib == "tarnis" else ratio(base_first, t)]
            for kind in ("plain", "pers"):
                t = _pr_time(e, kind)
                row += [secs(t), "1.00" if lib == "tarnis" else ratio(base[kind], t),
                        _iters(e.get(kind, {})), _diff(d.get(f"{lib}/{kind}/networkx"), lib),
                        _err(d.get(f"{lib}/{kind}/reference"))]
            row.append(str(len(e["plain"]["times"])))
            rows.append(row)
        weights = "weighted" if res["weighted"] else "unweighted (tarnis: weight 1.0; peers: no weights)"
        out += [f"PageRank, {weights}, alpha 0.85, tol 1e-6 (stop once the summed change < N·tol); "
                f"\"personalised\": restart on 1% of the nodes:", ""]
        first_head = ["first call s (runs)", "tarnis ÷ this"] if has_first else []
        out += table(["library", *first_head, "later calls s" if has_first else "time s", "tarnis ÷ this",
                      "iterations", "max abs diff to networkx", "max abs error", "personalised s", "tarnis ÷ this",
                      "iterations", "max abs diff", "max abs error", "runs"], rows)
        if has_first:
            out += ["\"first call\": the first `run_pagerank` (or peer's call) in a fresh process, right after "
                    "the graph is built, median over processes; it pays for what later calls find ready "
                    "(memory a library keeps between calls, pages the system has yet to map). \"later calls\" "
                    "and \"personalised\": medians of the calls after it in one process.", ""]
        out += [f"\"max abs error\" is against scores iterated until the summed change is below 1e-13. "
                f"The N·tol rule lets the last round still move the scores by up to {n * 1e-6:.2g} in sum "
                "(looser the larger the graph), so libraries that stop a round apart, or order their "
                "updates differently, differ by about as much as they miss the converged scores.", ""]
        t = pr.get("tarnis", {})
        if t.get("status") == "ok" and "per_iter_s" in t:
            it = t["per_iter_s"]
            out += [f"tarnis per iteration: {it * 1e3:.2f} ms, {it / m * 1e9:.2f} ns per edge; fixed cost per call "
                    f"(weight matrix, input and result dicts): {t['setup_s'] * 1e3:.0f} ms.", ""]

    if "graphml" in res:
        out += render_graphml(res["graphml"], notes)

    out += notes.render()
    return out


def _pr_time(e, kind):
    if not e or e.get("status") != "ok" or kind not in e:
        return None
    return med(e[kind]["times"])


def _first_time(e):
    if not e or e.get("status") != "ok" or not e.get("first_times"):
        return None
    return med(e["first_times"])


def _iters(k: dict) -> str:
    it = k.get("iterations")
    if it is None:
        return "—"
    if isinstance(it, dict):
        return str(it["count"]) + ("" if it["confirmed"] else "?")
    return str(it)


def _diff(x, lib) -> str:
    if lib == "networkx":
        return "(reference)"
    return _err(x)


def _err(x) -> str:
    return "—" if x is None else "0" if x == 0 else f"{x:.1e}"


def render_graphml(g: dict, notes: Notes) -> list[str]:
    cols = ["tarnis", *([ETREE] if ETREE in g else []), *PEERS]
    others = cols[1:]
    cell: dict[str, dict[str, tuple]] = {lib: {} for lib in cols}
    for lib in cols:
        e = g.get(lib, {"status": "skipped", "reason": "not run"})
        if e.get("status") != "ok":
            mark = notes.mark(e.get("save", e) if e.get("status") in ("timeout", "error") else e)
            for op in OPS:
                cell[lib][op] = (None, mark)
            continue
        s, ld = e["save"], e["load"]
        for fmt in ("plain", "gz"):
            suffix = "" if fmt == "plain" else " .gz"
            cell[lib]["save" + suffix] = (med(s[fmt]["times"]), None)
            cell[lib]["save" + suffix + " peak"] = (s[fmt]["peak_bytes"], None)
            cell[lib]["file" + suffix] = (s[fmt]["file_bytes"], None)
            le = ld.get(fmt)
            if le and le.get("status") == "ok":
                cell[lib]["load" + suffix] = (med(le["times"]), None)
                cell[lib]["load" + suffix + " peak"] = (le["peak_bytes"], None)
            else:
                m = notes.mark(le or {"status": "error"})
                cell[lib]["load" + suffix] = (None, m)
                cell[lib]["load" + suffix + " peak"] = (None, m)
    rows = []
    for op in OPS:
        is_time = not (op.endswith("peak") or op.startswith("file"))
        label = OP_LABELS[op]
        row = [label]
        for lib in cols:
            v, mark = cell[lib].get(op, (None, "—"))
            row.append(mark if v is None else (secs(v) if is_time else mb(v)))
        t = cell["tarnis"].get(op, (None, None))[0]
        for lib in others:
            p = cell[lib].get(op, (None, None))[0]
            # A streaming writer's peak is near zero; a ratio to it says nothing.
            if op.endswith("peak") and p is not None and p < 2**20:
                row.append("—")
            else:
                row.append(ratio(t, p))
        rows.append(row)
    out = ["GraphML, each library writing and reading its own files (time s, memory MB):", ""] + \
        table(["", *(GRAPHML_HEADS.get(lib, lib) for lib in cols),
               *(f"tarnis ÷ {'etree route' if lib == ETREE else lib}" for lib in others)], rows)
    if ETREE in cols:
        out += ["\"tarnis (etree)\": the same graph through the standard-library route that the native "
                "writer and reader replaced and are tested against (ElementTree, a minidom reparse and "
                "pretty-print, gzip level 9; ElementTree parse and one `add_node`/`add_edge` per element).", ""]
    return out


OPS = ["save", "save peak", "save .gz", "save .gz peak", "load", "load peak", "load .gz", "load .gz peak",
       "file", "file .gz"]
OP_LABELS = {
    "save": "save, s", "save peak": "save, peak RSS MB", "save .gz": "save gzip, s",
    "save .gz peak": "save gzip, peak RSS MB", "load": "load, s", "load peak": "load, peak RSS MB",
    "load .gz": "load gzip, s", "load .gz peak": "load gzip, peak RSS MB",
    "file": "file size MB", "file .gz": "gzip file size MB",
}


# The targets the benchmark is held to: (graph, what, value from a graph's results, target).
# Ratios are tarnis's time over the peer's; below the target is met.
def _graphml_load(res, lib):
    e = res.get("graphml", {}).get(lib, {})
    ld = e.get("load", {}).get("plain", {}) if e.get("status") == "ok" else {}
    return med(ld["times"]) if ld.get("status") == "ok" else None


def _over(a, b):
    return None if a is None or b is None or b == 0 else a / b


def _build_time(res, key):
    e = res.get("build", {}).get(key, {})
    return med(e["seconds"]) if e.get("status") == "ok" else None


def _own_bytes(res):
    e = res.get("footprint", {}).get("tarnis", {})
    m = res.get("info", {}).get("m")
    return e["own_bytes"] / m if e.get("status") == "ok" and m else None


# The last field says what bounds the figure, shown when the goal is missed.
GOALS = [
    ("mid", "`run_pagerank`, first call in a process ÷ graph-tool's (one thread)",
     lambda r: _over(_first_time(r.get("pagerank", {}).get("tarnis")),
                     _first_time(r.get("pagerank", {}).get("graph-tool"))), 0.8, "×",
     "the fresh pages mapped for the arrays that later calls reuse"),
    ("big", "`run_pagerank`, later calls ÷ graph-tool's (one thread)",
     lambda r: _over(_pr_time(r.get("pagerank", {}).get("tarnis"), "plain"),
                     _pr_time(r.get("pagerank", {}).get("graph-tool"), "plain")), 0.6, "×",
     "the gathering of every node's in-edges from the store's records (memory bandwidth) and "
     "one result-dict store per node"),
    ("mid", "build: DiEdge list + `add_edges_from` ÷ igraph's `TupleList`",
     lambda r: _over(_build_time(r, "tarnis"), _build_time(r, "igraph")), 1.5, "×",
     "the cycle collector's passes over the caller's DiEdge objects and attribute dicts (see the "
     "collector-paused row) and two dictionary entries per edge"),
    ("mid", "GraphML load ÷ igraph's", lambda r: _over(_graphml_load(r, "tarnis"), _graphml_load(r, "igraph")), 0.75, "×",
     "building the graph's Python objects"),
    ("big", "GraphML load ÷ igraph's", lambda r: _over(_graphml_load(r, "tarnis"), _graphml_load(r, "igraph")), 0.6, "×",
     "building the graph's Python objects"),
    ("mid", "the graph's own memory, bytes per edge", _own_bytes, 420, " B",
     "the caller's attribute dict and float (about 210 B) and the edge key with its two "
     "dictionary entries (about 155 B)"),
]


def render_goals(results: list[dict]) -> list[str]:
    by_key = {res.get("key"): res for res in results}
    rows = []
    for key, what, value_of, target, unit, bound in GOALS:
        res = by_key.get(key)
        v = value_of(res) if res and "info" in res else None
        if v is None:
            continue
        shown = f"{v:.2f}×" if unit == "×" else f"{v:.0f} B"
        goal = f"≤ {target}×" if unit == "×" else f"≤ {target} B"
        verdict = "met" if v <= target else f"missed by {v / target - 1:.0%}; bound by {bound}"
        rows.append([f"{key}: {what}", shown, goal, verdict])
    if not rows:
        return []
    return ["Goals (tarnis's time over the peer's, or bytes):", ""] + table(["", "measured", "goal", ""], rows, "lrrl")


def render(results: list[dict], machine: dict, args: dict, command: str, elapsed: float,
           finished: float | None = None, pending: list[str] | None = None) -> str:
    section = args.get("section") or ("quick" if args.get("quick") else "full")
    mode = {"quick": "Quick run", "full": "Full run"}.get(section, f"Run \"{section}\"")
    lines = [f"## {mode}", "",
             f"`{command}`, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(finished))}, "
             f"{elapsed / 60:.1f} min; medians of up to {args['runs']} run(s) "
             f"(fewer once the runs added up to {args['budget']:.0f} s), jobs limited to {args['timeout']:.0f} s.", ""]
    lines += table(["machine", ""], [
        ["CPU", f"{machine['cpu']}, {machine['cores']} cores"],
        ["RAM", f"{machine['ram_bytes'] / 2**30:.1f} GiB"],
        ["OS", machine["os"]],
        ["Python", machine.get("python", "?")],
        ["libraries", ", ".join(f"{k} {machine.get(k, '?')}" for k in
                                ("tarnis", "numpy", "scipy", "networkx", "igraph", "graph-tool"))],
    ], "ll")
    if pending:
        lines += [f"Still to run when this was written: {', '.join(pending)}.", ""]
    lines += render_goals(results)
    for res in results:
        lines += render_graph(res, args)
    return "\n".join(lines).rstrip() + "\n"


def write(path: str, mode: str, doc: str) -> None:
    """Puts `doc` between this mode's markers in `path`, leaving the rest of the file alone."""
    begin, end = f"<!-- bench:{mode}:begin -->", f"<!-- bench:{mode}:end -->"
    text = open(path).read() if os.path.exists(path) else SKELETON
    if begin not in text:
        text = text.rstrip() + f"\n\n{begin}\n{end}\n"
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(f"{head}{begin}\n{doc}{end}{tail}")


SKELETON = """# Benchmarks

tarnis against networkx, igraph and graph-tool; see bench/README.md for what each job measures.

<!-- bench:full:begin -->
<!-- bench:full:end -->

<!-- bench:quick:begin -->
<!-- bench:quick:end -->
"""
