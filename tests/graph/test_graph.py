"""DiGraph: construction, subscripts, node and edge operations, their errors and invariants."""
import gc
import random
import sys

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode

from conftest import graph_of


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert info.value.args == (message,), info.value.args


# ---- construction --------------------------------------------------------------------------


@pytest.mark.parametrize("args", [(), (1000,), (0,), (-5,), (3.7,)])
def test_construction_sizes_nothing(args):
    g = DiGraph(*args)
    assert g.get_node_list() == [] and g.get_edge_list() == []
    g.add_node(DiNode("a"))
    assert g.node_name2idx_map == {"a": 0}


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("5",), TypeError, "an integer is required"),
        ((None,), TypeError, "an integer is required"),
        ((2**40,), OverflowError, "value too large to convert to int"),
        ((-(2**40),), OverflowError, "value too large to convert to int"),
    ],
)
def test_construction_errors(args, exc, message):
    raises(exc, message, DiGraph, *args)


def test_reinit_gives_a_fresh_graph():
    g = graph_of([("a", "b")])
    g.__init__()
    assert g.get_node_list() == [] and g.get_edge_list() == []
    g.add_edge(DiEdge("a", "b"))
    assert g.node_name2idx_map in ({"a": 0, "b": 1}, {"b": 0, "a": 1})


# ---- nodes ---------------------------------------------------------------------------------


def test_removed_slot_is_reused():
    g = graph_of(nodes="abc")
    g.remove_node("b")
    g.add_node(DiNode("d"))
    assert g.node_name2idx_map == {"a": 0, "c": 2, "d": 1}
    assert g.get_node_list() == ["a", "c", "d"]


def test_node_attributes_are_shared_and_update_replaces():
    g = DiGraph()
    g.add_node(DiNode("a", {"x": 1}))
    g.get_node("a")["y"] = 2
    assert g["a"].attr == {"x": 1, "y": 2}
    assert g.get_node("a").attr is g.get_node("a").attr
    new = {"z": 3}
    g.update_node(DiNode("a", new))
    assert g["a"].attr is new


def test_node_errors_change_nothing():
    g = graph_of([("a", "b")])
    raises(KeyError, "Node a already exists in the graph.", g.add_node, DiNode("a"))
    raises(KeyError, 'Node "zz" does not exist in the graph.', g.remove_node, "zz")
    raises(KeyError, 'Node "zz" does not exist in the graph.', g.update_node, DiNode("zz"))
    raises(KeyError, 'Node "zz" does not exist in the graph.', g.get_node, "zz")
    raises(KeyError, 'Node "zz" does not exist in the graph.', g.__getitem__, "zz")
    assert g.get_node_list() == ["a", "b"] or g.get_node_list() == ["b", "a"]
    assert g.get_edge_list() == [("a", "b")]


@pytest.mark.parametrize(
    "batch, bad",
    [
        (["x", "y", "a"], "a"),  # a name already in the graph
        (["x", "y", "x"], "x"),  # a name twice in the same list
    ],
)
def test_add_nodes_from_refuses_before_any_change(batch, bad):
    g = graph_of(nodes="a")
    raises(KeyError, f"Node {bad} already exists in the graph.", g.add_nodes_from, [DiNode(n) for n in batch])
    assert g.node_name2idx_map == {"a": 0}
    g.add_node(DiNode("next"))
    assert g.node_name2idx_map["next"] == 1  # no slot was taken


def test_add_nodes_from_uses_name_and_attr_of_any_object():
    class Plain:
        def __init__(self, name):
            self.name, self.attr = name, {"p": name}

    g = DiGraph()
    g.add_nodes_from([Plain("a"), Plain("b")])
    assert g["b"].attr == {"p": "b"}
    with pytest.raises(AttributeError):
        g.add_nodes_from([object()])
    g.add_nodes_from([])
    assert g.get_node_list() == ["a", "b"]


def test_remove_node_removes_its_edges_only():
    g = graph_of([("a", "b"), ("c", "a"), ("b", "c"), ("a", "a")])
    idx = dict(g.node_name2idx_map)
    g.remove_node("a")
    assert g.get_edge_list() == [("b", "c")]
    assert g.node_name2idx_map == {k: v for k, v in idx.items() if k != "a"}
    assert ("a", "b") not in g and ("c", "a") not in g


# ---- subscripts and membership ------------------------------------------------------------


INVALID = "Invalid key type. Use node name or edge (src, dst) tuple."


@pytest.mark.parametrize("key", [5, ("a", "b", "c"), None, 1.5, ["a", "b"]])
def test_invalid_keys(key):
    g = graph_of([("a", "b")])
    for op in (g.__getitem__, g.__contains__, g.__delitem__):
        raises(TypeError, INVALID, op, key)


def test_subscripts_dispatch():
    g = graph_of([("a", "b", 2.5)])
    assert g["a"].name == "a" and g[("a", "b")].attr == {"weight": 2.5}
    assert "a" in g and ("a", "b") in g and "z" not in g and ("b", "a") not in g
    raises(NotImplementedError, "Subscript assignment not supported by tarnis.kestrum.DiGraph", g.__setitem__, 5, 1)
    del g[("a", "b")]
    assert g.get_edge_list() == []
    del g["a"]
    assert g.get_node_list() == ["b"]
    raises(TypeError, INVALID, iter(g).__next__)


def test_str_subclass_key():
    class S(str):
        pass

    g = graph_of(nodes="a")
    assert S("a") in g
    with pytest.raises(TypeError) as info:
        g[S("a")]
    assert "has incorrect type" in str(info.value)


def test_subclass_overrides_are_used_by_subscripts_and_compound_ops():
    calls = []

    class G(DiGraph):
        def get_node(self, node):
            calls.append(("get_node", node))
            return super().get_node(node)

        def add_nodes_from(self, nodes):
            calls.append(("add_nodes_from", [n.name for n in nodes]))
            return super().add_nodes_from(nodes)

        def _direct_add_edge(self, edge):
            calls.append(("direct", edge.src, edge.dst))
            return super()._direct_add_edge(edge)

    g = G()
    g.add_edge(DiEdge("a", "a"))
    g["a"]
    assert calls == [("add_nodes_from", ["a"]), ("direct", "a", "a"), ("get_node", "a")]


# ---- edges ---------------------------------------------------------------------------------


def test_add_edge_creates_endpoints():
    g = DiGraph()
    g.add_edge(DiEdge("a", "b"))
    assert sorted(g.get_node_list()) == ["a", "b"] and g["a"].attr == {} and g["b"].attr == {}
    assert g.get_edge_list() == [("a", "b")] and g[("a", "b")].attr == {"weight": 0.0}
    g.add_edge(DiEdge("c", "c"))
    assert g.node_name2idx_map["c"] == 2 and ("c", "c") in g


def test_edge_errors_change_nothing():
    g = graph_of([("a", "b")])
    raises(KeyError, "Edge a->b already exists in the graph.", g.add_edge, DiEdge("a", "b"))
    raises(KeyError, "Edge a->z does not exist in the graph.", g.update_edge, DiEdge("a", "z"))
    raises(KeyError, "Edge b->a does not exist in the graph.", g.remove_edge, ("b", "a"))
    raises(KeyError, 'Edge "b->a" does not exist in the graph.', g.get_edge, ("b", "a"))
    raises(ValueError, "need more than 1 value to unpack", g.get_edge, ("a",))
    raises(ValueError, "need more than 0 values to unpack", g.remove_edge, ())
    raises(ValueError, "too many values to unpack (expected 2)", g.get_edge, ("a", "b", "c"))
    assert g.get_edge_list() == [("a", "b")] and len(g.get_node_list()) == 2


@pytest.mark.parametrize(
    "attr, exc, message",
    [
        ({}, KeyError, "weight"),
        (None, TypeError, "'NoneType' object is not subscriptable"),
        ({"weight": "2"}, TypeError, None),
    ],
)
def test_bad_weight_in_add_edge_leaves_new_endpoints(attr, exc, message):
    e = DiEdge("a", "b")
    e.attr = attr
    g = DiGraph()
    with pytest.raises(exc) as info:
        g.add_edge(e)
    if message:
        assert info.value.args == (message,)
    assert sorted(g.get_node_list()) == ["a", "b"] and g.get_edge_list() == []


def test_int_weight_stays_int_in_dict():
    e = DiEdge("a", "b")
    e["weight"] = 5
    g = DiGraph()
    g.add_edge(e)
    assert g[("a", "b")].attr["weight"] == 5.0  # get_edge runs the constructor's weight rule
    assert type(e.attr["weight"]) is float


def test_add_edges_from():
    g = graph_of([("a", "b")])
    raises(KeyError, "Edge a->b already exists in the graph.", g.add_edges_from, [DiEdge("x", "y"), DiEdge("a", "b")])
    raises(KeyError, "Edge x->y already exists in the graph.", g.add_edges_from, [DiEdge("x", "y"), DiEdge("x", "y")])
    assert "x" not in g and g.get_edge_list() == [("a", "b")]
    g.add_edges_from([])
    g.add_edges_from([DiEdge("b", "c", {"weight": 2}), DiEdge("c", "a")])
    assert g.get_edge_list() == [("a", "b"), ("b", "c"), ("c", "a")]


def test_add_edges_from_with_a_non_edge_item():
    class Fake:
        src, dst, attr = "p", "q", {"weight": 1.0}

    g = DiGraph()
    with pytest.raises(TypeError) as info:
        g.add_edges_from([DiEdge("a", "b"), Fake()])
    assert str(info.value) == "Argument 'edge' has incorrect type (expected tarnis.kestrum.DiEdge, got Fake)"
    assert set(g.get_node_list()) == {"a", "b", "p", "q"} and g.get_edge_list() == [("a", "b")]


def test_direct_add_edge_refuses_an_existing_pair():
    g = graph_of([("a", "b")])
    raises(KeyError, "Edge a->b already exists in the graph.", g._direct_add_edge, DiEdge("a", "b"))
    raises(KeyError, "zz", g._direct_add_edge, DiEdge("a", "zz"))
    g.remove_edge(("a", "b"))
    assert ("a", "b") not in g  # exactly one native record existed
    # Both names are looked up before either index is converted.
    g.node_name2idx_map["a"] = "x"
    raises(KeyError, "zzz", g._direct_add_edge, DiEdge("a", "zzz"))
    raises(TypeError, "'str' object cannot be interpreted as an integer", g._direct_add_edge, DiEdge("b", "a"))


def test_update_edge_and_get_edge_share_attr():
    g = graph_of([("a", "b"), ("b", "c")])
    e1, e2 = g.get_edge(("a", "b")), g.get_edge(("a", "b"))
    assert e1 is not e2 and e1.attr is e2.attr
    e1["w2"] = 1
    assert g[("a", "b")]["w2"] == 1
    new = {"w2": 1}
    g.update_edge(DiEdge("a", "b", new))
    assert g[("a", "b")].attr is new and new == {"w2": 1, "weight": 0.0}
    assert g.get_edge_list() == [("a", "b"), ("b", "c")]


def test_readding_moves_edge_to_the_end():
    g = graph_of([("a", "b"), ("b", "c")])
    g.remove_edge(("a", "b"))
    raises(KeyError, 'Edge "a->b" does not exist in the graph.', g.get_edge, ("a", "b"))
    g.add_edge(DiEdge("a", "b"))
    assert g.get_edge_list() == [("b", "c"), ("a", "b")]


def test_store_mismatch_is_a_runtime_error():
    g = graph_of([("a", "b")])
    g.node_name2idx_map["b"] = 7  # a caller broke the map; the store refuses politely
    raises(RuntimeError, "Edge a->b does not exist in the C-graph.", g.update_edge, DiEdge("a", "b"))
    raises(RuntimeError, "Failed to remove edge a->b from the C-graph.", g.remove_edge, ("a", "b"))
    raises(RuntimeError, "Failed to remove node b from the C-graph.", g.remove_node, "b")


# ---- graphs without __init__, or with maps set to None -----------------------------------


def test_uninitialised_graph_never_reaches_the_store():
    g = DiGraph.__new__(DiGraph)
    raises(TypeError, "'NoneType' object is not iterable", g.add_node, DiNode("a"))
    raises(TypeError, "'NoneType' object is not iterable", g.__contains__, "a")
    with pytest.raises(AttributeError):
        g.get_node_list()
    g.node_name2idx_map = {"a": 0}
    for call in (
        lambda: g.add_node(DiNode("b")),
        lambda: g.remove_node("a"),
        lambda: g.add_nodes_from([DiNode("b")]),
        lambda: g.compact_node_array(),
        lambda: g.clear(),
    ):
        with pytest.raises((RuntimeError, TypeError, AttributeError)):
            call()


def test_node_map_property():
    g = graph_of(nodes="a")
    m = g.node_name2idx_map
    assert m is g.node_name2idx_map
    raises(TypeError, "Expected dict, got list", setattr, g, "node_name2idx_map", [])
    g.node_name2idx_map = None
    raises(TypeError, "'NoneType' object is not iterable", g.add_node, DiNode("b"))
    del g.node_name2idx_map
    assert g.node_name2idx_map is None


# ---- randomized: the graph against a plain model ---------------------------------------------


class Model:
    """Slots reused oldest-freed first; edges in insertion order."""

    def __init__(self):
        self.slots, self.free, self.nodes, self.edges = [], [], {}, {}

    def add_node(self, name):
        if self.free:
            i = self.free.pop(0)
            self.slots[i] = name
        else:
            i = len(self.slots)
            self.slots.append(name)
        self.nodes[name] = i

    def remove_node(self, name):
        i = self.nodes.pop(name)
        self.slots[i] = None
        self.free.append(i)
        self.edges = {k: v for k, v in self.edges.items() if name not in k}


@pytest.mark.parametrize("seed", range(6))
def test_random_operations_match_model(seed):
    rng = random.Random(seed)
    g, m = DiGraph(), Model()
    names = [f"n{i}" for i in range(25)]
    for _ in range(600):
        op = rng.random()
        a, b = rng.choice(names), rng.choice(names)
        if op < 0.25:
            if a in m.nodes:
                with pytest.raises(KeyError):
                    g.add_node(DiNode(a))
            else:
                g.add_node(DiNode(a))
                m.add_node(a)
        elif op < 0.6:
            w = rng.uniform(0.1, 2)
            if (a, b) in m.edges:
                with pytest.raises(KeyError):
                    g.add_edge(DiEdge(a, b, {"weight": w}))
                continue
            new = set()
            for n in (a, b):
                if n not in m.nodes:
                    new.add(n)
            for n in new:  # same set, same iteration order as the graph's
                m.add_node(n)
            g.add_edge(DiEdge(a, b, {"weight": w}))
            m.edges[(a, b)] = w
        elif op < 0.75:
            if (a, b) in m.edges:
                g.remove_edge((a, b))
                del m.edges[(a, b)]
            else:
                with pytest.raises(KeyError):
                    g.remove_edge((a, b))
        elif op < 0.85:
            if a in m.nodes:
                g.remove_node(a)
                m.remove_node(a)
            else:
                with pytest.raises(KeyError):
                    g.remove_node(a)
        else:
            if (a, b) in m.edges:
                w = rng.uniform(0.1, 2)
                g.update_edge(DiEdge(a, b, {"weight": w}))
                m.edges[(a, b)] = w
        assert g.node_name2idx_map == m.nodes
        assert list(g.node_name2idx_map) == list(m.nodes)
        assert g.get_edge_list() == list(m.edges)
    for (a, b), w in m.edges.items():
        assert (a, b) in g and g[(a, b)]["weight"] == w


# ---- references and memory --------------------------------------------------------------------


def test_no_reference_leaks():
    name, attr, eattr = "node-x", {"k": 1}, {"weight": 1.0}
    g = DiGraph()
    g.add_node(DiNode("hub"))

    def cycle():
        g.add_node(DiNode(name, attr))
        g.add_edge(DiEdge(name, "hub", eattr))
        g.get_node(name), g.get_edge((name, "hub")), g[name], (name, "hub") in g
        g.update_edge(DiEdge(name, "hub", eattr))
        try:
            g.add_node(DiNode(name))
        except KeyError:
            pass
        g.remove_edge((name, "hub"))
        g.add_edge(DiEdge(name, "hub", eattr))
        g.remove_node(name)

    for _ in range(50):
        cycle()
    gc.collect()
    before = [sys.getrefcount(o) for o in (name, attr, eattr)]
    blocks = sys.getallocatedblocks()
    for _ in range(2000):
        cycle()
    gc.collect()
    assert [sys.getrefcount(o) for o in (name, attr, eattr)] == before
    assert sys.getallocatedblocks() - blocks < 200


def test_graph_cycle_is_collected():
    import weakref

    class Marker:
        pass

    g = DiGraph()
    m = Marker()
    g.add_node(DiNode("a", {"graph": g, "m": m}))
    r = weakref.ref(m)
    del g, m
    gc.collect()
    assert r() is None
