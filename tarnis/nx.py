"""Conversion between tarnis graphs and networkx graphs.

Both directions copy every attribute dictionary, so neither graph ever sees a change made to the
other; weights travel as the same float objects, so they stay exact.
"""
from __future__ import annotations

from typing import Any

import networkx  # type: ignore[import-untyped, unused-ignore]

from tarnis.io import Attrs, _bulk, _Edges
from tarnis.kestrum import DiGraph

__all__ = ["from_networkx", "to_networkx"]


def from_networkx(G: Any, *, default_weight: float | None = 1.0) -> DiGraph:
    """A new DiGraph with G's nodes and edges and copies of their attribute dicts.

    Node keys that are not strs become their str(); two keys that give the same name raise
    ValueError. An edge of an undirected G becomes two directed edges, each with its own dict.
    Edge weights are the "weight" attributes as finite floats; an edge without one gets
    default_weight (None: the graph's 0.0). Parallel edges of a multigraph become one edge whose
    weight is the sum of theirs, with the other attributes of the first. G is only read.
    """
    with _bulk():
        return _from_networkx(G, default_weight)


def _from_networkx(G: Any, default_weight: float | None) -> DiGraph:
    names: dict[Any, str] = {}
    collected = _Edges()
    nodes = collected.nodes
    for key, node_attrs in G.nodes(data=True):
        name = key if type(key) is str else str(key)
        if name in nodes:
            other = next(k for k, n in names.items() if n == name)
            raise ValueError(f"nodes {other!r} and {key!r} would both be named {name!r}")
        names[key] = name
        nodes[name] = dict(node_attrs)
    directed = G.is_directed()
    for u, v, data in G.edges(data=True):
        attrs: Attrs = dict(data)
        try:
            collected.weigh(attrs, default_weight)
        except ValueError as exc:
            raise ValueError(f"edge {u!r} -> {v!r}: {exc}") from None
        collected.add(names[u], names[v], attrs, directed)
    return collected.build()


def to_networkx(graph: DiGraph) -> networkx.DiGraph:
    """A new networkx DiGraph with graph's nodes and edges, in their order, and copies of their
    attribute dicts (weights included, as they are)."""
    H = networkx.DiGraph()
    # networkx copies the dicts it is given into its own.
    H.add_nodes_from((name, graph[name].attr or {}) for name in graph.get_node_list())
    H.add_edges_from((u, v, graph[(u, v)].attr or {}) for u, v in graph.get_edge_list())
    return H
