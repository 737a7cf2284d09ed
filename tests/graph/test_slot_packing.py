"""compact_node_array and clear keep the native store and the graph's dictionaries in step.

The store's slot indices are only visible through node_name2idx_map and through operations that
address the store by index (update_edge and remove_edge refuse an edge the store cannot find at
the mapped indices), so these tests check both sides that way.
"""

import re

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode

from conftest import graph_of


def add(g, name):
    """Adds a node and returns the slot index the store gave it."""
    g.add_node(DiNode(name))
    return g.node_name2idx_map[name]


def assert_store_has_edges(g):
    # Each call addresses the store through the indices in node_name2idx_map.
    for src, dst in g.get_edge_list():
        g.update_edge(DiEdge(src, dst, {"weight": 2.0}))


# ---- compact_node_array -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "removed, expected",
    [
        (("b", "d"), {"a": 0, "c": 1, "e": 2}),
        (("a",), {"b": 0, "c": 1, "d": 2, "e": 3}),
        (("e",), {"a": 0, "b": 1, "c": 2, "d": 3}),
        (("a", "b", "e"), {"c": 0, "d": 1}),
        (("a", "b", "c", "d", "e"), {}),
    ],
    ids=["middle", "front", "end", "several", "all"],
)
def test_slot_packing_closes_gaps(removed, expected):
    g = graph_of(edges=[("a", "c"), ("c", "e"), ("e", "a"), ("d", "b"), ("c", "c")], nodes=["a", "b", "c", "d", "e"])
    for name in removed:
        g.remove_node(name)
    assert g.compact_node_array() is None
    assert g.node_name2idx_map == expected
    assert list(g.node_name2idx_map) == list(expected)  # key order kept
    assert_store_has_edges(g)
    # No free slot is left to reuse, and none is remembered.
    assert add(g, "y") == len(expected)
    assert add(g, "z") == len(expected) + 1


def test_reused_slot_makes_dict_order_differ_from_slot_order():
    g = graph_of(nodes=["a", "b", "c"])
    g.remove_node("a")
    assert add(g, "x") == 0
    g.add_edge(DiEdge("x", "c", {"weight": 1.0}))
    g.add_edge(DiEdge("c", "x", {"weight": 1.0}))
    g.remove_node("b")

    g.compact_node_array()

    assert g.node_name2idx_map == {"x": 0, "c": 1}
    assert list(g.node_name2idx_map) == ["c", "x"]
    # Both edges moved with c (slot 2 -> 1), on its in-list and its out-list.
    assert_store_has_edges(g)
    g.remove_edge(("x", "c"))
    g.remove_edge(("c", "x"))
    assert g.get_edge_list() == []
    assert add(g, "y") == 2


def test_slot_packing_changes_the_same_dict_in_place():
    g = graph_of(nodes=["a", "b", "c"])
    before = g.node_name2idx_map
    g.remove_node("a")
    g.compact_node_array()
    assert g.node_name2idx_map is before
    assert before == {"b": 0, "c": 1}


def test_slot_packing_leaves_attributes_and_edges_alone():
    g = graph_of(edges=[("a", "c")], nodes=["a", "b", "c"])
    g.update_node(DiNode("c", {"color": "red"}))
    g.remove_node("b")
    g.compact_node_array()
    assert g.get_node("c").attr == {"color": "red"}
    assert g.get_edge(("a", "c")).attr == {"weight": 1.0}
    assert g.get_edge_list() == [("a", "c")]


@pytest.mark.parametrize("names", [(), ("a", "b", "c")], ids=["empty", "no-gap"])
def test_slot_packing_without_gap_changes_nothing(names):
    g = graph_of(nodes=names)
    mapping = g.node_name2idx_map
    snapshot = dict(mapping)
    assert g.compact_node_array() is None
    assert g.node_name2idx_map is mapping and mapping == snapshot
    # Returns before the dictionary is looked at.
    g.node_name2idx_map = None
    assert g.compact_node_array() is None


def test_second_slot_packing_is_a_no_op():
    g = graph_of(nodes=["a", "b", "c"])
    g.remove_node("a")
    g.compact_node_array()
    g.node_name2idx_map = None
    assert g.compact_node_array() is None


def test_slot_packing_with_node_map_none_compacts_the_store_first():
    g = graph_of(nodes=["a", "b", "c"])
    mapping = g.node_name2idx_map
    g.remove_node("a")
    g.node_name2idx_map = None
    with pytest.raises(AttributeError, match=re.escape("'NoneType' object has no attribute 'items'")):
        g.compact_node_array()
    g.node_name2idx_map = mapping
    assert mapping == {"b": 1, "c": 2}  # not renumbered
    # The store was packed: slot 0 is no longer free.
    assert add(g, "x") == 2


# ---- clear ------------------------------------------------------------------------------------


def test_clear_empties_store_and_dicts_in_place():
    g = graph_of(edges=[("a", "b"), ("b", "c"), ("d", "a")], nodes=["a", "b", "c", "d"])
    g.remove_node("c")
    mapping = g.node_name2idx_map

    assert g.clear() is None

    assert g.node_name2idx_map is mapping and mapping == {}
    assert g.get_node_list() == [] and g.get_edge_list() == []
    assert "a" not in g and ("a", "b") not in g
    with pytest.raises(KeyError):
        g.get_edge(("a", "b"))  # the attribute map is empty too
    # The store starts afresh: no remembered free slot, no old edge records.
    assert add(g, "b") == 0
    assert add(g, "a") == 1
    g.add_edge(DiEdge("a", "b", {"weight": 3.0}))
    assert_store_has_edges(g)
    assert g.get_edge_list() == [("a", "b")]


def test_clear_of_empty_graph():
    g = DiGraph()
    assert g.clear() is None
    assert add(g, "a") == 0


def test_clear_with_node_map_none_clears_the_store_first():
    g = graph_of(edges=[("a", "b")], nodes=["a", "b"])
    mapping = g.node_name2idx_map
    g.node_name2idx_map = None
    with pytest.raises(AttributeError, match=re.escape("'NoneType' object has no attribute 'clear'")):
        g.clear()
    g.node_name2idx_map = mapping
    assert mapping == {"a": 0, "b": 1}
    assert g.get_edge_list() == [("a", "b")]  # the other dictionaries were not reached
    assert add(g, "c") == 0  # but the store is empty


# ---- uninitialised graph ------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["compact_node_array", "clear"])
def test_graph_without_init_raises(method):
    g = DiGraph.__new__(DiGraph)
    with pytest.raises(RuntimeError, match=re.escape("__init__()")):
        getattr(g, method)()
