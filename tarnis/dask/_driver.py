"""The driver of tarnis.dask: the client's side of a run (what is read, the task graph of the
phases, the rounds and their stopping rule) and the ClusterRanking it returns."""

from __future__ import annotations

import glob
import math
import os
import sys
import time
import uuid
import warnings
from collections.abc import Callable, Mapping
from typing import Any

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd

from tarnis.dask._worker import (
    _add_dangling,
    _add_out_weights,
    _add_sums,
    _bucket_names,
    _build_block,
    _count,
    _finish_block,
    _first_dangling,
    _found,
    _init,
    _lookup,
    _name_list,
    _names_of,
    _need,
    _pick,
    _piece,
    _prepare_frame,
    _prepare_parquet,
    _prepare_text,
    _reads,
    _round,
    _route,
    _scores_of,
    _series,
    _shares,
    _sums_of,
    _take,
)
from tarnis.ranking import ALPHA, MAX_ITER, TOL, Ranking, _checked_run, _nothing_to_rank, _outcome
from tarnis.ranking import _shares as _checked_shares

# Bytes of an edge-list file read as one part on a worker.
PART_BYTES = 64 << 20

# Rounds queued ahead of the last one whose change the client has seen.
_AHEAD = 3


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


def _text_parts(paths: list[str], part_bytes: int) -> tuple[list[str], list[list[Any]]]:
    """The files' bytes in parts of about part_bytes cut after a line break (a compressed file
    whole), as delayed values read on the workers; with each file's path."""
    from dask.bytes import read_bytes

    gz = paths[0].lower().endswith((".gz", ".bz2", ".xz", ".zst"))
    _, values, found = read_bytes(paths if len(paths) > 1 else paths[0], delimiter=b"\n", sample=False,
                                  blocksize=None if gz else part_bytes, compression="infer", include_path=True)
    return list(found), values


def _parquet_files(paths: list[str]) -> list[str]:
    """The Parquet files of the paths, globs and folders, as CompactGraph.from_parquet finds a
    folder's (every sub-folder, path order, leaving out names that start with '.' or '_')."""
    from tarnis._frames import parquet_files

    out: list[str] = []
    for p in paths:
        if "://" not in p:
            matches = sorted(glob.glob(p)) if any(c in p for c in "*?[") else [p]
            if not matches:
                raise FileNotFoundError(f"{p}: no such file")
            for m in matches:
                out.extend(parquet_files(m))
            continue
        import fsspec

        fs, _, found = fsspec.core.get_fs_token_paths(p)
        for f in sorted(found):
            inner = [f]
            if fs.isdir(f):
                inner = sorted(x for x in fs.find(f)
                               if not any(s.startswith((".", "_")) for s in x[len(f):].strip("/").split("/")))
            out.extend(fs.unstrip_protocol(x) for x in inner)
    if not out:
        raise ValueError(f"{paths[0]}: no Parquet files")
    return out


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

    # _phases: seconds of the run's phases on the client's clock; _traffic: bytes of scores its
    # blocks read from other blocks each round, and what sending every block whole would have
    # been (the benchmark reports both).
    __slots__ = ("_client", "_name_futures", "_score_futures", "_size", "_gathered", "_phases", "_traffic")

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
        self._phases: dict[str, float] = {}
        self._traffic: dict[str, int] = {}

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


# Private: _part_bytes, the bytes of a file's part; _on_round, called with the number of each round
# the client has seen finish (tests cut files small and act mid-run with them).
def rank(edges: Any, client: distributed.Client | None = None, *, source: str | int | None = None,
         target: str | int | None = None, weight: str | int | bool | None = None,
         default_weight: float | None = 1.0, directed: bool | None = None, options: Any = None,
         init_score: Mapping[Any, float] | None = None, personalization: Mapping[Any, float] | None = None,
         dangling_weight: Mapping[Any, float] | None = None, alpha: float = ALPHA, max_iter: int = MAX_ITER,
         tol: float = TOL, blocks: int | None = None, _part_bytes: int = PART_BYTES,
         _on_round: Callable[[int], object] | None = None) -> ClusterRanking:
    """PageRank of the graph whose edges are ``edges``, computed on a Dask cluster.

    ``edges``: a Dask DataFrame, or a path, glob or list of paths of CSV files (read with a header;
    ``.gz`` and other compressions are read whole) or Parquet files or directories, local or any
    fsspec URL the workers can read. ``source``/``target``/``weight`` choose the columns as
    ``tarnis.rank`` does for the same input (a name or a position; by default the first two
    columns and the column named ``weight``; a missing weight, or no weight column, gives
    ``default_weight``; ``False``: no weights). ``directed=False`` counts each edge both ways.
    ``options``, a `tarnis.io.ReadOptions`, gives these instead of the keywords. An edge list is
    read by the rules of ``CompactGraph.from_edgelist``, a DataFrame or Parquet file by those of
    ``CompactGraph.from_pandas`` / ``from_parquet``.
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
    what = os.fspath(edges) if isinstance(edges, (str, os.PathLike)) else "the edges"
    if text is None:
        # A Dask DataFrame or Parquet files: columns chosen as CompactGraph.from_pandas and
        # from_parquet choose them.
        from tarnis._frames import _choose

        if isinstance(edges, dd.DataFrame):
            what = "the DataFrame"
            columns = [str(c) for c in edges.columns]
        elif isinstance(edges, (str, os.PathLike)) or (
                isinstance(edges, (list, tuple)) and edges and all(isinstance(e, (str, os.PathLike)) for e in edges)):
            import fsspec
            import pyarrow.parquet as pq

            files = _parquet_files([os.fspath(e) for e in edges] if isinstance(edges, (list, tuple))
                                   else [os.fspath(edges)])
            with fsspec.open(files[0], "rb") as f:
                columns = list(pq.read_schema(f).names)
        else:
            raise TypeError(f"edges must be a dask DataFrame or a path or glob of CSV or Parquet files, "
                            f"not {type(edges).__name__}")
        cols = _choose(columns, source, target, weight, what)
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
    traffic: dict[str, int] = {}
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
                    for i, (path, values) in enumerate(zip(*_text_parts(text, _part_bytes)))
                    for j, data in enumerate(values)]
        else:
            # Each partition or file goes from its columns' buffers through the frame reader of
            # CompactGraph.from_pandas / from_parquet on a worker. No default weight means the
            # graph module's weight for an edge without one: 0.0.
            fill = 0.0 if default_weight is None else float(default_weight)
            if isinstance(edges, dd.DataFrame):
                parts = edges.to_delayed(optimize_graph=True)
                todo = [dask.delayed(_prepare_frame)(p, cols, directed is not False, fill, K,
                                                     f"the DataFrame (partition {i + 1} of {len(parts)})",
                                                     dask_key_name=key("prepare", i))
                        for i, p in enumerate(parts)]
            else:
                # The wanted columns once each, and the source, target and weight among them.
                wanted = list(dict.fromkeys(columns[c] for c in cols if c is not None))
                sub = (wanted.index(columns[cols[0]]), wanted.index(columns[cols[1]]),
                       None if cols[2] is None else wanted.index(columns[cols[2]]))
                todo = [dask.delayed(_prepare_parquet)(f, wanted, sub, directed is not False, fill, K,
                                                       dask_key_name=key("prepare", i))
                        for i, f in enumerate(files)]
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
        traffic.update(
            round_bytes=8 * sum(reads[b][a] if reads[b][a] >= 0 else int(counts[a])
                                for b in range(K) for a in range(K) if a != b),
            whole_bytes=8 * (K - 1) * n_total)
        phase("route the edges, build the blocks, out-weight sums")
        del raw, running
        scores = [submit(_init, shares[b], k=key("init", b)) for b in range(K)]
        del shares
        if n_total == 0:
            raise _nothing_to_rank(what)
        if max_iter <= 0:
            return _reported(ClusterRanking(client, names, scores, n_total, *_outcome(0, math.nan, tol)),
                             phases, traffic)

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
            if _on_round is not None:
                _on_round(r)
            if converged:
                break
        phase("rounds")
        final = rounds[iterations][0]
        # Rounds queued past the last one are let go: once no future holds them the scheduler
        # forgets them (cancelling them outright trips this scheduler's bookkeeping).
        rounds.clear()
        return _reported(ClusterRanking(client, names, final, n_total, iterations, delta, converged), phases,
                         traffic)
    finally:
        progress.done()


def _reported(ranking: ClusterRanking, phases: dict[str, float], traffic: dict[str, int]) -> ClusterRanking:
    ranking._phases, ranking._traffic = phases, traffic
    return ranking
