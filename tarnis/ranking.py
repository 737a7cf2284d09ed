"""The result of one PageRank run: scores aligned with node names, and what the run did.

Every route that ranks (``CompactGraph.pagerank``, ``tarnis.rank``, the cluster route) returns a
``Ranking``. Scores stay in one float64 array; the dict, the pandas Series and the top list are
made from it only when asked for, so a caller who wants the array pays for nothing else.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

__all__ = ["Ranking"]


class Ranking:
    """Scores of one PageRank run, aligned with ``names``.

    ``array[i]`` is the score of ``names[i]``. ``iterations`` is the number of rounds run,
    ``delta`` the summed change of the last one (NaN when none ran) and ``converged`` whether
    the run stopped because that change fell below its threshold rather than at ``max_iter``.
    """

    __slots__ = ("_names", "_array", "iterations", "delta", "converged", "_scores")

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

    def top(self, k: int = 10) -> list[tuple[Any, float]]:
        """The ``k`` best ``(name, score)`` pairs, best first; equal scores keep name order."""
        import numpy as np

        k = max(0, min(int(k), len(self._array)))
        if k == 0:
            return []
        # A stable sort of the negated scores keeps equal scores in name order; NaN sorts last.
        keys = -self._array
        if k < len(keys):
            cut = np.partition(keys, k - 1)[k - 1]
            candidates = np.flatnonzero(keys <= cut)
        else:
            candidates = np.arange(len(keys))
        order = candidates[np.argsort(keys[candidates], kind="stable")][:k]
        return [(self._names[i], float(self._array[i])) for i in order.tolist()]

    def to_pandas(self) -> Any:
        """Scores as a pandas Series named ``"pagerank"``, indexed by node name."""
        import pandas as pd

        return pd.Series(self._array, index=pd.Index(list(self._names), name="node"), name="pagerank", copy=True)

    def __repr__(self) -> str:
        state = "converged" if self.converged else "not converged"
        delta = "nan" if math.isnan(self.delta) else f"{self.delta:.3g}"
        return f"<Ranking of {len(self)} nodes: {self.iterations} iterations, {state}, last change {delta}>"
