"""What runs on the workers of tarnis.dask: partitions read, checked and numbered, names merged
per block, edges routed to their blocks, blocks built and their rounds run. Module-level
functions, so they pickle by name."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from tarnis import _blocks

# An in-edge record of the native kernel: source number, weight (normalised once the out-weight
# sums are known).
EDGE = np.dtype([("src", "<i8"), ("weight", "<f8")])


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


def _numbered(rows: tuple[Any, ...], blocks: int) -> dict[str, Any]:
    """A partition's rows as the native readers leave them ((offsets, bytes) of the names in order
    of first appearance, uint32 src and dst numbers into them, float64 weights), with the names'
    buckets."""
    names, src, dst, weight = rows[:4]
    bucket = np.frombuffer(_blocks.spread(names, blocks), dtype=np.int64)
    return {"src": np.frombuffer(src, dtype=np.uint32), "dst": np.frombuffer(dst, dtype=np.uint32),
            "weight": np.frombuffer(weight, dtype=np.float64), "names": names, "bucket": bucket}


def _prepare_frame(df: pd.DataFrame, cols: tuple[int, int, int | None], directed: bool, default_weight: float,
                   blocks: int, what: str) -> dict[str, Any]:
    """One partition of a Dask DataFrame read by the frame reader of CompactGraph.from_pandas (its
    columns' buffers, Arrow strings in place, the same rules for names and weights): the rows
    CompactGraph.from_pandas reads of it, numbered in order of first appearance. A row it refuses
    is named by its number in the partition and its index label."""
    from tarnis import _frames

    names = [str(c) for c in df.columns]
    plain = isinstance(df.index, pd.RangeIndex) and df.index.start == 0 and df.index.step == 1
    return _numbered(_frames.rows_of(_frames._pandas_pieces(df, cols, names), names, cols, directed,
                                     default_weight, what, None if plain else df.index), blocks)


def _prepare_parquet(path: str, wanted: list[str], cols: tuple[int, int, int | None], directed: bool,
                     default_weight: float, blocks: int) -> dict[str, Any]:
    """One Parquet file read on the worker straight from its Arrow batches by the frame reader of
    CompactGraph.from_parquet: the rows it reads of the file, numbered in order of first
    appearance. A row it refuses is named by the file and the row's number in it."""
    import fsspec
    import pyarrow as pa
    import pyarrow.parquet as pq

    from tarnis import _frames

    def batches(pf: Any) -> Any:
        for batch in pf.iter_batches(batch_size=_frames._BATCH, columns=wanted, use_threads=False):
            # By name: the wanted columns in the order asked for, whatever order the file keeps.
            yield pa.RecordBatch.from_arrays([batch.column(n) for n in wanted], names=wanted)

    with fsspec.open(path, "rb") as f, pq.ParquetFile(f, buffer_size=1 << 20) as pf:
        got = pf.schema_arrow.names
        missing = [n for n in wanted if n not in got]
        if missing:
            raise ValueError(f"{path}: no column {missing[0]!r}")
        return _numbered(_frames.rows_of(_frames._arrow_pieces(batches(pf), cols, wanted, path), wanted, cols,
                                         directed, default_weight, path), blocks)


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
        names, src, dst, weight, _lines, _defaulted, _unused = _blocks.read_text(data, head, part == 0, *fmt)
    except ValueError as exc:
        from tarnis.compact import _line_error

        raise _line_error(path if part == 0 else f"{path} (part {part + 1}, lines counted from its start)",
                          exc) from None
    return _numbered((names, src, dst, weight), blocks)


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
    # One mark per node of the graph and one gather per edge, rather than a sort and binary
    # searches per edge: every node's place in the vector the pieces make, -1 where unread.
    named = np.zeros(int(offsets[-1]), dtype=np.bool_)
    named[src] = True
    place = np.full(len(named), -1, dtype=np.int64)
    base = 0
    block.needs = []
    for a in range(K):
        lo, hi = int(offsets[a]), int(offsets[a + 1])
        n_a = hi - lo
        own = lo == block.lo and n_a == block.n
        need = None if own else np.flatnonzero(named[lo:hi])
        if need is not None and len(need) >= n_a:
            need = None
        if need is None:
            place[lo:hi] = np.arange(base, base + n_a, dtype=np.int64)
            if own:
                block.at = base
            base += n_a
        else:
            place[lo + need] = np.arange(base, base + len(need), dtype=np.int64)
            base += len(need)
        block.needs.append(need)
    block.edges["src"] = place[src]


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
