"""A check that a DiGraph's native store and its three dictionaries agree, from the outside.

The store is visible only through what it computes: run_pagerank reads the slot of every name
from node_name2idx_map and walks the store's own edge lists with their native weights. So the
graph is compared with a new graph built from its dictionaries alone; any node, edge or weight
that the store holds differently shows in the scores."""
import gc
import math

from tarnis.kestrum import DiEdge, DiGraph
from tarnis.pagerank import run_pagerank


def dicts(g):
    """node_name2idx_map, edge_name2idx_map and name2attr_map, which the graph's traversal visits
    in this order (after the class, for a subclass)."""
    refs = gc.get_referents(g)
    at = next(i for i, r in enumerate(refs) if r is g.node_name2idx_map)
    node_map, edge_map, attr_map = refs[at : at + 3]
    return node_map, edge_map, attr_map


class Named:
    """A node for add_nodes_from, which reads only `name` and `attr` (DiNode takes exact strs)."""

    def __init__(self, name, attr=None):
        self.name = name
        self.attr = {} if attr is None else attr


def scores(g, names):
    # Distinct teleport shares make the scores depend on which node is which.
    personal = {name: 1.0 + i for i, name in enumerate(names)}
    return run_pagerank(g, personalization=personal, tol=1e-14, max_iter=1000)


def assert_consistent(g, drain=True):
    """Fails unless store and dictionaries describe the same graph. With `drain`, the nodes with
    plain names are then removed one by one (which follows the store's lists), and the graph
    must end with no edges and with only the other nodes in its store."""
    node_map, edge_map, attr_map = dicts(g)
    names = list(node_map)
    slots = list(node_map.values())
    assert all(type(s) is int for s in slots) and len(set(slots)) == len(slots), node_map
    assert all(type(k) is tuple and len(k) == 2 and k[0] in node_map and k[1] in node_map for k in edge_map), edge_map
    assert set(edge_map.values()) <= {0}
    assert len(attr_map) == len(names) + len(edge_map), attr_map
    assert all(n in attr_map for n in names) and all(k in attr_map for k in edge_map), attr_map

    # The store holds exactly as many live nodes as the map names: each starts with 1/count.
    assert run_pagerank(g, max_iter=0) == {n: 1.0 / len(names) for n in names}
    rebuilt = DiGraph()
    rebuilt.add_nodes_from([Named(n) for n in names])
    for s, d in edge_map:
        rebuilt._direct_add_edge(DiEdge(s, d, {"weight": float(attr_map[s, d]["weight"])}))
    got, want = scores(g, names), scores(rebuilt, names)
    assert list(got) == names
    assert all(math.isclose(got[n], want[n], rel_tol=1e-9, abs_tol=1e-15) for n in names), (got, want)

    if drain:
        plain = [n for n in names if type(n) is str]
        for name in plain:
            g.remove_node(name)
            assert all(name not in k for k in edge_map)
        rest = [n for n in names if type(n) is not str]
        assert list(node_map) == rest and edge_map == {} and list(attr_map) == rest
        if rest:
            assert run_pagerank(g, max_iter=0) == {n: 1.0 / len(rest) for n in rest}
