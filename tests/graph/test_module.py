"""Import behaviour, names, function objects and the shared calling conventions."""
import builtins
import importlib
import inspect
import struct
import sys

import pytest

import tarnis.kestrum as k


def test_import_twice_and_reload_give_the_same_module():
    again = importlib.import_module("tarnis.kestrum")
    assert again is k
    reloaded = importlib.reload(k)
    assert reloaded is k and reloaded.DiGraph is k.DiGraph
    assert sys.modules["tarnis.kestrum"] is k


def test_star_import_binds_exactly_all():
    ns = {}
    exec("from tarnis.kestrum import *", ns)
    assert sorted(n for n in ns if n != "__builtins__") == sorted(k.__all__)
    assert k.__all__ == ["DiGraph", "DiEdge", "DiNode", "save_to_file", "load_from_file"]


def test_standard_modules_are_bound():
    import os
    import xml.dom.minidom
    import xml.etree.ElementTree

    assert k.os is os and k.et is xml.etree.ElementTree and k.minidom is xml.dom.minidom
    assert k.__builtins__ is builtins
    assert k.__doc__ is None


@pytest.mark.parametrize(
    "cls, fields",
    [
        (k.DiNode, 2),
        (k.DiEdge, 3),
        (k.DiGraph, 4),  # the store and three dicts
    ],
)
def test_classes(cls, fields):
    # Their docstrings: test_docstrings.py. Instances are the object header and their fields, nothing more.
    assert cls.__basicsize__ == object.__basicsize__ + fields * struct.calcsize("P")
    assert cls.__module__ == "tarnis.kestrum"
    assert f"{cls.__module__}.{cls.__qualname__}" == "tarnis.kestrum." + cls.__name__


def test_method_objects_carry_names_docs_and_annotations():
    m = k.DiGraph.add_node
    assert m.__qualname__ == "DiGraph.add_node"
    assert m.__name__ == "add_node"
    assert m.__module__ == "tarnis.kestrum"
    assert m.__annotations__ == {"node": "DiNode"}
    assert k.DiGraph.compact_node_array.__annotations__ == {}
    assert k.DiGraph.get_edge.__annotations__ == {"edge": "tuple[str, str]", "return": "DiEdge"}
    assert k.DiGraph.get_edge_list.__annotations__ == {"return": "list[tuple[str, str]]"}


def test_digraph_namespace_holds_methods_in_creation_order():
    functions = [name for name, value in vars(k.DiGraph).items() if type(value) is type(k.DiGraph.add_node)]
    assert functions == [
        "_direct_add_edge", "add_edge", "add_edges_from", "update_edge", "remove_edge", "add_node", "add_nodes_from",
        "update_node", "remove_node", "get_node_list", "get_edge_list", "get_node", "get_edge", "compact_node_array",
        "clear", "__reduce__", "__setstate__",
    ]


def test_methods_bind_like_python_functions_and_have_signatures():
    g = k.DiGraph()
    bound = g.add_node
    assert bound.__self__ is g and bound.__func__ is k.DiGraph.add_node
    assert str(inspect.signature(k.DiGraph.add_node)) == "(self, node: 'DiNode')"
    assert str(inspect.signature(bound)) == "(node: 'DiNode')"
    assert k.DiGraph.add_node.__kwdefaults__ is None and k.save_to_file.__kwdefaults__ is None
    k.DiGraph.add_node(g, k.DiNode("a"))  # called through the class, like a plain function
    assert g.get_node_list() == ["a"]


def test_unbound_method_needs_a_graph():
    with pytest.raises(TypeError):
        k.DiGraph.get_node_list()
    with pytest.raises(TypeError):
        k.DiGraph.get_node_list(42)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.add_node(), "add_node() takes exactly 1 positional argument (0 given)"),
        (lambda g: g.get_node_list(1), "get_node_list() takes exactly 0 positional arguments (1 given)"),
        (lambda g: g.add_node(k.DiNode("a"), node=k.DiNode("a")), "add_node() got multiple values for keyword argument 'node'"),
        (lambda g: g.add_node(k.DiNode("a"), x=1), "add_node() got an unexpected keyword argument 'x'"),
        (lambda g: k.DiGraph(1, 2), "__init__() takes at most 1 positional argument (2 given)"),
        (lambda g: k.DiNode(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda g: k.DiEdge("a", "b", None, 1), "__init__() takes at most 3 positional arguments (4 given)"),
        (lambda g: k.DiEdge(src="a"), "__init__() takes at least 2 positional arguments (0 given)"),
        (lambda g: g.remove_node(None), "Argument 'node_name' has incorrect type (expected str, got NoneType)"),
        (lambda g: g.add_node(("a", {})), "Argument 'node' has incorrect type (expected tarnis.kestrum.DiNode, got tuple)"),
        (lambda g: g.update_node(None), "Argument 'node' has incorrect type (expected tarnis.kestrum.DiNode, got NoneType)"),
        (lambda g: g.add_nodes_from((k.DiNode("a"),)), "Argument 'nodes' has incorrect type (expected list, got tuple)"),
        (lambda g: g.add_edges_from((k.DiEdge("a", "b"),)), "Argument 'edges' has incorrect type (expected list, got tuple)"),
        (lambda g: g.get_edge(["a", "b"]), "Argument 'edge' has incorrect type (expected tuple, got list)"),
        (lambda g: g.add_edge(None), "Argument 'edge' has incorrect type (expected tarnis.kestrum.DiEdge, got NoneType)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(k.DiGraph())
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


class Str(str):
    pass


class Tup(tuple):
    pass


@pytest.mark.parametrize(
    "call, param, expected",
    [
        (lambda g: g.remove_node(Str("a")), "node_name", "str"),
        (lambda g: g.get_node(Str("a")), "node", "str"),
        (lambda g: g.get_edge(Tup(("a", "b"))), "edge", "tuple"),
        (lambda g: g.add_nodes_from(type("L", (list,), {})()), "nodes", "list"),
        (lambda g: k.DiNode(Str("a")), "name", "str"),
        (lambda g: k.DiNode("a", __import__("collections").OrderedDict()), "attr", "dict"),
    ],
)
def test_builtin_subclasses_are_refused_with_a_note(call, param, expected):
    with pytest.raises(TypeError) as info:
        call(k.DiGraph())
    assert str(info.value).startswith(f"Argument '{param}' has incorrect type (expected {expected}, got ")
    assert len(info.value.__notes__) == 1 and "ubclass" in info.value.__notes__[0]


def test_subclass_of_own_class_is_accepted():
    class Node(k.DiNode):
        pass

    g = k.DiGraph()
    g.add_node(Node("a", {"x": 1}))
    assert g["a"].attr == {"x": 1}


@pytest.mark.parametrize("obj", [k.DiNode("a"), k.DiEdge("a", "b"), k.DiGraph()])
def test_no_undeclared_attributes(obj):
    with pytest.raises(AttributeError):
        obj.color = "red"
