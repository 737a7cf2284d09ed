"""Pickling and copying of DiNode and DiEdge; DiGraph refuses both."""

import copy
import pickle
import re

import pytest

from tarnis import kestrum
from tarnis.kestrum import DiEdge, DiGraph, DiNode

NODE_TAG = 0x085F084E
EDGE_TAG = 0x0EA2D7EB
NODE_TAGS = (0x085F084E, 0x0103880F, 0x00193B0A)
EDGE_TAGS = (0x0EA2D7EB, 0x0D30BC46, 0x00F22E1F)
unpickle_node = getattr(kestrum, "__kst_unpickle_DiNode")
unpickle_edge = getattr(kestrum, "__kst_unpickle_DiEdge")
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
GRAPH_REFUSAL = "self.graph cannot be converted to a Python object for pickling"


# Module level, so that pickle can find them by name.
class Node(DiNode):
    pass


class Edge(DiEdge):
    pass


def exact(message):
    return "^" + re.escape(message) + "$"


def node_checksum_error(received):
    return exact(f"Incompatible checksums ({received} vs (0x85f084e, 0x103880f, 0x193b0a) = (attr, name))")


# ---- round trips -----------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_node_round_trip(protocol):
    attr = {"color": "red"}
    back = pickle.loads(pickle.dumps(DiNode("a", attr), protocol))
    assert type(back) is DiNode
    assert back.name == "a"
    assert back.attr == attr and back.attr is not attr


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_edge_round_trip_keeps_attr_as_pickled(protocol):
    edge = DiEdge("a", "b", {"weight": 2, "label": "x"})
    edge["weight"] = 3  # an int: unpickling must not run the constructor's float conversion
    back = pickle.loads(pickle.dumps(edge, protocol))
    assert type(back) is DiEdge
    assert (back.src, back.dst) == ("a", "b")
    assert back.attr == {"weight": 3, "label": "x"}
    assert type(back.attr["weight"]) is int


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_subclass_round_trip_keeps_class_and_instance_attributes(protocol):
    node = Node("a", {"k": 1})
    node.extra = [1, 2]
    back = pickle.loads(pickle.dumps(node, protocol))
    assert type(back) is Node
    assert (back.name, back.attr, back.extra) == ("a", {"k": 1}, [1, 2])

    edge = Edge("a", "b")
    edge.note = "n"
    back = pickle.loads(pickle.dumps(edge, protocol))
    assert type(back) is Edge
    assert (back.src, back.dst, back.attr, back.note) == ("a", "b", {"weight": 0.0}, "n")


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", [DiNode, DiEdge, Node])
def test_bare_instance_round_trip(cls, protocol):
    back = pickle.loads(pickle.dumps(cls.__new__(cls), protocol))
    assert type(back) is cls
    assert back.attr is None
    fields = ("name",) if issubclass(cls, DiNode) else ("src", "dst")
    assert all(getattr(back, f) is None for f in fields)


@pytest.mark.parametrize(
    "make",
    [lambda: DiNode("a", {"k": [1]}), lambda: DiEdge("a", "b", {"k": [1]}), lambda: Node("a", {"k": [1]})],
    ids=["node", "edge", "subclass"],
)
def test_copy_shares_attr_and_deepcopy_does_not(make):
    original = make()
    shallow = copy.copy(original)
    deep = copy.deepcopy(original)
    assert type(shallow) is type(original) and type(deep) is type(original)
    assert shallow is not original
    assert shallow.attr is original.attr
    assert deep.attr == original.attr and deep.attr is not original.attr
    assert deep.attr["k"] is not original.attr["k"]


def test_copy_of_subclass_carries_instance_dict():
    node = Node("a")
    node.extra = [1]
    assert copy.copy(node).extra is node.extra
    deep = copy.deepcopy(node)
    assert deep.extra == [1] and deep.extra is not node.extra


def test_pickle_names_the_module_level_reconstruction_functions():
    # The module and function names are stored in every pickle: renaming them breaks old data.
    data = pickle.dumps(DiEdge("a", "b"), 4)
    assert b"tarnis.kestrum" in data and b"__kst_unpickle_DiEdge" in data
    assert pickle.loads(pickle.dumps(unpickle_node)) is unpickle_node


@pytest.mark.parametrize("helper", [DiNode.__reduce__, DiNode.__setstate__, DiEdge.__reduce__, DiEdge.__setstate__,
                                    DiGraph.__reduce__, DiGraph.__setstate__, unpickle_node, unpickle_edge])
def test_pickling_helpers_have_no_docstring(helper):
    assert helper.__doc__ is None


# ---- reduce values ---------------------------------------------------------------------------


def test_reduce_of_node_and_edge_uses_setstate_with_fields_in_alphabetical_order():
    attr = {"k": 1}
    assert DiNode("a", attr).__reduce__() == (unpickle_node, (DiNode, NODE_TAG, None), (attr, "a"))
    assert DiNode("a", attr).__reduce__()[2][0] is attr
    edge = DiEdge("s", "d")
    assert edge.__reduce__() == (unpickle_edge, (DiEdge, EDGE_TAG, None), (edge.attr, "d", "s"))


@pytest.mark.parametrize(
    "cls, func, tag, state",
    [(DiNode, unpickle_node, NODE_TAG, (None, None)), (DiEdge, unpickle_edge, EDGE_TAG, (None, None, None))],
)
def test_reduce_of_bare_instance_passes_state_to_reconstruction(cls, func, tag, state):
    assert cls.__new__(cls).__reduce__() == (func, (cls, tag, state))


def test_reduce_uses_setstate_as_soon_as_one_field_is_set():
    node = DiNode.__new__(DiNode)
    node.name = "a"
    assert node.__reduce__() == (unpickle_node, (DiNode, NODE_TAG, None), (None, "a"))
    edge = DiEdge.__new__(DiEdge)
    edge.src = "s"
    assert edge.__reduce__() == (unpickle_edge, (DiEdge, EDGE_TAG, None), (None, None, "s"))


def test_reduce_of_subclass_appends_only_a_non_empty_instance_dict():
    node = Node("a")
    assert node.__reduce__() == (unpickle_node, (Node, NODE_TAG, None), ({}, "a"))
    node.extra = 5
    assert node.__reduce__() == (unpickle_node, (Node, NODE_TAG, None), ({}, "a", {"extra": 5}))
    bare = Node.__new__(Node)
    assert bare.__reduce__() == (unpickle_node, (Node, NODE_TAG, (None, None)))
    bare.extra = 5
    assert bare.__reduce__() == (unpickle_node, (Node, NODE_TAG, None), (None, None, {"extra": 5}))


def test_reduce_looks_the_reconstruction_function_up_each_time(monkeypatch):
    replacement = object()
    monkeypatch.setattr(kestrum, "__kst_unpickle_DiNode", replacement)
    assert DiNode("a").__reduce__()[0] is replacement


# ---- reconstruction functions ----------------------------------------------------------------


@pytest.mark.parametrize("tag", NODE_TAGS)
def test_unpickle_node_accepts_every_known_tag(tag):
    attr = {"k": 1}
    node = unpickle_node(DiNode, tag, (attr, "a"))
    assert type(node) is DiNode and node.name == "a" and node.attr is attr


@pytest.mark.parametrize("tag", EDGE_TAGS)
def test_unpickle_edge_accepts_every_known_tag(tag):
    edge = unpickle_edge(__kst_type=Edge, __kst_checksum=tag, __kst_state=({}, "d", "s"))
    assert type(edge) is Edge and (edge.src, edge.dst, edge.attr) == ("s", "d", {})


def test_unpickle_without_state_gives_a_bare_instance():
    node = unpickle_node(Node, NODE_TAG, None)
    assert type(node) is Node and node.name is None and node.attr is None


@pytest.mark.parametrize(
    "func, args, exc, message",
    [
        # the tag is converted first, before the state's type is looked at
        (unpickle_node, (DiNode, "x", []), TypeError, exact("'str' object cannot be interpreted as an integer")),
        (unpickle_node, (DiNode, 1.0, None), TypeError, "cannot be interpreted as an integer"),
        (unpickle_node, (DiNode, 2**64, None), OverflowError, None),
        # the state's type comes before the tag's value
        (unpickle_edge, (DiEdge, EDGE_TAG, []), TypeError,
         exact("Argument '__kst_state' has incorrect type (expected tuple, got list)")),
        (unpickle_edge, (DiEdge, 1, []), TypeError,
         exact("Argument '__kst_state' has incorrect type (expected tuple, got list)")),
        (unpickle_node, (DiNode, NODE_TAG, {}), TypeError,
         exact("Argument '__kst_state' has incorrect type (expected tuple, got dict)")),
        # wrong tags, printed from their low 32 bits
        (unpickle_node, (DiNode, 1, None), pickle.PickleError, node_checksum_error("0x1")),
        (unpickle_node, (DiNode, EDGE_TAG, None), pickle.PickleError, node_checksum_error("0xea2d7eb")),
        (unpickle_node, (DiNode, -1, None), pickle.PickleError, node_checksum_error("0xffffffff")),
        (unpickle_node, (DiNode, NODE_TAG + 2**32, None), pickle.PickleError, node_checksum_error("0x85f084e")),
        (unpickle_edge, (DiEdge, NODE_TAG, ()), pickle.PickleError,
         exact("Incompatible checksums (0x85f084e vs (0xea2d7eb, 0xd30bc46, 0xf22e1f) = (attr, dst, src))")),
        # the class to create must be the function's class or a subclass of it
        (unpickle_node, (DiEdge, NODE_TAG, None), TypeError, "not a subtype"),
        (unpickle_edge, (DiNode, EDGE_TAG, None), TypeError, "not a subtype"),
        (unpickle_node, (dict, NODE_TAG, None), TypeError, "not a subtype"),
        (unpickle_node, ("DiNode", NODE_TAG, None), TypeError, "not a type object"),
        # the state goes through the fields' type tests
        (unpickle_node, (DiNode, 0x193B0A, ("a",)), TypeError, exact("Expected dict, got str")),
        (unpickle_node, (DiNode, NODE_TAG, ({}, 5)), TypeError, exact("Expected str, got int")),
        (unpickle_edge, (DiEdge, EDGE_TAG, ({}, "d", b"s")), TypeError, exact("Expected str, got bytes")),
        (unpickle_node, (DiNode, NODE_TAG, ({},)), IndexError, None),
        (unpickle_node, (DiNode, NODE_TAG, ({}, "a", {"x": 1})), AttributeError, "__dict__"),
        (unpickle_node, (DiNode, NODE_TAG), TypeError,
         exact("__kst_unpickle_DiNode() takes exactly 3 positional arguments (2 given)")),
    ],
)
def test_unpickle_failures(func, args, exc, message):
    with pytest.raises(exc, match=message):
        func(*args)


def test_pickle_error_for_wrong_tag_is_raised_through_pickle():
    data = pickle.dumps(DiNode("a"), 2).replace(NODE_TAG.to_bytes(4, "little"), (0x12345678).to_bytes(4, "little"))
    with pytest.raises(pickle.PickleError, match=node_checksum_error("0x12345678")):
        pickle.loads(data)


def test_state_tuple_subclass_is_refused_with_a_note():
    class State(tuple):
        pass

    with pytest.raises(TypeError, match="expected tuple, got State") as info:
        unpickle_node(DiNode, NODE_TAG, State(({}, "a")))
    assert any("Subclasses of built-in types" in note for note in info.value.__notes__)


# ---- __setstate__ and the element after the fields ----------------------------------------------


class Attr(dict):
    pass


@pytest.mark.parametrize(
    "target, state, exc, message",
    [
        (DiNode("a"), None, TypeError, "None"),
        (DiNode("a"), [{}, "a"], TypeError, exact("Expected tuple, got list")),
        (DiEdge("a", "b"), Attr(), TypeError, exact("Expected tuple, got Attr")),
        (DiNode("a"), (Attr(), "a"), TypeError, exact("Expected dict, got Attr")),
        (Node("a"), ({}, None, 1), TypeError, None),  # a truthy extra element that is no mapping
        (DiEdge("a", "b"), ({}, "d"), IndexError, None),
        (DiEdge("a", "b"), (), IndexError, None),
        (DiEdge("a", "b"), ({}, "d", "s", {"x": 1}), AttributeError, "__dict__"),
    ],
)
def test_setstate_failures(target, state, exc, message):
    with pytest.raises(exc, match=message):
        target.__setstate__(state)


def test_setstate_keeps_the_fields_stored_before_a_failure():
    node = DiNode("old", {"old": 1})
    new_attr = {"new": 1}
    with pytest.raises(TypeError, match=exact("Expected str, got int")):
        node.__setstate__((new_attr, 5))
    assert node.attr is new_attr and node.name == "old"

    edge = DiEdge("s0", "d0")
    with pytest.raises(TypeError, match=exact("Expected str, got list")):
        edge.__setstate__((None, "d1", []))
    assert (edge.attr, edge.dst, edge.src) == (None, "d1", "s0")


def test_setstate_replaces_fields_and_accepts_keyword():
    edge = DiEdge("a", "b")
    assert edge.__setstate__(__kst_state=(None, None, "s")) is None
    assert (edge.attr, edge.dst, edge.src) == (None, None, "s")


@pytest.mark.parametrize("extra", [{}, None, 0, ""])
def test_falsy_element_after_the_fields_is_ignored(extra):
    node = DiNode.__new__(DiNode)
    node.__setstate__(({}, "a", extra, "never looked at"))
    assert (node.name, node.attr) == ("a", {})


def test_element_after_the_fields_merges_into_the_instance_dict():
    node = Node("a")
    node.kept = 1
    node.replaced = 1
    node.__setstate__(({}, "b", {"replaced": 2, "added": 3}, "never looked at"))
    assert vars(node) == {"kept": 1, "replaced": 2, "added": 3}
    assert node.name == "b"


# ---- DiGraph refuses ---------------------------------------------------------------------------


class Graph(DiGraph):
    pass


@pytest.mark.parametrize("make", [DiGraph, Graph, lambda: DiGraph.__new__(DiGraph)], ids=["graph", "subclass", "bare"])
@pytest.mark.parametrize(
    "operation",
    [
        *(pytest.param(lambda g, p=p: pickle.dumps(g, p), id=f"dumps-{p}") for p in PROTOCOLS),
        pytest.param(lambda g: pickle.dumps([DiNode("a"), g]), id="dumps-in-list"),
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
        pytest.param(lambda g: copy.deepcopy([g]), id="deepcopy-in-list"),
        pytest.param(lambda g: g.__reduce__(), id="reduce"),
        pytest.param(lambda g: g.__reduce_ex__(2), id="reduce_ex"),
        pytest.param(lambda g: g.__setstate__(None), id="setstate-none"),
        pytest.param(lambda g: g.__setstate__((1, 2)), id="setstate-tuple"),
    ],
)
def test_graph_cannot_be_pickled_or_copied(make, operation):
    # Compared without the notes pickle adds about where in a container the failure arose.
    with pytest.raises(TypeError) as info:
        operation(make())
    assert str(info.value) == GRAPH_REFUSAL
