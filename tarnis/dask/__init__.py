"""PageRank on a Dask cluster: the same model and stopping rule as ``tarnis.rank``, for graphs
that outgrow one machine.

``rank(edges, client)`` reads an edge list (a Dask DataFrame, or CSV or Parquet files by path or
glob, local or any fsspec URL) on the cluster and never brings the edges to the client:

1. Each part of an edge-list file (about 64 MB, cut after a line break) is read on a worker by
   the compact graph's native edge-list reader, the one of ``CompactGraph.from_edgelist``
   (``tarnis._blocks.read_text``): the same fields, quoting, header rule and weights, names
   interned in a native name table in order of first appearance (source before target, line
   by line). A part after a file's first reads the file's start for its header. A Dask
   DataFrame's partition or a Parquet file is read the same way by the frame reader of
   ``CompactGraph.from_pandas`` / ``from_parquet`` (``tarnis._frames``), from its columns'
   buffers (Arrow strings in place). No Python object is made per name or edge of a file.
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

import warnings

try:
    import distributed  # noqa: F401
    import numpy  # noqa: F401
    import pandas  # noqa: F401
    import pyarrow  # noqa: F401

    with warnings.catch_warnings():
        # This Dask's DataFrame warns at import when its query planner is not installed; the
        # legacy DataFrame is all this package needs.
        warnings.filterwarnings("ignore", message=".*query planning.*", category=FutureWarning)
        warnings.filterwarnings("ignore", message=".*legacy Dask DataFrame.*", category=FutureWarning)
        import dask.dataframe  # noqa: F401
except ImportError as exc:  # pragma: no cover - exercised without Dask installed
    raise ImportError(
        f"tarnis.dask needs Dask, distributed, pandas and pyarrow ({exc}); install them with: pip install tarnis[dask]"
    ) from exc

from tarnis.dask._driver import ClusterRanking, rank

__all__ = ["rank", "ClusterRanking"]

# The public face: both are known by this package's name (in help, reprs and the reference).
rank.__module__ = ClusterRanking.__module__ = __name__
