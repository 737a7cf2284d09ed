"""One benchmark job, run by bench/run.py in a fresh interpreter.

    python3.14 bench/jobs.py JOB --graph KEY --lib LIB [options] --result FILE

The result is a JSON object written to FILE (stdout is left to the libraries, which may print).
Only the library under test is imported, so memory figures do not include the others.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import graphs  # noqa: E402

ALPHA = 0.85
TOL = 1e-6
MAX_ITER = 1000
PERS_FRACTION = 0.01
# How jobs that time something else build their graph: for tarnis the head-insertion order,
# so that a hub's degree never decides whether PageRank or GraphML can be measured at all.
SETUP_BUILD = "sorted"


# ---- process memory ------------------------------------------------------------------------------

def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss() -> int:
    return _status_kb("VmRSS") * 1024


def reset_peak() -> bool:
    """Resets VmHWM to the current RSS, so a later peak belongs to what runs in between."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak() -> int:
    return _status_kb("VmHWM") * 1024


def settle() -> None:
    gc.collect()


def trim() -> None:
    """Hands the C heap's free pages back to the system, so that RSS shows what is in use."""
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


# ---- the libraries -------------------------------------------------------------------------------
# Each adapter builds from the same list of (src name, dst name, weight) tuples, and reports
# scores as an array indexed by node number (names are str(number)).

class Tarnis:
    name = "tarnis"

    def __init__(self) -> None:
        from tarnis import kestrum, pagerank
        self.k, self.pr = kestrum, pagerank

    def version(self) -> str:
        import tarnis
        return tarnis.__version__

    def make_edges(self, edges):
        DiEdge = self.k.DiEdge
        return [DiEdge(s, d, {"weight": w}) for s, d, w in edges]

    def build(self, edges, variant: str = "list", data=None):
        """Returns (graph, seconds making DiEdge objects, seconds inserting)."""
        k = self.k
        if variant == "single":
            t0 = time.perf_counter()
            g = k.DiGraph()
            add = g.add_edge
            for s, d, w in edges:
                add(k.DiEdge(s, d, {"weight": w}))
            return g, None, time.perf_counter() - t0
        if variant == "sorted":
            return self.build_sorted(edges, data)
        if variant == "stream":
            # add_edges_from takes a list: the stream goes in a chunk at a time, and each
            # chunk's DiEdge objects are freed before the next chunk's take their place.
            t0 = time.perf_counter()
            g = k.DiGraph()
            chunk: list = []
            for s, d, w in edges:
                chunk.append(k.DiEdge(s, d, {"weight": w}))
                if len(chunk) == 1 << 16:
                    g.add_edges_from(chunk)
                    chunk.clear()
            g.add_edges_from(chunk)
            return g, None, time.perf_counter() - t0
        paused = variant == "list-paused"
        if paused:
            gc.disable()
        t0 = time.perf_counter()
        des = self.make_edges(edges)
        t1 = time.perf_counter()
        g = k.DiGraph()
        g.add_edges_from(des)
        t2 = time.perf_counter()
        if paused:
            gc.enable()
        del des
        return g, t1 - t0, t2 - t1

    def build_sorted(self, edges, data):
        """Nodes first, in number order, then the edges by descending (src, dst) number. The
        store keeps each edge list sorted by slot, so in this order every insertion lands at a
        head and costs nothing extra however large the hub (a store that finds the place by
        walking from the head is quadratic in a hub's degree otherwise). The order is prepared
        before timing."""
        order = np.lexsort((-data.dst, -data.src)).tolist()
        edges = [edges[i] for i in order]
        del order
        node_names = graphs.names(data.n)
        k = self.k
        t0 = time.perf_counter()
        nodes = [k.DiNode(name) for name in node_names]
        des = self.make_edges(edges)
        t1 = time.perf_counter()
        g = k.DiGraph()
        g.add_nodes_from(nodes)
        g.add_edges_from(des)
        t2 = time.perf_counter()
        del des, nodes
        return g, t1 - t0, t2 - t1

    def node_count(self, g) -> int:
        return len(g.get_node_list())

    def edge_count(self, g) -> int:
        return len(g.get_edge_list())

    def pagerank(self, g, weighted: bool, pers=None, max_iter=MAX_ITER, tol=TOL):
        # tarnis always weighs edges; the unweighted graph carries weight 1.0 on every edge.
        return self.pr.run_pagerank(g, personalization=pers, alpha=ALPHA, max_iter=max_iter, tol=tol)

    def pers_arg(self, g, chosen: list[str]):
        return {name: 1.0 for name in chosen}

    def scores(self, g, result, n: int) -> np.ndarray:
        out = np.full(n, np.nan)
        out[np.fromiter(map(int, result.keys()), np.int64, len(result))] = np.fromiter(result.values(), float, len(result))
        return out

    def can_graphml(self) -> str | None:
        if not hasattr(self.k, "save_to_file") or not hasattr(self.k, "load_from_file"):
            return "save_to_file/load_from_file not in this build"
        return None

    ext = {"plain": ".graphml", "gz": ".graphmlz"}

    def save(self, g, path: str, fmt: str) -> None:
        self.k.save_to_file(g, path, enable_zip=(fmt == "gz"))

    def load(self, path: str, fmt: str):
        return self.k.load_from_file(path)


class NetworkX:
    name = "networkx"

    def __init__(self) -> None:
        import networkx
        self.nx = networkx

    def version(self) -> str:
        return self.nx.__version__

    def build(self, edges, variant: str = "", data=None):
        t0 = time.perf_counter()
        g = self.nx.DiGraph()
        g.add_weighted_edges_from(edges)
        return g, None, time.perf_counter() - t0

    def node_count(self, g) -> int:
        return g.number_of_nodes()

    def edge_count(self, g) -> int:
        return g.number_of_edges()

    def pagerank(self, g, weighted: bool, pers=None, max_iter=MAX_ITER, tol=TOL):
        # networkx's stopping rule is tarnis's: summed |change| < N * tol.
        return self.nx.pagerank(g, alpha=ALPHA, personalization=pers, max_iter=max_iter, tol=tol,
                                weight="weight" if weighted else None)

    def pers_arg(self, g, chosen: list[str]):
        return {name: 1.0 for name in chosen}

    def scores(self, g, result, n: int) -> np.ndarray:
        out = np.full(n, np.nan)
        out[np.fromiter(map(int, result.keys()), np.int64, len(result))] = np.fromiter(result.values(), float, len(result))
        return out

    def can_graphml(self) -> str | None:
        return None

    ext = {"plain": ".graphml", "gz": ".graphml.gz"}

    def save(self, g, path: str, fmt: str) -> None:
        self.nx.write_graphml(g, path)  # a .gz name is written through gzip

    def load(self, path: str, fmt: str):
        return self.nx.read_graphml(path)


class IGraph:
    name = "igraph"

    def __init__(self) -> None:
        import igraph
        self.ig = igraph

    def version(self) -> str:
        return self.ig.__version__

    def build(self, edges, variant: str = "", data=None):
        t0 = time.perf_counter()
        g = self.ig.Graph.TupleList(edges, directed=True, weights=True)
        return g, None, time.perf_counter() - t0

    def node_count(self, g) -> int:
        return g.vcount()

    def edge_count(self, g) -> int:
        return g.ecount()

    def pagerank(self, g, weighted: bool, pers=None, max_iter=MAX_ITER, tol=TOL):
        # prpack solves to its own, tighter precision; it takes no tolerance.
        return g.personalized_pagerank(directed=True, damping=ALPHA, reset=pers,
                                       weights="weight" if weighted else None, implementation="prpack")

    def pers_arg(self, g, chosen: list[str]):
        reset = [0.0] * g.vcount()
        index = {name: i for i, name in enumerate(g.vs["name"])}
        for name in chosen:
            reset[index[name]] = 1.0
        return reset

    def scores(self, g, result, n: int) -> np.ndarray:
        out = np.full(n, np.nan)
        out[np.fromiter(map(int, g.vs["name"]), np.int64, g.vcount())] = result
        return out

    def can_graphml(self) -> str | None:
        return None

    ext = {"plain": ".graphml", "gz": ".graphml.gz"}

    def save(self, g, path: str, fmt: str) -> None:
        if fmt == "gz":
            g.write_graphmlz(path)
        else:
            g.write_graphml(path)

    def load(self, path: str, fmt: str):
        return self.ig.Graph.Read_GraphMLz(path) if fmt == "gz" else self.ig.Graph.Read_GraphML(path)


class GraphTool:
    name = "graph-tool"

    def __init__(self) -> None:
        import graph_tool
        import graph_tool.centrality
        import graph_tool.stats  # noqa: F401
        self.gt = graph_tool
        graph_tool.openmp_set_num_threads(1)  # one core, like the others

    def version(self) -> str:
        return self.gt.__version__.split()[0]

    def build(self, edges, variant: str = "", data=None):
        t0 = time.perf_counter()
        g = self.gt.Graph(directed=True)
        w = g.new_edge_property("double")
        names = g.add_edge_list(edges, hashed=True, hash_type="string", eprops=[w])
        g.vertex_properties["name"] = names
        g.edge_properties["weight"] = w
        return g, None, time.perf_counter() - t0

    def node_count(self, g) -> int:
        return g.num_vertices()

    def edge_count(self, g) -> int:
        return g.num_edges()

    def pagerank(self, g, weighted: bool, pers=None, max_iter=MAX_ITER, tol=TOL):
        # graph-tool stops when the summed |change| is below epsilon: N * tol is tarnis's rule.
        return self.gt.centrality.pagerank(
            g, damping=ALPHA, pers=pers, weight=g.ep["weight"] if weighted else None,
            epsilon=g.num_vertices() * tol, max_iter=max_iter, ret_iter=True)

    def pers_arg(self, g, chosen: list[str]):
        p = g.new_vertex_property("double")
        index = {name: i for i, name in enumerate(g.vp["name"])}
        for name in chosen:
            p.a[index[name]] = 1.0 / len(chosen)
        return p

    def scores(self, g, result, n: int) -> np.ndarray:
        rank, _ = result
        out = np.full(n, np.nan)
        out[np.fromiter(map(int, g.vp["name"]), np.int64, g.num_vertices())] = rank.a
        return out

    def can_graphml(self) -> str | None:
        return None

    ext = {"plain": ".graphml", "gz": ".graphml.gz"}

    def save(self, g, path: str, fmt: str) -> None:
        g.save(path)

    def load(self, path: str, fmt: str):
        return self.gt.load_graph(path)


class TarnisEtree(Tarnis):
    """tarnis's graph saved and loaded the way it was before the native writer and reader: the
    standard-library pipeline the test suite keeps as its reference, used from there, so the
    column measures exactly what the native code is checked against."""
    name = "tarnis-etree"
    REFERENCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "tests", "graphml_reference.py")

    def __init__(self) -> None:
        super().__init__()
        import importlib.util
        self.ref = None
        if os.path.exists(self.REFERENCE):
            found = importlib.util.spec_from_file_location("graphml_reference", self.REFERENCE)
            self.ref = importlib.util.module_from_spec(found)
            found.loader.exec_module(self.ref)

    def can_graphml(self) -> str | None:
        return None if self.ref else "tests/graphml_reference.py not in this checkout"

    def save(self, g, path: str, fmt: str) -> None:
        nodes = [(name, g[name].attr) for name in g.get_node_list()]
        edges = [(pair, g[pair].attr) for pair in g.get_edge_list()]
        doc = self.ref.reference_save(nodes, edges)
        del nodes, edges
        # gzip.open's default level (9), as the old route wrote its compressed files.
        with (gzip.open(path, "wb") if fmt == "gz" else open(path, "wb")) as f:
            f.write(doc)

    def load(self, path: str, fmt: str):
        return self.ref.reference_load(path)


LIBS = {"tarnis": Tarnis, "tarnis-etree": TarnisEtree, "networkx": NetworkX, "igraph": IGraph,
        "graph-tool": GraphTool}


# ---- the jobs ------------------------------------------------------------------------------------

def _input(recipe: graphs.GraphRecipe):
    data = graphs.load(recipe)
    node_names = graphs.names(data.n)
    edges = graphs.edge_tuples(data, node_names)
    return data, node_names, edges


def _repeat(fn, runs: int, budget: float) -> list[float]:
    """Times fn() up to `runs` times; stops early once the timed total passes `budget` s."""
    times: list[float] = []
    while len(times) < runs:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if sum(times) > budget:
            break
    return times


def job_prepare(args, recipe) -> dict:
    graphs.ensure(recipe)
    data = graphs.load(recipe)
    return {"n": data.n, "m": data.m, **graphs.degree_summary(data)}


def job_versions(args, recipe) -> dict:
    out = {"python": sys.version.split()[0], "numpy": np.__version__}
    for key, mod in (("scipy", "scipy"), ("networkx", "networkx"), ("igraph", "igraph"),
                     ("graph-tool", "graph_tool"), ("tarnis", "tarnis")):
        try:
            m = __import__(mod)
            out[key] = m.__version__.split()[0]
        except Exception as e:  # a missing peer is reported, not fatal
            out[key] = f"missing ({type(e).__name__})"
    try:
        import tarnis.kestrum as k
        out["tarnis_graphml"] = hasattr(k, "save_to_file")
    except Exception:
        out["tarnis_graphml"] = False
    out["tarnis_etree"] = os.path.exists(TarnisEtree.REFERENCE)
    return out


def job_footprint(args, recipe) -> dict:
    """The built graph's own memory: built from a stream of tuples (graphs.edge_stream), so no
    list or object of the caller's is left among the graph's, and measured once the heap's free
    pages went back to the system. The node names are made before the first reading, so no
    library is charged for them."""
    lib = LIBS[args.lib]()
    data = graphs.load(recipe)
    node_names = graphs.names(data.n)
    settle()
    trim()
    base = rss()
    g, _, _ = lib.build(graphs.edge_stream(data, node_names), "stream", data)
    settle()
    trim()
    out = {"own_bytes": rss() - base, "nodes": lib.node_count(g), "edges": lib.edge_count(g)}
    if out["nodes"] != data.n or out["edges"] != data.m:
        raise RuntimeError(f"built {out['nodes']} nodes / {out['edges']} edges, expected {data.n} / {data.m}")
    return out


def job_build(args, recipe) -> dict:
    lib = LIBS[args.lib]()
    data, node_names, edges = _input(recipe)
    settle()
    tracing = args.tracemalloc
    if tracing:
        import tracemalloc
        tracemalloc.start()
    base = rss()
    have_peak = reset_peak()
    g, t_objects, t_insert = lib.build(edges, args.variant, data)
    high = peak()
    settle()
    after = rss()
    out = {"seconds": (t_objects or 0.0) + t_insert, "objects_s": t_objects, "insert_s": t_insert,
           "rss_bytes": after - base, "peak_bytes": high - base if have_peak else None,
           "nodes": lib.node_count(g), "edges": lib.edge_count(g)}
    if tracing:
        current, traced_peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        out.update(traced_bytes=current, traced_peak_bytes=traced_peak)
    if out["nodes"] != data.n or out["edges"] != data.m:
        raise RuntimeError(f"built {out['nodes']} nodes / {out['edges']} edges, "
                           f"expected {data.n} / {data.m}")
    return out


def _chosen(data, seed: int) -> list[str]:
    rng = np.random.default_rng(seed)
    k = max(1, int(round(data.n * PERS_FRACTION)))
    return [str(i) for i in sorted(rng.choice(data.n, k, replace=False).tolist())]


def _power(data, pers_names: list[str] | None, limit: float) -> tuple[np.ndarray, int]:
    """Plain numpy power iteration of tarnis's model (out-weights normalised, dangling mass
    spread like the personalisation), until the summed |change| is below `limit`."""
    import scipy.sparse as sp
    n = data.n
    outw = np.bincount(data.src, weights=data.weight, minlength=n)
    w = data.weight / outw[data.src]
    m = sp.csr_matrix((w, (data.dst, data.src)), shape=(n, n))
    if pers_names is None:
        p = np.full(n, 1.0 / n)
    else:
        p = np.zeros(n)
        p[[int(x) for x in pers_names]] = 1.0
        p /= p.sum()
    dangling = outw == 0
    x = np.full(n, 1.0 / n)
    for it in range(1, 100 * MAX_ITER + 1):
        new = ALPHA * (m @ x) + (ALPHA * x[dangling].sum()) * p + (1 - ALPHA) * p
        diff = np.abs(new - x).sum()
        x = new
        if diff < limit:
            return x, it
    return x, it


def _replica_iterations(data, pers_names: list[str] | None) -> int:
    """Iterations tarnis's stopping rule needs, from the numpy replica."""
    return _power(data, pers_names, data.n * TOL)[1]


def job_reference(args, recipe) -> dict:
    """The converged scores (summed change below 1e-13), to show how far each library's answer
    is from the fixed point when it stops."""
    data = graphs.load(recipe)
    chosen = _chosen(data, recipe.seed + 7)
    out = {}
    for kind, pers in (("plain", None), ("pers", chosen)):
        x, it = _power(data, pers, 1e-13)
        np.save(os.path.join(args.scratch, f"{recipe.key}-reference-{kind}.npy"), x)
        out[kind] = it
    return out


def job_pagerank(args, recipe) -> dict:
    lib = LIBS[args.lib]()
    data, node_names, edges = _input(recipe)
    g, _, _ = lib.build(edges, SETUP_BUILD, data)
    del edges
    settle()
    # The first call in a process pays for what later calls find ready (memory the library
    # keeps, pages the system has yet to map, lazily loaded code), so it is timed apart.
    t0 = time.perf_counter()
    lib.pagerank(g, recipe.weighted)
    first = time.perf_counter() - t0
    out: dict = {"nodes": data.n, "edges": data.m, "first_s": first}
    if args.first_only:
        return out
    chosen = _chosen(data, recipe.seed + 7)
    for kind in ("plain", "pers"):
        pers = lib.pers_arg(g, chosen) if kind == "pers" else None
        holder = {}

        def once():
            holder["r"] = lib.pagerank(g, recipe.weighted, pers)

        times = _repeat(once, args.runs, args.budget)
        out[kind] = {"times": times}
        if args.lib == "graph-tool":
            out[kind]["iterations"] = int(holder["r"][1])
        vec = lib.scores(g, holder["r"], data.n)
        np.save(os.path.join(args.scratch, f"{recipe.key}-{args.lib}-{kind}.npy"), vec)
        if args.lib == "tarnis":
            out[kind]["iterations"] = _tarnis_iterations(lib, g, data, recipe, pers, holder["r"],
                                                         chosen if kind == "pers" else None)
        del holder
    if args.lib == "tarnis":
        # Per-iteration cost: the difference between a 1-round and a (1+k)-round run with tol=0
        # (which never stops early) leaves out the setup and the conversion of the result.
        k = args.iter_step
        t1 = min(_repeat(lambda: lib.pagerank(g, recipe.weighted, None, max_iter=1, tol=0.0), 3, 1e9))
        tk = min(_repeat(lambda: lib.pagerank(g, recipe.weighted, None, max_iter=1 + k, tol=0.0), 3, args.budget))
        out["per_iter_s"] = max(tk - t1, 0.0) / k
        out["setup_s"] = max(t1 - out["per_iter_s"], 0.0)
    return out


def _tarnis_iterations(lib, g, data, recipe, pers, result, pers_names) -> dict:
    """The replica's count, checked against tarnis: capping at the count must give the same
    scores, and capping one short must not."""
    guess = _replica_iterations(data, pers_names)
    same = lib.pagerank(g, recipe.weighted, pers, max_iter=guess) == result
    fewer = guess > 1 and lib.pagerank(g, recipe.weighted, pers, max_iter=guess - 1) == result
    return {"count": guess, "confirmed": bool(same and not fewer)}


def job_save(args, recipe) -> dict:
    lib = LIBS[args.lib]()
    data, node_names, edges = _input(recipe)
    g, _, _ = lib.build(edges, SETUP_BUILD, data)
    del edges, node_names
    settle()
    out: dict = {}
    for fmt in args.formats.split(","):
        path = os.path.join(args.scratch, f"{recipe.key}-{args.lib}{lib.ext[fmt]}")
        peaks: list[int] = []

        def once():
            if os.path.exists(path):
                os.remove(path)
            settle()
            base = rss()
            reset_peak()
            t0 = time.perf_counter()
            lib.save(g, path, fmt)
            dt = time.perf_counter() - t0
            peaks.append(peak() - base)
            return dt

        times: list[float] = []
        while len(times) < args.runs:
            times.append(once())
            if sum(times) > args.budget:
                break
        out[fmt] = {"times": times, "peak_bytes": max(peaks), "file_bytes": os.path.getsize(path), "path": path}
    return out


def job_load(args, recipe) -> dict:
    lib = LIBS[args.lib]()
    path = args.path
    settle()
    base = rss()
    reset_peak()
    t0 = time.perf_counter()
    g = lib.load(path, args.format)
    dt = time.perf_counter() - t0
    high = peak()
    settle()
    return {"seconds": dt, "peak_bytes": high - base, "rss_bytes": rss() - base,
            "nodes": lib.node_count(g), "edges": lib.edge_count(g)}


def job_check(args, recipe) -> dict:
    """Whether a library can do GraphML in this build (None means it can)."""
    return {"reason": LIBS[args.lib]().can_graphml()}


JOBS = {"prepare": job_prepare, "reference": job_reference, "versions": job_versions, "build": job_build,
        "footprint": job_footprint, "pagerank": job_pagerank, "save": job_save, "load": job_load, "check": job_check}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("job", choices=sorted(JOBS))
    ap.add_argument("--graph", default="pgp", choices=sorted(graphs.GRAPHS))
    ap.add_argument("--lib", default="tarnis", choices=sorted(LIBS))
    ap.add_argument("--variant", default="list")
    ap.add_argument("--tracemalloc", action="store_true")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--budget", type=float, default=240.0)
    ap.add_argument("--iter-step", type=int, default=20)
    ap.add_argument("--first-only", action="store_true", help="pagerank: time the first call only")
    ap.add_argument("--formats", default="plain,gz")
    ap.add_argument("--format", default="plain")
    ap.add_argument("--path", default="")
    ap.add_argument("--scratch", default="")
    ap.add_argument("--result", required=True)
    args = ap.parse_args()
    recipe = graphs.GRAPHS[args.graph]
    result = JOBS[args.job](args, recipe)
    tmp = args.result + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.replace(tmp, args.result)


if __name__ == "__main__":
    main()
