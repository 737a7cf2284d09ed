"""The benchmark graphs: made once, kept as arrays in the cache directory.

Every graph is stored as a .npz of int64 ``src``/``dst`` node numbers (0..n-1, every node on
at least one edge), float64 ``weight`` and the node count. Node names are ``str(number)``.
Self-loops and repeated (src, dst) pairs are dropped, since tarnis refuses a pair twice.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

# Bump when a generator changes, so stale arrays in the cache are not reused.
FORMAT = 1


@dataclass(frozen=True)
class GraphRecipe:
    key: str          # command-line name
    title: str        # heading in the report
    source: str       # "pgp" or "powerlaw"
    weighted: bool    # False: every weight is 1.0 and peers run their unweighted PageRank
    nodes: int = 0    # powerlaw: node range before isolated nodes are dropped
    edges: int = 0    # powerlaw: distinct edges wanted
    seed: int = 0

    @property
    def data_key(self) -> str:
        # The unweighted variant shares its arrays with the weighted one.
        if self.source == "pgp":
            return "pgp-strong-2009"
        return f"powerlaw-{self.nodes}-{self.edges}-{self.seed}"


GRAPHS: dict[str, GraphRecipe] = {
    "pgp": GraphRecipe("pgp", "pgp-strong-2009, random weights", "pgp", True, seed=2009),
    "pgp-unweighted": GraphRecipe("pgp-unweighted", "pgp-strong-2009, unweighted", "pgp", False, seed=2009),
    "mid": GraphRecipe("mid", "power-law \"mid\"", "powerlaw", True, nodes=100_000, edges=1_000_000, seed=1),
    "big": GraphRecipe("big", "power-law \"big\"", "powerlaw", True, nodes=1_000_000, edges=10_000_000, seed=2),
}


def cache_dir() -> str:
    d = os.environ.get("TARNIS_BENCH_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tarnis-bench")
    os.makedirs(d, exist_ok=True)
    return d


def data_path(recipe: GraphRecipe) -> str:
    return os.path.join(cache_dir(), f"{recipe.data_key}-v{FORMAT}.npz")


def _clean(src: np.ndarray, dst: np.ndarray, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, int]:
    """Drops self-loops and repeated pairs (keeping first occurrences, in order) and renumbers
    the nodes that are left to 0..n-1."""
    keep = src != dst
    src, dst = src[keep], dst[keep]
    n_raw = int(max(src.max(), dst.max())) + 1
    _, first = np.unique(src * n_raw + dst, return_index=True)
    first.sort()
    src, dst = src[first], dst[first]
    used, inverse = np.unique(np.concatenate([src, dst]), return_inverse=True)
    # Random names, so a node's name says nothing about its degree.
    relabel = rng.permutation(len(used))
    inverse = relabel[inverse]
    return inverse[: len(src)].astype(np.int64), inverse[len(src):].astype(np.int64), len(used)


def _make_pgp(recipe: GraphRecipe) -> dict[str, np.ndarray]:
    import graph_tool.collection

    g = graph_tool.collection.data["pgp-strong-2009"]
    e = g.get_edges().astype(np.int64)
    src, dst = e[:, 0], e[:, 1]
    keep = src != dst
    src, dst = src[keep], dst[keep]
    _, first = np.unique(src * g.num_vertices() + dst, return_index=True)
    first.sort()
    src, dst = src[first], dst[first]
    rng = np.random.default_rng(recipe.seed)
    weight = rng.uniform(0.01, 1.0, len(src))
    # Vertex numbers stay as in the collection; the graph is one strong component, so none is
    # isolated.
    return {"src": src, "dst": dst, "weight": weight, "n": np.int64(g.num_vertices())}


def chung_lu(n: int, m: int, out_exp: float, in_exp: float, seed: int) -> tuple[np.ndarray, np.ndarray, int]:
    """A directed Chung-Lu graph: endpoints drawn independently with probability proportional
    to i^(-1/(exp-1)), so out- and in-degrees follow power laws with the given exponents. Draws
    go on until m distinct non-loop pairs exist; the edge order is random."""
    rng = np.random.default_rng(seed)
    rank = np.arange(1, n + 1, dtype=np.float64)
    p_out = rank ** (-1.0 / (out_exp - 1.0))
    p_in = rank ** (-1.0 / (in_exp - 1.0))
    p_in = p_in[rng.permutation(n)]  # in-hubs are not the out-hubs
    c_out = np.cumsum(p_out / p_out.sum())
    c_in = np.cumsum(p_in / p_in.sum())
    keys = np.empty(0, dtype=np.int64)
    while len(keys) < m:
        k = int((m - len(keys)) * 1.25) + 1000
        s = np.minimum(np.searchsorted(c_out, rng.random(k)), n - 1)
        d = np.minimum(np.searchsorted(c_in, rng.random(k)), n - 1)
        new = (s * n + d)[s != d]
        keys = np.unique(np.concatenate([keys, new]))
    keys = rng.permutation(keys)[:m]
    src, dst, n_used = _clean(keys // n, keys % n, rng)
    return src, dst, n_used


def _make_powerlaw(recipe: GraphRecipe) -> dict[str, np.ndarray]:
    src, dst, n = chung_lu(recipe.nodes, recipe.edges, 2.5, 2.1, recipe.seed)
    weight = np.random.default_rng(recipe.seed + 1000).uniform(0.01, 1.0, len(src))
    return {"src": src, "dst": dst, "weight": weight, "n": np.int64(n)}


def ensure(recipe: GraphRecipe) -> str:
    """Makes the graph's arrays unless the cache has them; returns the file."""
    path = data_path(recipe)
    if not os.path.exists(path):
        arrays = _make_pgp(recipe) if recipe.source == "pgp" else _make_powerlaw(recipe)
        tmp = path + f".{os.getpid()}.tmp.npz"
        np.savez(tmp, **arrays)
        os.replace(tmp, path)
    return path


@dataclass
class EdgeData:
    n: int
    src: np.ndarray
    dst: np.ndarray
    weight: np.ndarray

    @property
    def m(self) -> int:
        return len(self.src)


def load(recipe: GraphRecipe) -> EdgeData:
    with np.load(data_path(recipe)) as z:
        src, dst, weight, n = z["src"], z["dst"], z["weight"], int(z["n"])
    if not recipe.weighted:
        weight = np.ones(len(src))
    return EdgeData(n, src, dst, weight)


def names(n: int) -> list[str]:
    return [str(i) for i in range(n)]


def edge_tuples(data: EdgeData, node_names: list[str]) -> list[tuple[str, str, float]]:
    """The input every library builds from: (src name, dst name, weight), names shared."""
    get = node_names.__getitem__
    return list(zip(map(get, data.src.tolist()), map(get, data.dst.tolist()), data.weight.tolist()))


def edge_stream(data: EdgeData, node_names: list[str], chunk: int = 1 << 16):
    """The same tuples as edge_tuples, made a chunk at a time as they are consumed, so that a
    graph built from them is all that stays behind: no list of the caller's lies between its
    objects, and what a consumed tuple leaves free is taken again by the next ones."""
    for lo in range(0, data.m, chunk):
        hi = min(lo + chunk, data.m)
        src, dst, weight = data.src[lo:hi].tolist(), data.dst[lo:hi].tolist(), data.weight[lo:hi].tolist()
        for s, d, w in zip(src, dst, weight):
            yield node_names[s], node_names[d], w


def degree_summary(data: EdgeData) -> dict[str, int]:
    outd = np.bincount(data.src, minlength=data.n)
    ind = np.bincount(data.dst, minlength=data.n)
    return {"max_out": int(outd.max()), "max_in": int(ind.max()),
            "dangling": int((outd == 0).sum())}
