"""PageRank on a Dask cluster: the same model and stopping rule as ``tarnis.rank``, for graphs
that outgrow one machine.

``rank(edges, client)`` reads an edge list (a Dask DataFrame, or CSV or Parquet files by path or
glob, local or any fsspec URL) on the cluster and never brings the edges to the client:

1. Each part of an edge-list file (about 64 MB, cut after a line break) is read on a worker by
   the compact graph's native edge-list reader, the one of ``CompactGraph.from_edgelist``
   (``tarnis._blocks.read_text``): the same fields, quoting, header rule and weights, names
   interned in a native name table in order of first appearance (source before target, line
   by line). A part after a file's first reads the file's start for its header. A Dask
   DataFrame's or Parquet file's partitions are checked (columns, weights) and numbered from
   their columns (Arrow strings stay in Arrow). No Python object is made per name or edge of a
   file.
2. Names are spread over ``blocks`` buckets by a hash of their bytes that every process computes
   alike; a bucket's names, merged on a native name table in order of first appearance over
   the partitions in order, are the nodes of one block, numbered after the blocks before it.
   The same merge gives each partition its names' numbers.
3. Each partition sends each edge to the block of its destination. A block's worker makes its
   in-edge lists natively (``tarnis._blocks``) from the routed parts where they lie: sources in
   increasing order, repeated pairs folded with their weights added in arrival order.
4. Out-weight sums run once through the blocks in order (each adds its edges to the running
   sums), so every node's sum is added in increasing destination order; each block then divides
   its edges' weights by them, and notes which entries of each other block its sources name:
   those entries where they are fewer than that block's nodes, else that block whole. Its
   sources are renumbered into the vector those pieces make, in the same order.
5. Rounds: every block computes its nodes' new scores natively from the pieces of the previous
   score vector it reads, and returns its new block with two sums, its part of the summed
   change and of the dangling sum. Only score entries and those sums travel. The client adds
   the sums up in block order and stops as ``tarnis.rank`` does: once the summed change is
   below ``tol``, or after ``max_iter`` rounds. A few rounds are queued ahead, so workers do not
   wait for the client between rounds.

What comes out equals ``tarnis.rank`` on the same edges within rounding: each node's in-edge sum
is added in the same order, from the same normalised weights when the numbering is the same, but
the summed change, the dangling sum and (with other numbers) the out-weight sums add block
partials, which rounds differently from one pass over all nodes. With ``blocks=1`` the numbering
is the single machine's, and so is every sum: the scores are identical bit for bit.

Dask recomputes what a lost worker held from the tasks that made it (the edges are read again),
so a run survives a worker's death; when a task's workers keep dying Dask stops it with
``KilledWorker``, naming the task. No round runs before the whole input has been checked.
"""

from __future__ import annotations

import math
import os
import sys
import time
import uuid
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

try:
    import distributed
    import numpy as np
    import pandas as pd

    with warnings.catch_warnings():
        # This Dask's DataFrame warns at import when its query planner is not installed; the
        # legacy DataFrame is all this module needs.
        warnings.filterwarnings("ignore", message=".*query planning.*", category=FutureWarning)
        warnings.filterwarnings("ignore", message=".*legacy Dask DataFrame.*", category=FutureWarning)
        import dask
        import dask.dataframe as dd
except ImportError as exc:  # pragma: no cover - exercised without Dask installed
    raise ImportError(
        f"tarnis.dask needs Dask, distributed, pandas and pyarrow ({exc}); install them with: pip install tarnis[dask]"
    ) from exc

from tarnis import _blocks
from tarnis.ranking import ALPHA, MAX_ITER, TOL, Ranking, _checked_run, _nothing_to_rank, _outcome
from tarnis.ranking import _shares as _checked_shares

__all__ = ["rank", "ClusterRanking"]

# An in-edge record of the native kernel: source number, weight (normalised once the out-weight
# sums are known).
EDGE = np.dtype([("src", "<i8"), ("weight", "<f8")])

# Bytes of an edge-list file read as one part on a worker.
_PART_BYTES = 64 << 20

# Rounds queued ahead of the last one whose change the client has seen.
_AHEAD = 3

# Called with the number of each round the client has seen finish (tests use it to act mid-run).
_round_hook: Any = None

# Seconds of the last run's phases on the client's clock (the benchmark reports them).
_last_phases: dict[str, float] = {}

# Bytes of scores the last run's blocks read from other blocks each round, and what sending
# every block whole would have been (the benchmark reports them).
_last_traffic: dict[str, int] = {}


# ---- progress ------------------------------------------------------------------------------------

class _Progress:
    """One line on a terminal for a phase that lasts over a second; nothing otherwise."""

    def __init__(self) -> None:
        self.tty = sys.stderr.isatty()
        self.start = time.monotonic()
        self.shown = False

    def __call__(self, text: str) -> None:
        if self.tty and time.monotonic() - self.start > 1.0:
            sys.stderr.write(f"\rtarnis.dask: {text}\033[K")
            sys.stderr.flush()
            self.shown = True

    def done(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


# ---- the work on the workers (module-level functions, so they pickle by name) --------------------

def _weights(df: pd.DataFrame, weight: str | None, default_weight: float) -> np.ndarray:
    """The partition's weights by the readers' one rule (tarnis.io's _weight: what float() reads,
    booleans and text included, finite and not negative); a missing value (NaN, None, empty
    text) weighs default_weight."""
    if weight is None or weight not in df.columns:
        return np.full(len(df), default_weight, dtype=np.float64)
    col = df[weight]
    if col.dtype.kind in "iufb":
        w = col.to_numpy(dtype=np.float64, na_value=np.nan)
        missing = np.isnan(w)
        if missing.any():
            w = np.where(missing, default_weight, w)
        bad = ~np.isfinite(w) | (w < 0)
        if bad.any():
            value = w[np.flatnonzero(bad)[0]]
            what = "negative" if value < 0 else "not finite"
            raise ValueError(f"edge weight {value!r} in column {weight!r} is {what}: weights must be finite and >= 0")
        return w
    from tarnis.io import _weight

    out = np.empty(len(col), dtype=np.float64)
    for i, value in enumerate(col.tolist()):
        if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)) or (
                isinstance(value, str) and not value.strip()):
            out[i] = default_weight
            continue
        try:
            out[i] = _weight(value.strip() if isinstance(value, str) else value)
        except ValueError as exc:
            raise ValueError(f"edge weights in column {weight!r}: {exc}") from None
    return out


def _arrow_strings(col: pd.Series) -> Any:
    """The column as one pyarrow string array when pandas keeps it in Arrow, else None."""
    if not isinstance(col.dtype, (pd.StringDtype, pd.ArrowDtype)) or getattr(col.dtype, "storage", "pyarrow") != "pyarrow":
        return None
    import pyarrow as pa

    arr = pa.array(col.array)
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.combine_chunks()
    if not (pa.types.is_string(arr.type) or pa.types.is_large_string(arr.type)):
        return None
    return arr.cast(pa.large_string())


def _first_appearance(src: pd.Series, dst: pd.Series) -> tuple[np.ndarray, np.ndarray]:
    """Local numbers of the names of rows (src[0], dst[0], src[1], ...) in order of first
    appearance, and the names in that order."""
    m = len(src)
    a, b = _arrow_strings(src), _arrow_strings(dst)
    if a is not None and b is not None:
        # Names kept in Arrow are numbered there: only the distinct ones become Python strings.
        import pyarrow as pa
        import pyarrow.compute as pc

        order = np.empty(2 * m, dtype=np.int64)
        order[0::2] = np.arange(m)
        order[1::2] = np.arange(m, 2 * m)
        encoded = pc.dictionary_encode(pa.concat_arrays([a, b]).take(pa.array(order)))
        codes = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64, copy=False)
        return codes, _arrow_pair(encoded.dictionary)
    s, d = src.to_numpy(), dst.to_numpy()
    both = np.empty(2 * m, dtype=np.result_type(s.dtype, d.dtype))
    both[0::2], both[1::2] = s, d
    codes, uniques = pd.factorize(both, sort=False, use_na_sentinel=False)
    # A name that is no text is named by its text, as the single machine names an integer.
    return codes.astype(np.int64, copy=False), _text_pair([u if isinstance(u, str) else str(u) for u in uniques])


# ---- names without an object each: (offsets, bytes), name i is bytes[offsets[i]:offsets[i+1]] --

def _arrow_pair(arr: Any) -> tuple[Any, Any]:
    """A pyarrow string array's names as an (int64 offsets, UTF-8 bytes) pair."""
    import pyarrow as pa

    arr = arr.cast(pa.large_string())
    n = len(arr)
    bufs = arr.buffers()
    off = np.frombuffer(bufs[1], dtype=np.int64, count=arr.offset + n + 1)[arr.offset:] if n else np.zeros(1, np.int64)
    data = bufs[2] if bufs[2] is not None else b""
    start, end = int(off[0]), int(off[-1])
    return (off - start).astype(np.int64), bytes(memoryview(data)[start:end])


def _text_pair(names: Sequence[str]) -> tuple[Any, Any]:
    import pyarrow as pa

    return _arrow_pair(pa.array(names, type=pa.large_string()))


def _count_names(pair: tuple[Any, Any]) -> int:
    return len(pair[0]) // 8 - 1 if not isinstance(pair[0], np.ndarray) else len(pair[0]) - 1


def _arrow_names(pair: tuple[Any, Any]) -> Any:
    import pyarrow as pa

    n = _count_names(pair)
    return pa.Array.from_buffers(pa.large_string(), n, [None, pa.py_buffer(pair[0]), pa.py_buffer(pair[1])])


def _name_at(pair: tuple[Any, Any], i: int) -> str:
    off = np.frombuffer(pair[0], dtype=np.int64)
    return bytes(memoryview(pair[1])[int(off[i]):int(off[i + 1])]).decode("utf-8", "replace")


def _name_list(pair: tuple[Any, Any]) -> list[str]:
    return _arrow_names(pair).to_pylist()


def _prepare(df: pd.DataFrame, source: str, target: str, weight: str | None, default_weight: float,
             directed: bool, blocks: int, strip: bool = False, comment: str | None = None) -> dict[str, Any]:
    """One edge partition, checked and numbered locally: rows (local source and target numbers,
    weights), each undirected edge both ways (a self-loop once), and the partition's names in
    order of first appearance with their bucket and place in the bucket's piece."""
    for col in (source, target):
        if col not in df.columns:
            raise ValueError(f"edges have no column {col!r} (columns: {list(df.columns)})")
    src, dst = df[source], df[target]
    if strip:
        # Names read from text keep no white space around them, as the single machine's readers.
        src, dst = src.str.strip(), dst.str.strip()
        if comment:
            # A comment line of the file: its first field starts with the comment character.
            keep = ~src.str.startswith(comment, na=False)
            if not keep.all():
                df, src, dst = df[keep], src[keep], dst[keep]
    if src.isna().any() or dst.isna().any() or (strip and ((src == "").any() or (dst == "").any())):
        raise ValueError(f"edges with no {source!r} or no {target!r} name")
    w = _weights(df, weight, default_weight)
    m = len(src)
    codes, uniques = _first_appearance(src, dst)
    s, d = codes[0::2], codes[1::2]
    if not directed:
        # Each line both ways, the way back right after it, so repeated pairs fold in line order.
        back = s != d
        rows = np.arange(m)
        order = np.concatenate([rows * 2, np.flatnonzero(back) * 2 + 1])
        order.sort()
        s2, d2 = np.empty(2 * m, np.int64), np.empty(2 * m, np.int64)
        s2[0::2], s2[1::2] = s, d
        d2[0::2], d2[1::2] = d, s
        w2 = np.repeat(w, 2)
        s, d, w = s2[order], d2[order], w2[order]
    bucket = np.frombuffer(_blocks.spread(uniques, blocks), dtype=np.int64)
    return {"src": s, "dst": d, "weight": w, "names": uniques, "bucket": bucket}


def _prepare_text(data: bytes, path: str, part: int, fmt: tuple[Any, ...], blocks: int) -> dict[str, Any]:
    """One part of an edge-list file read by the compact graph's native reader on the worker: the
    same rows (an undirected line both ways), names and numbers as CompactGraph.from_edgelist
    gives for that text, and the names' buckets. A part after the file's first reads the file's
    start for its header."""
    head = b""
    if part:
        import fsspec

        with fsspec.open(path, "rb") as f:
            head = f.read(1 << 20)
    try:
        names, src, dst, weight, _lines, _defaulted, unused = _blocks.read_text(data, head, part == 0, *fmt)
    except ValueError as exc:
        from tarnis.compact import _line_error

        raise _line_error(path if part == 0 else f"{path} (part {part + 1}, lines counted from its start)",
                          exc) from None
    bucket = np.frombuffer(_blocks.spread(names, blocks), dtype=np.int64)
    return {"src": np.frombuffer(src, dtype=np.uint32), "dst": np.frombuffer(dst, dtype=np.uint32),
            "weight": np.frombuffer(weight, dtype=np.float64), "names": names, "bucket": bucket, "unused": unused}


def _piece(prepared: dict[str, Any], b: int) -> tuple[Any, Any]:
    """The partition's names that fall in bucket b, in order of first appearance."""
    return _blocks.select(prepared["names"], prepared["bucket"], b)


def _bucket_names(*pieces: tuple[Any, Any]) -> tuple[tuple[Any, Any], list[Any]]:
    """A block's names: the pieces of every partition in partition order, first appearances kept,
    merged on a native name table; with each piece's names' numbers in the block."""
    return _blocks.merge(pieces)


def _names_of(merged: tuple[tuple[Any, Any], list[Any]]) -> tuple[Any, Any]:
    return merged[0]


def _count(names: tuple[Any, Any]) -> int:
    return _count_names(names)


def _lookup(merged: tuple[tuple[Any, Any], list[Any]], p: int) -> np.ndarray:
    return np.frombuffer(merged[1][p], dtype=np.int64)


def _route(prepared: dict[str, Any], offsets: np.ndarray, *lookups: np.ndarray) -> list[dict[str, np.ndarray]]:
    """The partition's rows with global numbers, split by the destination's block (row order kept)."""
    bucket = prepared["bucket"]
    number = np.empty(len(bucket), dtype=np.int64)
    for b, found in enumerate(lookups):
        number[bucket == b] = offsets[b] + found
    s, d = number[prepared["src"]], number[prepared["dst"]]
    w = prepared["weight"]
    dst_block = bucket[prepared["dst"]]
    out = []
    for b in range(len(lookups)):
        mine = dst_block == b
        out.append({"src": s[mine], "dst": d[mine], "weight": w[mine]})
    return out


def _pick(items: Sequence[Any], i: int) -> Any:
    return items[i]


class _Block:
    """A block on its worker: nodes lo..lo+n-1, their in-edge lists, their out-weight sums once
    known, and their teleport and dangling shares once given."""

    __slots__ = ("lo", "n", "indptr", "edges", "out_sums", "personalization", "dangling", "at", "needs")

    def __init__(self, lo: int, n: int, indptr: np.ndarray, edges: np.ndarray) -> None:
        self.lo, self.n, self.indptr, self.edges = lo, n, indptr, edges
        self.out_sums = self.personalization = self.dangling = None
        # Once finished: where the block's own scores start in the vector its rounds read, and per
        # block the sorted node numbers (within that block) whose scores it reads, None for all.
        self.at = lo
        self.needs: list[np.ndarray | None] = []

    def __getstate__(self) -> tuple[Any, ...]:
        return tuple(getattr(self, k) for k in self.__slots__)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        # A block that travelled may have its arrays at any byte of the message; the native side
        # reads whole 8-byte values, so misaligned ones are copied to aligned ones.
        for k, v in zip(self.__slots__, state):
            setattr(self, k, np.require(v, requirements="AC") if isinstance(v, np.ndarray) else v)


def _build_block(lo: int, n: int, n_total: int, *routed: dict[str, np.ndarray]) -> _Block:
    m = sum(len(r["src"]) for r in routed)
    indptr = np.empty(n + 1, dtype=np.int64)
    edges = np.empty(m, dtype=EDGE)
    # The parts are read where they are, in order: no copy of them laid end to end. An array that
    # arrived from another worker may sit at any byte of its message; the native side reads whole
    # 8-byte values, so such an array is copied to an aligned one first.
    aligned = [tuple(np.require(r[k], requirements="AC") for k in ("dst", "src", "weight")) for r in routed]
    m = _blocks.build_parts(aligned, lo, n, n_total, indptr, edges)
    if m < len(edges):
        edges.resize(m, refcheck=False)  # nothing else refers to it yet; gives back the folded rows
    return _Block(lo, n, indptr, edges)


def _add_out_weights(block: _Block, running: np.ndarray | int) -> np.ndarray:
    """The running out-weight sums after this block's edges (the first block starts from zeros)."""
    out = np.zeros(running, dtype=np.float64) if isinstance(running, int) else running.copy()
    _blocks.add_out_weights(block.indptr, block.edges, out)
    return out


def _finish_block(block: _Block, out_sums: np.ndarray, shares: dict[str, np.ndarray], names: tuple[Any, Any],
                  offsets: np.ndarray) -> _Block:
    # The sums were added in the order the rounds use: one that is infinite would rank nothing.
    infinite = np.flatnonzero(~np.isfinite(out_sums[block.lo:block.lo + block.n]))
    if infinite.size:
        raise ValueError(f"the out-weights of node {_name_at(names, int(infinite[0]))!r} sum to infinity")
    done = _Block(block.lo, block.n, block.indptr, block.edges.copy())
    _blocks.normalise(done.indptr, done.edges, np.require(out_sums, requirements="AC"))
    done.out_sums = out_sums[block.lo:block.lo + block.n].copy()
    done.personalization = shares["personalization"]
    done.dangling = shares["dangling"]
    _plan_reads(done, offsets)
    return done


def _plan_reads(block: _Block, offsets: np.ndarray) -> None:
    """Which scores the block's rounds read from each other block: the entries its edges' sources
    name, where they are fewer than the other block's nodes, else that block whole (its own
    always whole, for the change). Sources are renumbered into the vector the pieces make, in
    the same order, so every in-edge list keeps its order and every sum its terms."""
    src = block.edges["src"]
    K = len(offsets) - 1
    which = np.searchsorted(offsets, src, side="right") - 1
    new_src = np.empty_like(src)
    base = 0
    block.needs = []
    for a in range(K):
        lo, n_a = int(offsets[a]), int(offsets[a + 1] - offsets[a])
        mine = which == a
        own = lo == block.lo and n_a == block.n
        need = None if own else np.unique(src[mine]) - lo
        if need is not None and len(need) >= n_a:
            need = None
        if need is None:
            new_src[mine] = src[mine] - lo + base
            if own:
                block.at = base
            base += n_a
        else:
            new_src[mine] = np.searchsorted(need, src[mine] - lo) + base
            base += len(need)
        block.needs.append(need)
    block.edges["src"] = new_src


def _reads(block: _Block) -> list[int]:
    """Per block, how many of its scores this block's rounds read (-1: all of them)."""
    return [-1 if need is None else len(need) for need in block.needs]


def _need(block: _Block, a: int) -> np.ndarray:
    return block.needs[a]


def _take(scores: np.ndarray, need: np.ndarray) -> np.ndarray:
    return scores[need]


def _shares(names: tuple[Any, Any], n_total: int, given: dict[str, tuple[np.ndarray, np.ndarray] | None]) -> dict[str, Any]:
    """The block's initial scores, teleport and dangling shares, from the client's normalised
    values (keys, shares) or uniform; with which keys were found here (names are text: a key
    that is not finds no node)."""
    n = _count_names(names)
    out: dict[str, Any] = {"found": {}}
    uniform = 1.0 / n_total if n_total else 0.0
    for what in ("init", "personalization", "dangling"):
        spec = given.get(what)
        if spec is None:
            if what == "dangling":
                out[what] = out["personalization"]
            else:
                out[what] = np.full(n, uniform, dtype=np.float64)
            continue
        keys, values = spec
        text = np.array([isinstance(k, str) for k in keys], dtype=bool)
        where = np.full(len(keys), -1, dtype=np.int64)
        if text.any():
            where[text] = np.frombuffer(_blocks.find(names, _text_pair([k for k in keys if isinstance(k, str)])),
                                        dtype=np.int64)
        found = where >= 0
        vec = np.zeros(n, dtype=np.float64)
        vec[where[found]] = values[found]
        out[what] = vec
        out["found"][what] = found
    return out


def _found(shares: dict[str, Any]) -> dict[str, np.ndarray]:
    return shares["found"]


def _init(shares: dict[str, Any]) -> np.ndarray:
    return shares["init"]


def _first_dangling(block: _Block, scores: np.ndarray) -> float:
    return _blocks.dangling_total(block.out_sums, np.require(scores, requirements="AC"))


def _round(block: _Block, sums: tuple[float, float], alpha: float, *scores: np.ndarray) -> tuple[np.ndarray, float, float]:
    """One round of one block: its new scores, its part of the change and of the next dangling sum."""
    score = np.concatenate(scores) if len(scores) > 1 else np.require(scores[0], requirements="AC")
    out = np.empty(block.n, dtype=np.float64)
    diff, dangling = _blocks.run_round(block.indptr, block.edges, score, block.at, block.out_sums,
                                       block.personalization, block.dangling, alpha, alpha * sums[1], out)
    return out, diff, dangling


def _scores_of(result: tuple[np.ndarray, float, float]) -> np.ndarray:
    return result[0]


def _sums_of(result: tuple[np.ndarray, float, float]) -> tuple[float, float]:
    return result[1], result[2]


def _add_sums(*parts: tuple[float, float]) -> tuple[float, float]:
    """The round's summed change and the next round's dangling sum: the blocks' parts in block order."""
    diff = dangling = 0.0
    for d, g in parts:
        diff += d
        dangling += g
    return diff, dangling


def _add_dangling(*parts: float) -> tuple[float, float]:
    total = 0.0
    for g in parts:
        total += g
    return math.nan, total


def _series(names: tuple[Any, Any], scores: np.ndarray) -> pd.Series:
    index = pd.Index(_arrow_names(names).to_numpy(zero_copy_only=False), dtype=object, name="node")
    return pd.Series(scores, index=index, name="pagerank", copy=False)


# ---- the client side ------------------------------------------------------------------------------

def _is_parquet(path: str) -> bool:
    """Parquet by its suffix, or a directory (a dataset of Parquet files); CSV otherwise."""
    p = path.rstrip("/").lower()
    if p.endswith((".parquet", ".pq", ".parq")):
        return True
    if "://" in path:
        return "." not in os.path.basename(p) and not any(c in p for c in "*?[")
    return os.path.isdir(path)


def _text_paths(edges: Any) -> list[str] | None:
    """The edge-list files to read natively: a path, glob or list of paths that is not Parquet."""
    if isinstance(edges, (str, os.PathLike)):
        paths = [os.fspath(edges)]
    elif isinstance(edges, (list, tuple)) and edges and all(isinstance(e, (str, os.PathLike)) for e in edges):
        paths = [os.fspath(e) for e in edges]
    else:
        return None
    return None if _is_parquet(paths[0]) else paths


def _text_parts(paths: list[str]) -> tuple[list[str], list[list[Any]]]:
    """The files' bytes in parts of about 64 MB cut after a line break (a compressed file whole),
    as delayed values read on the workers; with each file's path."""
    from dask.bytes import read_bytes

    gz = paths[0].lower().endswith((".gz", ".bz2", ".xz", ".zst"))
    _, values, found = read_bytes(paths if len(paths) > 1 else paths[0], delimiter=b"\n", sample=False,
                                  blocksize=None if gz else _PART_BYTES, compression="infer", include_path=True)
    return list(found), values


def _frame(edges: Any, source: str, target: str, weight: str | None) -> dd.DataFrame:
    if isinstance(edges, dd.DataFrame):
        return edges
    if isinstance(edges, (str, os.PathLike)) or (
            isinstance(edges, (list, tuple)) and edges and all(isinstance(e, (str, os.PathLike)) for e in edges)):
        paths = [os.fspath(e) for e in edges] if isinstance(edges, (list, tuple)) else os.fspath(edges)
        first = paths[0] if isinstance(paths, list) else paths
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", category=FutureWarning)
            if _is_parquet(first):
                return dd.read_parquet(paths)
            # Names are text, as the single-machine readers keep them ("007" stays "007").
            gz = first.lower().endswith((".gz", ".bz2", ".xz", ".zst"))
            # No name is taken for a missing value ("NA", "null" and "None" are names, as the
            # single machine reads them); an empty weight is a missing one.
            return dd.read_csv(paths, dtype={source: str, target: str}, blocksize=None if gz else "64MB",
                               compression="infer", skipinitialspace=True, keep_default_na=False,
                               na_values={weight: [""]} if weight else None,
                               # Weights read as Python reads a number: the nearest double.
                               float_precision="round_trip")
    raise TypeError(f"edges must be a dask DataFrame or a path or glob of CSV or Parquet files, "
                    f"not {type(edges).__name__}")


def _normalised(values: Mapping[Any, Any] | None, what: str) -> tuple[np.ndarray, np.ndarray] | None:
    """A per-node dict as (keys, value / total) by the rule of every route (tarnis.ranking._shares)."""
    if values is None:
        return None
    keys, shares = _checked_shares(values, what)
    key_array = np.empty(len(keys), dtype=object)
    key_array[:] = keys
    return key_array, np.array(shares, dtype=np.float64)


class ClusterRanking(Ranking):
    """A ``Ranking`` whose scores and names stay on the cluster until asked for.

    ``array``, ``names``, ``scores``, ``top`` and ``to_pandas`` gather them to the client (once);
    ``to_dask()`` and ``write_parquet(path)`` never do, for graphs whose scores do not fit it.
    Keep the client open while the result is used.
    """

    __slots__ = ("_client", "_name_futures", "_score_futures", "_size", "_gathered")

    def __init__(self, client: distributed.Client, names: list[Any], scores: list[Any], size: int,
                 iterations: int, delta: float, converged: bool) -> None:
        self._client = client
        self._name_futures = names
        self._score_futures = scores
        self._size = size
        self._gathered = False
        self.iterations = int(iterations)
        self.delta = float(delta)
        self.converged = bool(converged)
        self._scores = None

    def _gather(self) -> None:
        if self._gathered:
            return
        names = self._client.gather(self._name_futures)
        scores = self._client.gather(self._score_futures)
        all_names: list[Any] = []
        for part in names:
            all_names.extend(_name_list(part))
        array = np.concatenate(scores) if scores else np.empty(0, dtype=np.float64)
        Ranking.__init__(self, all_names, array, self.iterations, self.delta, self.converged)
        self._gathered = True

    def __getattribute__(self, name: str) -> Any:
        # Ranking's methods read _names and _array: both come from the cluster on first use.
        if name in ("_names", "_array") and not object.__getattribute__(self, "_gathered"):
            object.__getattribute__(self, "_gather")()
        return object.__getattribute__(self, name)

    def __len__(self) -> int:
        return self._size

    def to_dask(self) -> dd.Series:
        """The scores as a Dask Series named ``"pagerank"`` indexed by node name, one partition per
        block, made on the workers."""
        parts = [self._client.submit(_series, n, s, pure=False)
                 for n, s in zip(self._name_futures, self._score_futures)]
        meta = pd.Series([], dtype=np.float64, name="pagerank", index=pd.Index([], dtype=object, name="node"))
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", category=FutureWarning)
            return dd.from_delayed(parts, meta=meta, verify_meta=False)

    def write_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes ``node, pagerank`` Parquet files under ``path`` (a directory, local or any fsspec
        URL the workers can reach) from the workers. A local directory is written beside and then
        put in place, so a reader never sees half of it."""
        frame = self.to_dask().to_frame().reset_index()
        target = os.fspath(path)
        if "://" in target:
            frame.to_parquet(target, write_index=False)
            return
        target = os.path.abspath(target)
        scratch = f"{target}.tmp-{uuid.uuid4().hex[:8]}"
        frame.to_parquet(scratch, write_index=False)
        old = None
        if os.path.exists(target):
            old = f"{target}.old-{uuid.uuid4().hex[:8]}"
            os.rename(target, old)
        os.rename(scratch, target)
        if old is not None:
            import shutil

            shutil.rmtree(old, ignore_errors=True)


def rank(edges: Any, client: distributed.Client | None = None, *, source: str | int | None = None,
         target: str | int | None = None, weight: str | int | bool | None = None,
         default_weight: float | None = 1.0, directed: bool | None = None, options: Any = None,
         init_score: Mapping[Any, float] | None = None, personalization: Mapping[Any, float] | None = None,
         dangling_weight: Mapping[Any, float] | None = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
         tol: float = TOL, blocks: int | None = None) -> ClusterRanking:
    """PageRank of the graph whose edges are ``edges``, computed on a Dask cluster.

    ``edges``: a Dask DataFrame, or a path, glob or list of paths of CSV files (read with a header;
    ``.gz`` and other compressions are read whole) or Parquet files or directories, local or any
    fsspec URL the workers can read. ``source``/``target`` name the columns of the edges' ends
    (default ``"source"`` and ``"target"``; an int is a position); ``weight`` the weight column
    (default ``"weight"``: a missing value, or no such column, gives ``default_weight``;
    ``False``: no weights). ``directed=False`` counts each edge both ways. ``options``, a
    `tarnis.io.ReadOptions`, gives these instead of the keywords. Weights follow the single
    machine's rule (what ``float()`` reads, booleans and text included, finite and not
    negative), and so do names read from CSV (no white space around them; ``NA``, ``null`` and
    ``None`` are names).
    ``init_score``, ``personalization``, ``dangling_weight``: per-node dicts, normalised by their
    sum; a key that names no node raises KeyError, an empty dict or one that sums to 0
    ValueError. Stops once the summed change of a round is below ``tol`` (absolute), or after
    ``max_iter`` rounds, as every route above run_pagerank. ``blocks``: how many blocks the nodes
    are split into (default: the cluster's worker threads).

    Returns a ``ClusterRanking`` (a ``tarnis.Ranking``). ``client`` defaults to the current Dask
    client. ValueError for bad arguments (alpha, max_iter, tol, default_weight) and bad edges
    (missing columns or names, weights that are not numbers or are negative or infinite) before
    any round runs, and for edges that hold no node.
    """
    from tarnis.io import _default_weight, _delimiter_for

    alpha, max_iter, tol = _checked_run(alpha, max_iter, tol)
    comment = "#"
    if options is not None:
        from tarnis.io import _comment_char

        comment = _comment_char(options.comment) or None
        unread = [k for k in ("delimiter", "header", "id_attr", "format") if getattr(options, k) is not None]
        if unread:
            raise ValueError(f"{', '.join(unread)}: not read on the cluster route (an edge list's delimiter "
                             "comes from its suffix and its header line is found as tarnis.rank finds it)")
        source, target, weight = options.source, options.target, options.weight
        default_weight, directed = options.default_weight, options.directed
    default_weight = _default_weight(default_weight)
    given = {"init": _normalised(init_score, "init_score"),
             "personalization": _normalised(personalization, "personalization"),
             "dangling": _normalised(dangling_weight, "dangling_weight")}
    client = client if client is not None else distributed.get_client()
    text = _text_paths(edges)
    if text is None:
        frame = _frame(edges, source if isinstance(source, str) else "source",
                       target if isinstance(target, str) else "target",
                       weight if isinstance(weight, str) else (None if weight is False else "weight"))
        strip = not isinstance(edges, dd.DataFrame)
        columns = list(frame.columns)

        def column(spec: Any, fallback: str) -> Any:
            if isinstance(spec, int) and not isinstance(spec, bool) and spec not in columns:
                if not 0 <= spec < len(columns):
                    raise ValueError(f"edges have no column {spec!r} (columns: {columns})")
                return columns[spec]
            return fallback if spec is None else spec

        source, target = column(source, "source"), column(target, "target")
        explicit_weight = weight is not None and weight is not False
        weight = None if weight is False else column(weight, "weight")
        for col in (source, target):
            if col not in frame.columns:
                raise ValueError(f"edges have no column {col!r} (columns: {list(frame.columns)})")
        if weight is not None and weight not in frame.columns and explicit_weight and weight != "weight":
            raise ValueError(f"edges have no column {weight!r} (columns: {list(frame.columns)})")
    if blocks is None:
        blocks = max(1, sum(client.nthreads().values()))
    blocks = int(blocks)
    if blocks < 1:
        raise ValueError("blocks must be at least 1")
    progress = _Progress()
    tag = uuid.uuid4().hex[:8]
    K = blocks

    def key(what: str, *at: int) -> str:
        return "-".join([f"tarnis-{what}", tag, *map(str, at)])

    def submit(fn: Any, *args: Any, k: str) -> distributed.Future:
        return client.submit(fn, *args, key=k, pure=False)

    phases: dict[str, float] = {}
    _last_phases.clear()
    clock = time.perf_counter()

    def phase(name: str) -> None:
        nonlocal clock
        now = time.perf_counter()
        phases[name] = now - clock
        clock = now

    try:
        progress("reading and checking the edges")
        if text is not None:
            # Each part of each file goes through the compact graph's native reader on a worker.
            fmt = (_delimiter_for(text[0]), None, source, target, weight, directed is not False,
                   None if default_weight is None else float(default_weight), comment)
            todo = [dask.delayed(_prepare_text)(data, path, j, fmt, K, dask_key_name=key("prepare", i, j))
                    for i, (path, values) in enumerate(zip(*_text_parts(text))) for j, data in enumerate(values)]
        else:
            parts = frame.to_delayed(optimize_graph=True)
            # No default weight means the graph module's weight for an edge without one: 0.0.
            fill = 0.0 if default_weight is None else float(default_weight)
            todo = [dask.delayed(_prepare)(p, source, target, weight, fill, directed is not False, K, strip, comment,
                                           dask_key_name=key("prepare", i))
                    for i, p in enumerate(parts)]
        prepared = client.compute(todo)
        P = len(prepared)
        pieces = [[submit(_piece, prepared[p], b, k=key("piece", p, b)) for b in range(K)] for p in range(P)]
        merged = [submit(_bucket_names, *[pieces[p][b] for p in range(P)], k=key("merged", b)) for b in range(K)]
        names = [submit(_names_of, merged[b], k=key("names", b)) for b in range(K)]
        counts = client.gather([submit(_count, names[b], k=key("count", b)) for b in range(K)])
        phase("read, check and number the names")
        offsets = np.zeros(K + 1, dtype=np.int64)
        offsets[1:] = np.cumsum(counts)
        n_total = int(offsets[-1])
        progress(f"{n_total} nodes; numbering the edges")
        looked = [[submit(_lookup, merged[b], p, k=key("lookup", p, b)) for b in range(K)] for p in range(P)]
        routed = [submit(_route, prepared[p], offsets[:-1], *looked[p], k=key("route", p)) for p in range(P)]
        raw = [submit(_build_block, int(offsets[b]), int(counts[b]), n_total,
                      *[submit(_pick, routed[p], b, k=key("routed", p, b)) for p in range(P)], k=key("block", b))
               for b in range(K)]
        # The client lets go of what the blocks are made of: the scheduler frees each as soon as
        # what is made of it is done (and can still make it again for a lost worker).
        del prepared, pieces, looked, routed, merged
        running: Any = n_total
        for b in range(K):
            running = submit(_add_out_weights, raw[b], running, k=key("outsums", b))
        # The dicts go to the cluster once, not once per block.
        given_f = client.scatter([given])[0] if any(v is not None for v in given.values()) else given
        shares = [submit(_shares, names[b], n_total, given_f, k=key("shares", b)) for b in range(K)]
        # Every check (the edges, the dicts' keys) is over before a round is queued.
        found = client.gather([submit(_found, shares[b], k=key("found", b)) for b in range(K)])
        for what, arg in (("init", "init_score"), ("personalization", "personalization"),
                          ("dangling", "dangling_weight")):
            spec = given[what]
            if spec is None:
                continue
            hit = np.zeros(len(spec[0]), dtype=bool)
            for f in found:
                hit |= f[what]
            if not hit.all():
                missing = spec[0][np.flatnonzero(~hit)[0]]
                raise KeyError(f"{arg} names {missing!r}, which is no node of the graph")
        block = [submit(_finish_block, raw[b], running, shares[b], names[b], offsets, k=key("ready", b))
                 for b in range(K)]
        distributed.wait(block)
        for f in block:
            if f.status == "error":
                f.result()
        # reads[b][a]: how many of block a's scores block b reads a round (-1: the whole block).
        reads = client.gather([submit(_reads, block[b], k=key("reads", b)) for b in range(K)])
        need = {(a, b): submit(_need, block[b], a, k=key("need", a, b))
                for b in range(K) for a in range(K) if reads[b][a] >= 0}
        _last_traffic.clear()
        _last_traffic.update(
            round_bytes=8 * sum(reads[b][a] if reads[b][a] >= 0 else int(counts[a])
                                for b in range(K) for a in range(K) if a != b),
            whole_bytes=8 * (K - 1) * n_total)
        phase("route the edges, build the blocks, out-weight sums")
        del raw, running
        scores = [submit(_init, shares[b], k=key("init", b)) for b in range(K)]
        del shares
        if n_total == 0:
            raise _nothing_to_rank(os.fspath(edges) if isinstance(edges, (str, os.PathLike)) else "the edges")
        if max_iter <= 0:
            return ClusterRanking(client, names, scores, n_total, *_outcome(0, math.nan, tol))

        sums = submit(_add_dangling, *[submit(_first_dangling, block[b], scores[b], k=key("dangling0", b))
                                       for b in range(K)], k=key("sums", 0))
        # rounds[r] = (score blocks after round r, sums of round r); round 0 is the start.
        rounds: dict[int, tuple[list[Any], Any]] = {0: (scores, sums)}
        queued = 0
        iterations, delta, converged = 0, math.nan, False

        def queue(r: int) -> None:
            prev_scores, prev_sums = rounds[r - 1]
            results = [submit(_round, block[b], prev_sums, alpha,
                              *[prev_scores[a] if reads[b][a] < 0 else
                                submit(_take, prev_scores[a], need[a, b], k=key("take", r, a, b)) for a in range(K)],
                              k=key("round", r, b))
                       for b in range(K)]
            new_scores = [submit(_scores_of, results[b], k=key("scores", r, b)) for b in range(K)]
            new_sums = submit(_add_sums, *[submit(_sums_of, results[b], k=key("part", r, b)) for b in range(K)],
                              k=key("sums", r))
            rounds[r] = (new_scores, new_sums)

        while iterations < max_iter:
            while queued < min(max_iter, iterations + _AHEAD):
                queued += 1
                queue(queued)
            r = iterations + 1
            diff, _ = rounds[r][1].result()
            iterations, delta, converged = _outcome(r, diff, tol)
            rounds.pop(r - 1, None)
            progress(f"round {r}: change {diff:.3g}")
            if _round_hook is not None:
                _round_hook(r)
            if converged:
                break
        phase("rounds")
        final = rounds[iterations][0]
        # Rounds queued past the last one are let go: once no future holds them the scheduler
        # forgets them (cancelling them outright trips this scheduler's bookkeeping).
        rounds.clear()
        return ClusterRanking(client, names, final, n_total, iterations, delta, converged)
    finally:
        _last_phases.update(phases)
        progress.done()
