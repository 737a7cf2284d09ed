"""The result of one PageRank run, and the rules every ranking route above run_pagerank keeps.

Every route that ranks (``CompactGraph.pagerank``, ``tarnis.rank``, the cluster route, the
command) returns a ``Ranking``. Scores stay in one float64 array; the dict, the pandas Series and
the top list are made from it only when asked for, so a caller who wants the array pays for
nothing else.

The rules live here once: the run's arguments (`_checked_run`), the stopping rule and what it
makes of a run (`_outcome`), and the per-node vectors (`_shares`, `_checked_array`).
``run_pagerank`` keeps its own rule (a summed change below ``tol`` times the node count, 100
rounds): these routes stop once the summed change is below ``tol`` itself, so the stop means the
same on a graph of any size.
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Mapping, Sequence
from typing import Any

__all__ = ["Ranking"]

# The stopping rule of every route above run_pagerank: the summed change of a round below TOL
# (absolute), or MAX_ITER rounds.
ALPHA, MAX_ITER, TOL = 0.85, 1000, 1e-10
_INT32_MAX = 2**31 - 1
# What an input that holds no node is told, on every route.
NOTHING_TO_RANK = "holds no nodes: nothing to rank"


def _nothing_to_rank(what: str | None) -> ValueError:
    return ValueError(f"{what} {NOTHING_TO_RANK}" if what else f"the graph {NOTHING_TO_RANK}")


def _checked_run(alpha: Any, max_iter: Any, tol: Any) -> tuple[float, int, float]:
    """alpha, max_iter and tol as every route takes them: alpha a number in [0, 1], max_iter a
    whole number from 0 to 2**31 - 1, tol a finite number not below 0. ValueError (TypeError for
    a max_iter that is no whole number) before anything is read or ranked."""
    if isinstance(alpha, bool) or isinstance(tol, bool):
        raise TypeError("alpha and tol must be numbers, not booleans")
    a, t = float(alpha), float(tol)
    if not 0.0 <= a <= 1.0:
        raise ValueError(f"alpha must be between 0 and 1, not {alpha!r}")
    if isinstance(max_iter, bool):
        raise TypeError("max_iter must be a whole number, not a boolean")
    m = operator.index(max_iter)
    if not 0 <= m <= _INT32_MAX:
        raise ValueError(f"max_iter must be between 0 and {_INT32_MAX}, not {max_iter!r}")
    if not (math.isfinite(t) and t >= 0.0):
        raise ValueError(f"tol must be a finite number not below 0, not {tol!r}")
    return a, m, t


def _outcome(iterations: int, delta: float, tol: float) -> tuple[int, float, bool]:
    """(iterations, delta, converged) of a run that ran `iterations` rounds, the last changing
    the scores by `delta` summed over all nodes (NaN when none ran): converged when that change
    is below tol, whether the run stopped early for it or at max_iter."""
    iterations, delta = int(iterations), float(delta)
    return iterations, delta, iterations > 0 and delta < tol


def _shares(values: Mapping[Any, Any], what: str) -> tuple[list[Any], list[float]]:
    """A per-node mapping as (names, value / total), total being Python's sum() of the values in
    mapping order, each quotient as run_pagerank computes it. ValueError for an empty mapping, a
    value that is no finite number or is negative, or values that sum to zero or past the
    largest float."""
    if not isinstance(values, Mapping):
        raise TypeError(f"{what} must be a mapping of node name to weight, not {type(values).__name__}")
    if not values:
        raise ValueError(f"{what} is empty: give at least one node a weight above 0")
    for name, value in values.items():
        if isinstance(value, bool) or not isinstance(value, (int, float)) and not hasattr(value, "__float__"):
            raise ValueError(f"{what}[{name!r}] = {value!r} is not a number")
        v = float(value)
        if not math.isfinite(v) or v < 0.0:
            raise ValueError(f"{what}[{name!r}] = {value!r}: weights must be finite and not negative")
    total = sum(values.values())
    if not math.isfinite(float(total)) or total <= 0:
        raise ValueError(f"{what} sums to {float(total)!r}: the weights must have a finite sum above 0")
    return list(values.keys()), [float(v / total) for v in values.values()]


def _checked_array(values: Any, n: int, what: str) -> Any:
    """A node-aligned vector divided by its sum; ValueError for a wrong length, a value that is
    no finite number or is negative, or a sum that is 0 or infinite."""
    import numpy as np

    arr = np.asarray(values, dtype=np.float64)
    if arr.shape != (n,):
        raise ValueError(f"{what} must be a mapping or {n} values aligned with names")
    if not np.isfinite(arr).all() or (arr < 0).any():
        raise ValueError(f"{what}: weights must be finite and not negative")
    total = arr.sum()
    if not (math.isfinite(total) and total > 0):
        raise ValueError(f"{what} sums to {float(total)!r}: the weights must have a finite sum above 0")
    return np.ascontiguousarray(arr / total)


def _contiguous(array: Any) -> Any:
    import numpy as np

    return np.ascontiguousarray(array, dtype=np.float64)


def _name_order(names: Sequence[Any], array: Any, candidates: Any) -> list[int]:
    """The candidates, best score first, equal scores by name (names of kinds that do not
    compare with each other: by kind, then by text)."""
    # A NaN score (only a Ranking made by hand holds one) sorts after every number.
    values = [-v if v == v else math.inf for v in array.tolist()]
    idx = candidates.tolist()
    try:
        return sorted(idx, key=lambda i: (values[i], names[i]))
    except TypeError:
        return sorted(idx, key=lambda i: (values[i], type(names[i]).__name__, str(names[i])))


class Ranking:
    """Scores of one PageRank run, aligned with ``names``.

    ``array[i]`` is the score of ``names[i]``. ``iterations`` is the number of rounds run,
    ``delta`` the summed change of the last one (NaN when none ran) and ``converged`` whether
    the run stopped because that change fell below its threshold rather than at ``max_iter``.
    """

    __slots__ = ("_names", "_array", "iterations", "delta", "converged", "_scores", "_core")

    def __init__(self, names: Sequence[Any], array: Any, iterations: int, delta: float, converged: bool) -> None:
        import numpy as np

        array = np.asarray(array, dtype=np.float64)
        if array.ndim != 1 or len(array) != len(names):
            raise ValueError(f"{len(names)} names but {array.size} scores")
        self._names = names
        self._array = array
        self.iterations = int(iterations)
        self.delta = float(delta)
        self.converged = bool(converged)
        self._scores: dict[Any, float] | None = None
        # The native graph whose name table holds `names`, when one does: it orders and writes
        # the scores natively.
        self._core: Any = None

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled and copied with its names as a list: a native name table stays with its graph.
        names = self._names if isinstance(self._names, (list, tuple, range)) else list(self._names)
        return (Ranking, (names, self._array, self.iterations, self.delta, self.converged))

    @property
    def names(self) -> Sequence[Any]:
        """Node names, in the order of ``array``."""
        return self._names

    @property
    def array(self) -> Any:
        """Scores as a float64 numpy array aligned with ``names`` (read-only)."""
        view = self._array.view()
        view.flags.writeable = False
        return view

    @property
    def scores(self) -> dict[Any, float]:
        """Scores as a dict from node name to score, in the order of ``names``."""
        if self._scores is None:
            self._scores = dict(zip(self._names, self._array.tolist()))
        return self._scores

    def __len__(self) -> int:
        return len(self._array)

    def _native(self) -> Any:
        core = getattr(self, "_core", None)
        return core if core is not None and core.has_names() else None

    def _order(self) -> Any:
        """Every node number, best score first, equal scores by name (an int64 array)."""
        import numpy as np

        array = self._array
        core = self._native()
        if core is not None:
            from tarnis import _compact

            return np.frombuffer(_compact.best_first(core, _contiguous(array)), dtype=np.int64)
        names = self._names
        if isinstance(names, range) and names.step > 0:
            return np.argsort(-array, kind="stable")  # names ascend with the node numbers
        if isinstance(names, list) and names and all(type(x) is int for x in names):
            try:
                return np.lexsort((np.array(names, dtype=np.int64), -array))
            except OverflowError:
                pass
        return np.array(_name_order(names, array, np.arange(len(array))), dtype=np.int64)

    def top(self, k: int = 10) -> list[tuple[Any, float]]:
        """The ``k`` best ``(name, score)`` pairs, best first; equal scores by name, as every
        score table and the command order them."""
        import numpy as np

        array = self._array
        k = max(0, min(int(k), len(array)))
        if k == 0:
            return []
        if k < len(array):
            # Only the nodes that score at least the k-th best can be among the k.
            cut = -np.partition(-array, k - 1)[k - 1]
            candidates = np.flatnonzero(array >= cut) if cut == cut else np.arange(len(array))
        else:
            candidates = np.arange(len(array))
        if len(candidates) > 4 * k + 1024 and self._native() is not None:
            order = self._order()[:k].tolist()  # many ties at the cut: ordered natively
        else:
            order = _name_order(self._names, array, candidates)[:k]
        return [(self._names[i], float(array[i])) for i in order]

    def write_scores(self, path: str | os.PathLike[str], *, format: str | None = None) -> None:
        """Writes every node's score, best first (equal scores by name), as a table with the
        header node,score (format "csv" or "tsv"), one JSON object ("json") or a Parquet table of
        the columns node and score ("parquet", needs pyarrow: ``tarnis[parquet]``); the format
        follows the suffix (.csv, .tsv, .json, .parquet) unless given. Scores are written exactly (shortest
        round-trip form). The file is replaced as `tarnis.io.write_scores` replaces one: a write
        that fails leaves the old file as it was."""
        from tarnis.io import _path_str, _score_format, _scores_output, _write_files

        name = _path_str(path)
        fmt = _score_format(name, format)
        order = self._order()
        array = self._array
        core = self._native()
        if fmt == "parquet":
            from tarnis.io import _parquet_output

            _write_files([_parquet_output(name, self.to_arrow().take(order))])
            return
        if core is not None and fmt != "json":
            from tarnis import _compact

            blocks = _compact.score_table(core, _contiguous(array), order,
                                          "\t" if fmt == "tsv" else ",")

            def write(f: Any) -> None:
                for block in blocks:
                    f.write(block)

            _write_files([(name, write, None)])
            return
        names = self._names
        values = array.tolist()
        _write_files([_scores_output({names[i]: values[i] for i in order.tolist()}, name, format=fmt)])

    def to_pandas(self) -> Any:
        """Scores as a pandas Series named ``"pagerank"``, indexed by node name."""
        import pandas as pd

        return pd.Series(self._array, index=pd.Index(list(self._names), name="node"), name="pagerank", copy=True)

    def to_arrow(self) -> Any:
        """Scores as a pyarrow Table of the columns ``node`` and ``score``, in the order of
        ``names``. Names held in a native name table go over as their bytes (a large string
        column), without a Python object per node; other names keep their Arrow type. Needs
        pyarrow (``tarnis[parquet]``)."""
        from tarnis._frames import _pyarrow

        pa = _pyarrow()
        core = self._native()
        buffers = None
        if core is not None:
            from tarnis import _compact

            buffers = _compact.name_buffers(core)
        if buffers is not None:
            offsets, data = buffers
            nodes = pa.LargeStringArray.from_buffers(len(self._array), pa.py_buffer(offsets), pa.py_buffer(data))
        else:
            nodes = pa.array(list(self._names))
        return pa.table({"node": nodes, "score": pa.array(self._array, type=pa.float64())})

    def __repr__(self) -> str:
        state = "converged" if self.converged else "not converged"
        delta = "nan" if math.isnan(self.delta) else f"{self.delta:.3g}"
        return f"<Ranking of {len(self)} nodes: {self.iterations} iterations, {state}, last change {delta}>"
