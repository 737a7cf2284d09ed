"""tarnis.nx: conversion from and to networkx copies every attribute dict and keeps weights exact."""

import networkx as nx
import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode
from tarnis.nx import from_networkx, to_networkx
from tarnis.pagerank import run_pagerank


def snapshot(G):
    return {n: dict(a) for n, a in G.nodes(data=True)}, {(u, v): dict(a) for u, v, a in G.edges(data=True)}


@pytest.mark.parametrize("cls", [nx.DiGraph, nx.Graph])
def test_from_networkx_copies_and_never_writes_into_G(cls):
    G = cls()
    G.add_node("a", color="red")
    G.add_edge("a", "b", weight=0.1, kind="x")
    G.add_edge("b", "c")  # no weight: gets the default in the copy only
    before = snapshot(G)
    g = from_networkx(G)
    assert snapshot(G) == before
    g["a"]["color"] = "blue"
    g[("a", "b")].attr["kind"] = "y"
    assert snapshot(G) == before
    assert g[("a", "b")].attr["weight"] == 0.1 and g[("b", "c")].attr == {"weight": 1.0}
    if cls is nx.Graph:
        # each direction has a dict of its own
        assert set(g.get_edge_list()) == {("a", "b"), ("b", "a"), ("b", "c"), ("c", "b")}
        assert g[("b", "a")].attr == {"weight": 0.1, "kind": "x"}
        assert g[("a", "b")].attr is not g[("b", "a")].attr
    else:
        assert g.get_edge_list() == [("a", "b"), ("b", "c")]


def test_from_networkx_names_weights_and_parallel_edges():
    G = nx.MultiDiGraph()
    G.add_edge(1, (2, 3), weight=2)
    G.add_edge(1, (2, 3), weight=0.5, kind="second")
    G.add_edge((2, 3), 1)
    g = from_networkx(G, default_weight=None)
    assert g.get_node_list() == ["1", "(2, 3)"]
    assert g[("1", "(2, 3)")].attr == {"weight": 2.5}  # summed, the first edge's other attributes
    assert g[("(2, 3)", "1")].attr == {"weight": 0.0}  # None: the graph's own default


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda G: G.add_nodes_from([1, "1"]), "would both be named '1'"),
        (lambda G: G.add_edge("a", "b", weight="heavy"), "edge 'a' -> 'b': weight 'heavy' is not a number"),
        (lambda G: G.add_edge("a", "b", weight=float("nan")), "not a finite number"),
    ],
)
def test_from_networkx_refuses(build, message):
    G = nx.DiGraph()
    build(G)
    with pytest.raises(ValueError) as info:
        from_networkx(G)
    assert message in str(info.value)


def test_to_networkx_copies_in_order_with_exact_weights():
    g = DiGraph()
    g.add_node(DiNode("z", {"tags": ["t"]}))
    g.add_edge(DiEdge("z", "a", {"weight": 0.1 + 0.2}))
    g.add_edge(DiEdge("a", "z"))
    H = to_networkx(g)
    assert list(H.nodes) == ["z", "a"] and list(H.edges) == [("z", "a"), ("a", "z")]
    assert H.edges["z", "a"]["weight"] == 0.1 + 0.2 and H.edges["a", "z"] == {"weight": 0.0}
    H.nodes["z"]["new"] = 1
    H.edges["z", "a"]["weight"] = 5.0
    assert g["z"].attr == {"tags": ["t"]} and g[("z", "a")].attr["weight"] == 0.1 + 0.2


def test_round_trip_and_ranking_agree_with_networkx():
    G = nx.gnp_random_graph(60, 0.08, seed=3, directed=True)
    for i, (u, v) in enumerate(G.edges):
        G.edges[u, v]["weight"] = 0.5 + (i % 7) / 3
    g = from_networkx(G)
    H = to_networkx(g)
    assert snapshot(nx.relabel_nodes(G, str)) == snapshot(H)
    scores = run_pagerank(g, tol=1e-12, max_iter=1000)
    want = nx.pagerank(G, tol=1e-12, max_iter=1000)
    assert max(abs(scores[str(n)] - want[n]) for n in G) < 1e-9
