"""Many personalised rankings of one graph, made in one pass: ``tarnis.Rankings``.

``CompactGraph.pagerank`` and ``tarnis.rank`` return one when ``personalization`` holds several
vectors. The rounds update every vector per in-edge read, so k rankings cost far less than k
runs; each vector stops on its own, and its scores, ``iterations`` and ``delta`` are those of the
single run with the same arguments, bit for bit. The scores stay in one n x k float64 array (a
node's k scores side by side); each ``Ranking`` is a view of one column of it.
"""

from __future__ import annotations

import math
import os
from collections.abc import Hashable, Iterator, Mapping, Sequence
from typing import Any, overload

from tarnis.ranking import Ranking

__all__ = ["Rankings"]


class Rankings(Sequence[Ranking]):
    """k PageRank runs of one graph, aligned with ``names``: one ``Ranking`` per personalisation
    vector, in the order given (``labels`` holds the keys when a dict of vectors, or a frame's
    set column, named them).

    ``len()`` is k; ``rankings[j]`` (or ``rankings[label]`` for a label that is not an int) and
    iteration give the ``Ranking`` of each vector; ``array`` is the n x k score matrix;
    ``iterations``, ``deltas`` and ``converged`` list what each run did.
    """

    __slots__ = ("_names", "_array", "_labels", "iterations", "deltas", "converged", "_index", "_core")

    def __init__(self, names: Sequence[Any], array: Any, iterations: Sequence[int], deltas: Sequence[float],
                 converged: Sequence[bool], labels: Sequence[Hashable] | None = None) -> None:
        import numpy as np

        array = np.asarray(array, dtype=np.float64)
        k = len(iterations)
        if array.ndim != 2 or array.shape != (len(names), k) or len(deltas) != k or len(converged) != k:
            raise ValueError(f"{len(names)} names and {k} runs but scores of shape {array.shape}")
        if labels is not None and len(labels) != k:
            raise ValueError(f"{k} runs but {len(labels)} labels")
        self._names = names
        self._array = array
        self._labels = None if labels is None else list(labels)
        self.iterations = [int(x) for x in iterations]
        self.deltas = [float(x) for x in deltas]
        self.converged = [bool(x) for x in converged]
        self._index: dict[Any, int] | None = None
        self._core: Any = None  # the native graph that holds `names`, as in Ranking

    @property
    def names(self) -> Sequence[Any]:
        """Node names, in the order of ``array``'s rows."""
        return self._names

    @property
    def labels(self) -> list[Any]:
        """The vectors' labels: the keys of a dict of vectors or a frame's sets, else 0 to k-1."""
        return list(range(len(self))) if self._labels is None else list(self._labels)

    @property
    def array(self) -> Any:
        """Scores as an n x k float64 numpy array: ``array[i, j]`` is the score of ``names[i]`` in
        run j (read-only)."""
        view = self._array.view()
        view.flags.writeable = False
        return view

    def __len__(self) -> int:
        return len(self.iterations)

    def _ranking(self, j: int) -> Ranking:
        r = Ranking(self._names, self._array[:, j], self.iterations[j], self.deltas[j], self.converged[j])
        r._core = self._core
        return r

    @overload
    def __getitem__(self, key: int) -> Ranking: ...
    @overload
    def __getitem__(self, key: slice) -> list[Ranking]: ...
    @overload
    def __getitem__(self, key: Hashable) -> Ranking: ...

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, slice):
            return [self._ranking(j) for j in range(*key.indices(len(self)))]
        if isinstance(key, int) and not isinstance(key, bool):
            j = key + len(self) if key < 0 else key
            if not 0 <= j < len(self):
                raise IndexError(f"run {key} of {len(self)}")
            return self._ranking(j)
        if self._index is None:
            self._index = {label: j for j, label in enumerate(self._labels or ())}
        try:
            return self._ranking(self._index[key])
        except (KeyError, TypeError):
            raise KeyError(key) from None

    def __iter__(self) -> Iterator[Ranking]:
        return (self._ranking(j) for j in range(len(self)))

    def top(self, k: int = 10) -> list[list[tuple[Any, float]]]:
        """Each run's ``k`` best ``(name, score)`` pairs, best first, in ``Ranking.top``'s order."""
        return [r.top(k) for r in self]

    def to_pandas(self) -> Any:
        """Scores as a wide pandas DataFrame indexed by node name, one column per run, named by
        ``labels``."""
        import pandas as pd

        return pd.DataFrame(self._array, index=pd.Index(list(self._names), name="node"), columns=self.labels,
                            copy=True)

    def write_scores(self, path: str | os.PathLike[str], *, format: str | None = None) -> None:
        """Writes every node's scores as a table, one row per node in node order, one column per
        run: the header is node and the labels (format "csv" or "tsv", from the suffix unless
        given). Scores are written exactly (shortest round-trip form). The file is replaced as
        `tarnis.io.write_scores` replaces one: a write that fails leaves the old file as it was."""
        import csv
        import io as _io

        from tarnis.io import _path_str, _score_format, _write_files

        name = _path_str(path)
        fmt = _score_format(name, format)
        if fmt == "json":
            raise ValueError(f"{name}: several rankings are written as a table (.csv or .tsv)")
        names = self._names
        rows = self._array.tolist()

        def write(f: Any) -> None:
            text = _io.TextIOWrapper(f, encoding="utf-8", newline="")
            w = csv.writer(text, delimiter="," if fmt == "csv" else "\t", lineterminator="\n")
            w.writerow(["node", *self.labels])
            for i in range(len(rows)):
                w.writerow([names[i], *rows[i]])
            text.flush()
            text.detach()

        _write_files([(name, write, None)])

    def __repr__(self) -> str:
        done = sum(self.converged)
        rounds = f"{min(self.iterations)}-{max(self.iterations)}" if self.iterations else "0"
        worst = max((d for d in self.deltas if not math.isnan(d)), default=math.nan)
        last = "nan" if math.isnan(worst) else f"{worst:.3g}"
        return (f"<Rankings: {len(self)} runs of {len(self._names)} nodes, {rounds} iterations, {done} converged, "
                f"largest last change {last}>")


# ---- many vectors from what a caller gives ------------------------------------------------------------


def _is_vector_value(v: Any) -> bool:
    """Whether v is a whole vector (a mapping or an array) rather than one node's weight."""
    if isinstance(v, Mapping):
        return True
    if isinstance(v, (str, bytes)):
        return False
    return hasattr(v, "__len__") or getattr(v, "ndim", 0) >= 1


def is_many(value: Any) -> bool:
    """Whether a personalization argument holds several vectors: a list or tuple of mappings or
    arrays, a 2-D array, a dict whose values are mappings or arrays, or a (set, node, weight)
    DataFrame."""
    if value is None or isinstance(value, (str, bytes)):
        return False
    if isinstance(value, Mapping):
        return len(value) > 0 and all(_is_vector_value(v) for v in value.values())
    kind = type(value)
    if kind.__module__.startswith("pandas") and hasattr(value, "columns"):
        return True
    ndim = getattr(value, "ndim", None)
    if ndim is not None:
        return int(ndim) == 2
    if isinstance(value, (list, tuple)):
        return len(value) > 0 and all(_is_vector_value(v) for v in value)
    return False


def split(value: Any, what: str) -> tuple[list[Any], list[Hashable] | None]:
    """The vectors of a many-vector argument, in order, and their labels (None for a list or a 2-D
    array). A 2-D array gives its columns, each as its own contiguous array."""
    import numpy as np

    if isinstance(value, Mapping):
        return list(value.values()), list(value.keys())
    kind = type(value)
    if kind.__module__.startswith("pandas") and hasattr(value, "columns"):
        return _frame_sets(value, what)
    if getattr(value, "ndim", None) == 2:
        arr = np.asarray(value, dtype=np.float64)
        return [np.ascontiguousarray(arr[:, j]) for j in range(arr.shape[1])], None
    return list(value), None


def _frame_sets(frame: Any, what: str) -> tuple[list[Any], list[Hashable]]:
    """A DataFrame of (set, node, weight) rows as one mapping per set, sets in order of first
    appearance; columns named set, node and weight, else the first three. A node repeated in a
    set has its weights added."""
    cols = list(frame.columns)
    if all(c in cols for c in ("set", "node", "weight")):
        s, n, w = "set", "node", "weight"
    elif len(cols) >= 3:
        s, n, w = cols[:3]
    else:
        raise ValueError(f"{what} as a DataFrame needs set, node and weight columns, not {cols!r}")
    sets: dict[Hashable, dict[Hashable, float]] = {}
    for label, node, weight in zip(frame[s].tolist(), frame[n].tolist(), frame[w].tolist()):
        weights = sets.setdefault(label, {})
        weights[node] = weights.get(node, 0.0) + float(weight)
    if not sets:
        raise ValueError(f"{what}: the DataFrame holds no rows")
    return list(sets.values()), list(sets.keys())


def _vectors_of(graph: Any, value: Any, k: int, labels: list[Hashable] | None, what: str) -> Any:
    """init_score or dangling_weight for k runs: one vector for all (a mapping or an n-array,
    checked and divided by its sum as a single run does), or one per run as personalization's
    vectors are given (a dict with the same labels, or k vectors), as an n x k array."""
    import numpy as np

    if not is_many(value):
        return graph._vector(value, what)
    vectors, own = split(value, what)
    if labels is not None and own is not None:
        if set(own) != set(labels) or len(own) != len(labels):
            raise ValueError(f"{what} must have the labels of personalization: {labels!r}")
        by_label = dict(zip(own, vectors))
        vectors = [by_label[label] for label in labels]
    if len(vectors) != k:
        raise ValueError(f"{what} holds {len(vectors)} vectors for {k} personalization vectors")
    out = np.empty((graph.num_nodes, k), dtype=np.float64)
    for j, v in enumerate(vectors):
        out[:, j] = graph._vector(v, _name(what, j, labels))
    return out


def _name(what: str, j: int, labels: list[Hashable] | None) -> str:
    return f"{what}[{labels[j]!r}]" if labels is not None else f"{what}[{j}]"


def rank_many(graph: Any, init_score: Any, personalization: Any, dangling_weight: Any, alpha: float, max_iter: int,
              tol: float, what: str | None = None) -> Rankings:
    """The k runs of a compact graph, one per personalization vector, in one pass of the native
    rounds; each vector made and checked as a single run makes it, each run stopped and judged
    by the same rule (`tarnis.ranking._outcome`)."""
    import numpy as np

    from tarnis.ranking import _checked_run, _nothing_to_rank, _outcome

    alpha, max_iter, tol = _checked_run(alpha, max_iter, tol)
    n = graph.num_nodes
    if n == 0:
        raise _nothing_to_rank(what)
    vectors, labels = split(personalization, "personalization")
    k = len(vectors)
    if k == 0:
        raise ValueError("personalization holds no vectors")
    _check_fits(n, k)
    pers = np.empty((n, k), dtype=np.float64)
    for j, v in enumerate(vectors):
        pers[:, j] = graph._vector(v, _name("personalization", j, labels))
    init = np.full(n, 1.0 / n) if init_score is None else _vectors_of(graph, init_score, k, labels, "init_score")
    dang = pers if dangling_weight is None else _vectors_of(graph, dangling_weight, k, labels, "dangling_weight")
    raw, iterations, deltas = graph._core.rank_many(init, pers, dang, k, alpha, max_iter, tol)
    outcomes = [_outcome(i, d, tol) for i, d in zip(iterations, deltas)]
    result = Rankings(graph.names, np.frombuffer(raw, dtype=np.float64).reshape(n, k), [o[0] for o in outcomes],
                      [o[1] for o in outcomes], [o[2] for o in outcomes], labels)
    result._core = graph._core
    return result


def _check_fits(n: int, k: int) -> None:
    """MemoryError, before anything is made, for k runs whose arrays would not fit in this
    machine's memory: the personalization matrix and the two score arrays, 24 bytes per node and
    run."""
    try:
        physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return
    need = 24 * n * k
    if physical > 0 and need > physical:
        raise MemoryError(f"{k} rankings of {n} nodes need {need / 1e9:.3g} GB (24 bytes per node and ranking: "
                          f"the personalization matrix and two score arrays) and this machine has "
                          f"{physical / 1e9:.3g} GB; rank fewer at a time")
