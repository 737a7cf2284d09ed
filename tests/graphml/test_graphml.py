"""GraphML persistence: save_to_file and load_from_file."""

import gc
import gzip
import math
import os
import pathlib
import sys
import time
import warnings
import xml.etree.ElementTree as et
from xml.parsers.expat import ExpatError

import pytest

import tarnis.kestrum as kestrum
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file

from graphml_reference import LOCATION, NS, XSI, reference_save

HEAD = f'<graphml xmlns="{NS}" xmlns:xsi="{XSI}" xsi:schemaLocation="{LOCATION}">'


def reference_text(nodes, edges):
    """The document for `nodes` [(name, attrs)] and `edges` [((src, dst), attrs)], in map order."""
    return reference_save(nodes, edges).decode("utf-8")


class Built:
    """A graph plus the edge dicts it stores (read back without get_edge, which converts weights)."""

    def __init__(self, nodes=(), edges=()):
        self.graph = DiGraph()
        self.edge_attrs = {}
        for name, attrs in nodes:
            self.graph.add_node(DiNode(name, attrs))
        for src, dst, attrs in edges:
            self.add_edge(src, dst, attrs)

    def add_edge(self, src, dst, attrs=None):
        edge = DiEdge(src, dst, attrs)
        self.graph.add_edge(edge)
        self.edge_attrs[(src, dst)] = edge.attr
        return edge

    def reference(self):
        g = self.graph
        nodes = [(name, g[name].attr) for name in g.get_node_list()]
        edges = [(pair, self.edge_attrs[pair]) for pair in g.get_edge_list()]
        return reference_text(nodes, edges)


def case_empty():
    return Built()


def case_values():
    values = {
        "i": 42, "f": 2.5, "tiny": 1e-05, "inf": math.inf, "nan": math.nan, "s": "text", "empty": "",
        "flag": True, "none": None, "list": [1, 2], "tuple": (1,), "dict": {"k": 1},
    }
    return Built([("a", values), ("b", {"i": 2.5}), ("c", {})], [("a", "b", {"label": "x"}), ("b", "a", None)])


def case_node_weight_first():
    # A node declares "weight" as int; every edge weight is then written under that key.
    return Built([("a", {"weight": 1})], [("a", "b", {"weight": 2}), ("b", "c", None)])


def case_shared_name():
    return Built([("a", {"color": "red"})], [("a", "b", {"color": "blue"})])


def case_escaping():
    odd = ['ü "q" <&> \'', "tab\there", "line\nfeed", "cr\rx", "emoji \U0001f600"]
    nodes = [(name, {name: name, "plain": name}) for name in odd]
    return Built(nodes, [(odd[0], odd[1], {"note": "a\tb\nc\"d&<>"})])


def case_removed_and_readded():
    b = Built([("a", {"n": 1}), ("b", {"n": 2}), ("c", {"n": 3})], [("a", "b", None), ("c", "a", {"weight": 4})])
    b.graph.remove_node("b")
    b.graph.add_node(DiNode("d", {"n": 5}))
    b.graph.add_node(DiNode("b", {"n": 6}))
    b.add_edge("b", "d")
    return b


def case_int_weight_after_add():
    b = Built()
    edge = b.add_edge("a", "b")
    edge.attr["weight"] = 3  # stored unchanged: the key is declared "int"
    b.add_edge("b", "a")
    return b


CASES = [case_empty, case_values, case_node_weight_first, case_shared_name, case_escaping,
         case_removed_and_readded, case_int_weight_after_add]


@pytest.fixture(params=CASES, ids=lambda c: c.__name__[5:])
def built(request):
    return request.param()


# ---- the written document ----------------------------------------------------------------------


def test_plain_bytes_match_reference(built, tmp_path):
    target = tmp_path / "g.graphml"
    save_to_file(built.graph, str(target))
    assert target.read_bytes() == built.reference().encode("utf-8")
    assert os.listdir(tmp_path) == ["g.graphml"]


def test_compressed_bytes_match_gzip_open(built, tmp_path, monkeypatch):
    # gzip stamps the time and the target's base name into the header; with the clock fixed the
    # whole file equals what gzip.open on a file of that name writes.
    monkeypatch.setattr(time, "time", lambda: 1_700_000_000.0)
    (tmp_path / "ours").mkdir()
    (tmp_path / "ref").mkdir()
    target = tmp_path / "ours" / "g.graphmlz"
    save_to_file(built.graph, str(target), True)
    with gzip.open(tmp_path / "ref" / "g.graphmlz", "wb") as f:
        f.write(built.reference().encode("utf-8"))
    assert target.read_bytes() == (tmp_path / "ref" / "g.graphmlz").read_bytes()
    assert os.listdir(tmp_path / "ours") == ["g.graphmlz"]


def test_compressed_file_holds_plain_bytes(tmp_path):
    graph = case_values().graph
    save_to_file(graph, str(tmp_path / "g.graphml"))
    save_to_file(graph, file_path=str(tmp_path / "g.graphmlz"), enable_zip=True)
    assert gzip.decompress((tmp_path / "g.graphmlz").read_bytes()) == (tmp_path / "g.graphml").read_bytes()


def test_empty_graph_layout(tmp_path):
    target = tmp_path / "g.graphml"
    save_to_file(DiGraph(), str(target))
    assert target.read_text() == f'<?xml version="1.0" ?>\n{HEAD}\n\t<graph edgedefault="directed"/>\n</graphml>\n'


def test_key_declarations(tmp_path):
    target = tmp_path / "g.graphml"
    save_to_file(case_values().graph, str(target))
    root = et.parse(target).getroot()
    keys = [(k.get("id"), k.get("for"), k.get("attr.name"), k.get("attr.type")) for k in root.iter(f"{{{NS}}}key")]
    assert keys[:4] == [("d0", "node", "i", "int"), ("d1", "node", "f", "float"), ("d2", "node", "tiny", "float"),
                        ("d3", "node", "inf", "float")]
    assert [k[3] for k in keys[4:]] == ["float", "str", "str", "bool", "NoneType", "list", "tuple", "dict",
                                        "str", "float"]
    assert keys[-2:] == [("d12", "edge", "label", "str"), ("d13", "edge", "weight", "float")]


@pytest.mark.parametrize("enable_zip", [1, [0], "yes"])
def test_truthy_enable_zip_compresses(tmp_path, enable_zip):
    target = tmp_path / "g.graphmlz"
    save_to_file(case_shared_name().graph, str(target), enable_zip)
    assert gzip.decompress(target.read_bytes()).startswith(b"<?xml")


@pytest.mark.parametrize("enable_zip", [None, 0, []])
def test_falsy_enable_zip_writes_plain(tmp_path, enable_zip):
    target = tmp_path / "g.graphml"
    save_to_file(case_shared_name().graph, str(target), enable_zip)
    assert target.read_bytes().startswith(b"<?xml")


def test_save_reads_the_dict_weight_and_changes_nothing(tmp_path):
    b = case_int_weight_after_add()
    b.edge_attrs[("b", "a")]["weight"] = 2.0  # not pushed to the store with update_edge
    g = b.graph
    before = (g.get_node_list(), g.get_edge_list(), {p: dict(a) for p, a in b.edge_attrs.items()})
    save_to_file(g, str(tmp_path / "g.graphml"))
    assert (g.get_node_list(), g.get_edge_list(), {p: dict(a) for p, a in b.edge_attrs.items()}) == before
    assert type(b.edge_attrs[("a", "b")]["weight"]) is int
    texts = [d.text for d in et.parse(tmp_path / "g.graphml").getroot().iter(f"{{{NS}}}data")]
    assert texts == ["3", "2.0"]


def test_subclass_graph_is_saved(tmp_path):
    class MyGraph(DiGraph):
        pass

    g = MyGraph()
    g.add_node(DiNode("a"))
    save_to_file(g, str(tmp_path / "g.graphml"))
    assert load_from_file(str(tmp_path / "g.graphml")).get_node_list() == ["a"]


class Recording:
    """Stands in for a module bound in tarnis.kestrum and notes which of its names are read."""

    def __init__(self, module):
        self.module, self.read = module, set()

    def __getattr__(self, name):
        self.read.add(name)
        return getattr(self.module, name)


# What the element-tree route reads from each module.
ROUTE_READS = {"et": {"Element", "SubElement", "tostring"}, "minidom": {"parseString"}}


@pytest.mark.parametrize("names", [("et",), ("minidom",), ("et", "minidom")])
def test_replaced_bindings_take_the_element_tree_route(tmp_path, monkeypatch, names):
    built = case_removed_and_readded()
    for name in names:
        monkeypatch.setattr(kestrum, name, Recording(getattr(kestrum, name)))
    save_to_file(built.graph, str(tmp_path / "g.graphml"))
    assert (tmp_path / "g.graphml").read_bytes() == built.reference().encode("utf-8")
    assert {name: getattr(kestrum, name).read for name in names} == {name: ROUTE_READS[name] for name in names}
    monkeypatch.setattr(kestrum, "et", Recording(et))
    assert load_from_file(str(tmp_path / "g.graphml")).get_node_list() == built.graph.get_node_list()
    assert kestrum.et.read == {"fromstring"}


@pytest.mark.parametrize("name, call", [
    ("et", lambda path: save_to_file(case_removed_and_readded().graph, path)),
    ("minidom", lambda path: save_to_file(case_removed_and_readded().graph, path)),
    ("et", load_from_file),
])
def test_deleted_binding_is_a_name_error(tmp_path, monkeypatch, name, call):
    path = tmp_path / "g.graphml"
    save_to_file(case_removed_and_readded().graph, str(path))
    monkeypatch.delattr(kestrum, name)
    with pytest.raises(NameError) as info:
        call(str(path))
    assert str(info.value) == f"name '{name}' is not defined"


def test_networkx_reads_our_document(tmp_path):
    nx = pytest.importorskip("networkx")
    b = Built([("a", {"n": 1}), ("b", {"n": 2})], [("a", "b", {"weight": 1.5}), ("b", "c", {"weight": 0.25})])
    save_to_file(b.graph, str(tmp_path / "g.graphml"))
    peer = nx.read_graphml(tmp_path / "g.graphml")
    assert peer.is_directed()
    assert list(peer.nodes(data="n")) == [("a", 1), ("b", 2), ("c", None)]
    assert list(peer.edges(data="weight")) == [("a", "b", 1.5), ("b", "c", 0.25)]


# ---- a save that fails leaves the target as it was ------------------------------------------------


class Unprintable(str):
    def __str__(self):
        raise ZeroDivisionError("no text")


class BadBool:
    def __bool__(self):
        raise ArithmeticError("no truth")


def uninitialised():
    return DiGraph.__new__(DiGraph)


def only_node_map():
    g = DiGraph.__new__(DiGraph)
    g.node_name2idx_map = {"a": 0}
    return g


def none_attr():
    node = DiNode("a")
    del node.attr
    g = DiGraph()
    g.add_node(node)
    return g


def unnamed_entry():
    g = DiGraph()
    g.node_name2idx_map = {"ghost": 0}
    return g


def one_node(attrs):
    def make():
        g = DiGraph()
        g.add_node(DiNode("a", attrs))
        return g
    return make


def growing():
    g = DiGraph()

    class Grows:
        def __str__(self):
            g.add_node(DiNode("late"))
            return "x"

    g.add_node(DiNode("a", {"v": Grows()}))
    g.add_node(DiNode("b"))
    return g


NOTE = "Subclasses of built-in types are not accepted here"
SAVE_FAILURES = [
    # (make graph, file name, positional extras / kwargs, exception, first argument or None)
    pytest.param(lambda: None, "g.graphml", (), {}, TypeError,
                 "Argument 'graph' has incorrect type (expected tarnis.kestrum.DiGraph, got NoneType)", id="graph None"),
    pytest.param(lambda: {}, "g.graphml", (), {}, TypeError,
                 "Argument 'graph' has incorrect type (expected tarnis.kestrum.DiGraph, got dict)", id="graph dict"),
    pytest.param(DiGraph, "g.graphml", (False, 1), {}, TypeError,
                 "save_to_file() takes at most 3 positional arguments (4 given)", id="too many"),
    pytest.param(DiGraph, "g.graphml", (), {"zip": True}, TypeError,
                 "save_to_file() got an unexpected keyword argument 'zip'", id="unknown keyword"),
    pytest.param(DiGraph, "g.graphml", (), {"graph": None}, TypeError,
                 "save_to_file() got multiple values for keyword argument 'graph'", id="repeated"),
    pytest.param(DiGraph, "g.graphml", (BadBool(),), {}, ArithmeticError, "no truth", id="truth test raises"),
    pytest.param(uninitialised, "g.graphml", (), {}, AttributeError,
                 "'NoneType' object has no attribute 'keys'", id="uninitialised graph"),
    pytest.param(only_node_map, "g.graphml", (), {}, TypeError,
                 "'NoneType' object is not subscriptable", id="no attribute map"),
    pytest.param(none_attr, "g.graphml", (), {}, AttributeError,
                 "'NoneType' object has no attribute 'items'", id="attribute dict None"),
    pytest.param(unnamed_entry, "g.graphml", (), {}, KeyError, "ghost", id="name without attributes"),
    pytest.param(one_node({"v": Unprintable("x")}), "g.graphml", (), {}, ZeroDivisionError, "no text",
                 id="str raises"),
    pytest.param(one_node({5: "x"}), "g.graphml", (), {}, TypeError, None, id="attribute name not str"),
    pytest.param(one_node({"v": "bell\x07"}), "g.graphml", (), {}, ExpatError, None, id="control character"),
    pytest.param(growing, "g.graphml", (), {}, RuntimeError, "dictionary changed size during iteration",
                 id="map grows during save"),
    pytest.param(DiGraph, "g.graphmlz", (), {}, ValueError,
                 "You must use .graphml format when enable_zip is False.", id="plain to graphmlz"),
    pytest.param(DiGraph, "g.graphml", (), {"enable_zip": True}, ValueError,
                 "You must use .graphmlz format when enable_zip is True.", id="zip to graphml"),
    pytest.param(DiGraph, "g.GRAPHML", (), {}, ValueError,
                 "You must use .graphml format when enable_zip is False.", id="upper-case plain"),
    pytest.param(DiGraph, "g.GRAPHMLZ", (True,), {}, ValueError,
                 "You must use .graphmlz format when enable_zip is True.", id="upper-case zip"),
    pytest.param(DiGraph, "g.graphml.bak", (), {}, ValueError,
                 "You must use .graphml format when enable_zip is False.", id="further suffix"),
    # The document is built before the suffix is looked at.
    pytest.param(one_node({"v": Unprintable("x")}), "g.graphmlz", (), {}, ZeroDivisionError, "no text",
                 id="build error before suffix"),
]


@pytest.mark.parametrize("make, name, extra, kwargs, exc, message", SAVE_FAILURES)
def test_failed_save_leaves_target(tmp_path, make, name, extra, kwargs, exc, message):
    target = tmp_path / name
    target.write_bytes(b"original")
    with pytest.raises(exc) as info:
        save_to_file(make(), str(target), *extra, **kwargs)
    if message is not None:
        assert info.value.args[0] == message
    assert target.read_bytes() == b"original"
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("path, note", [(pathlib.Path("g.graphml"), False), (type("S", (str,), {})("g.graphml"), True)])
def test_file_path_must_be_exactly_str(path, note):
    with pytest.raises(TypeError) as info:
        save_to_file(DiGraph(), path)
    assert info.value.args[0] == (
        f"Argument 'file_path' has incorrect type (expected str, got {type(path).__name__})")
    assert any(NOTE in n for n in getattr(info.value, "__notes__", [])) == note


@pytest.mark.parametrize("name", ["g.graphmlz", "g.graphml"])  # imported before the suffix test
def test_missing_gzip_fails_before_writing(tmp_path, monkeypatch, name):
    monkeypatch.setitem(sys.modules, "gzip", None)
    with pytest.raises(ImportError):
        save_to_file(DiGraph(), str(tmp_path / name), True)
    assert os.listdir(tmp_path) == []


# ---- round trips ---------------------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (42, 42), (-7, -7), (2.5, 2.5), (1e-05, 1e-05), (math.inf, math.inf), (math.nan, math.nan),
    ("text", "text"), ("", None), (True, "True"), (None, "None"), ([1, 2], "[1, 2]"),
    ("tab\tline\nquote\"<&>", "tab\tline\nquote\"<&>"), ("a\rb", "a\nb"), ("ü\U0001f600", "ü\U0001f600"),
])
@pytest.mark.parametrize("name, enable_zip", [("g.graphml", False), ("g.graphmlz", True)])
def test_value_round_trip(tmp_path, value, expected, name, enable_zip):
    b = Built([("a", {"v": value})], [("a", "b", {"v": value, "weight": 1.5})])
    save_to_file(b.graph, str(tmp_path / name), enable_zip)
    loaded = load_from_file(str(tmp_path / name))
    for attrs in (loaded["a"].attr, loaded[("a", "b")].attr):
        assert type(attrs["v"]) is type(expected)
        assert repr(attrs["v"]) == repr(expected)
    assert loaded[("a", "b")].attr["weight"] == 1.5


def test_structure_round_trip(tmp_path):
    b = case_removed_and_readded()
    save_to_file(b.graph, str(tmp_path / "g.graphml"))
    loaded = load_from_file(str(tmp_path / "g.graphml"))
    assert loaded.get_node_list() == ["a", "c", "d", "b"]
    assert loaded.get_edge_list() == b.graph.get_edge_list() == [("c", "a"), ("b", "d")]
    assert loaded.node_name2idx_map == {"a": 0, "c": 1, "d": 2, "b": 3}
    assert [loaded[n].attr for n in loaded.get_node_list()] == [{"n": 1}, {"n": 3}, {"n": 5}, {"n": 6}]
    assert [loaded[p].attr for p in loaded.get_edge_list()] == [{"weight": 4.0}, {"weight": 0.0}]


def test_special_names_round_trip(tmp_path):
    b = case_escaping()
    save_to_file(b.graph, str(tmp_path / "g.graphml"))
    loaded = load_from_file(str(tmp_path / "g.graphml"))
    assert loaded.get_node_list() == b.graph.get_node_list()  # attribute values keep \t \n \r
    assert loaded.get_edge_list() == b.graph.get_edge_list()
    name = "tab\there"
    assert loaded[name].attr == {name: name, "plain": name}
    assert loaded["cr\rx"].attr == {"cr\rx": "cr\nx", "plain": "cr\nx"}  # texts: XML line ends


@pytest.mark.parametrize("make", [case_node_weight_first, case_int_weight_after_add])
def test_weights_under_an_int_key_do_not_load(tmp_path, make):
    save_to_file(make().graph, str(tmp_path / "g.graphml"))
    with pytest.raises(ValueError, match="invalid literal for int"):
        load_from_file(str(tmp_path / "g.graphml"))


# ---- loading foreign and handmade documents -----------------------------------------------------------


def test_networkx_document(tmp_path):
    nx = pytest.importorskip("networkx")
    peer = nx.DiGraph()
    peer.add_node("a", count=3, score=0.5, label="x", flag=True)
    peer.add_node("b")
    peer.add_edge("a", "b", weight=1.5, kind="k")
    peer.add_edge("b", "a", weight=2.0)
    nx.write_graphml(peer, tmp_path / "nx.graphml")
    g = load_from_file(str(tmp_path / "nx.graphml"))
    assert g.get_node_list() == ["a", "b"]
    assert g.get_edge_list() == [("a", "b"), ("b", "a")]
    # "long", "double" and "boolean" are kept as text; weights still become floats.
    assert g["a"].attr == {"count": "3", "score": "0.5", "label": "x", "flag": "True"}
    assert g["b"].attr == {}
    assert g[("a", "b")].attr == {"weight": 1.5, "kind": "k"}
    assert g[("b", "a")].attr == {"weight": 2.0}


def test_igraph_document(tmp_path):
    igraph = pytest.importorskip("igraph")
    peer = igraph.Graph(directed=True)
    peer.add_vertices(3)
    peer.vs["name"] = ["a", "b", "c"]
    peer.vs["score"] = [1.5, 2, 0]
    peer.add_edges([(0, 1), (2, 0)])
    peer.es["weight"] = [2.5, 1]
    peer.write_graphml(str(tmp_path / "ig.graphml"))
    g = load_from_file(str(tmp_path / "ig.graphml"))
    assert g.get_node_list() == ["n0", "n1", "n2"]
    assert g.get_edge_list() == [("n0", "n1"), ("n2", "n0")]
    assert g["n1"].attr == {"name": "b", "score": "2"}
    assert [g[p].attr["weight"] for p in g.get_edge_list()] == [2.5, 1.0]


def document(body, keys="", root=f'<graphml xmlns="{NS}">', decl='<?xml version="1.0"?>\n'):
    return f"{decl}{root}{keys}{body}</graphml>"


def key(id, name, type):
    return f'<key id="{id}" for="node" attr.name="{name}" attr.type="{type}"/>'


def load_text(tmp_path, text, name="g.graphml"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return load_from_file(str(path))


def test_key_after_graph_is_read(tmp_path):
    text = f'<?xml version="1.0"?><graphml xmlns="{NS}"><graph><node id="a"><data key="k">7</data></node></graph>' \
           f'{key("k", "n", "int")}</graphml>'
    assert load_text(tmp_path, text)["a"].attr == {"n": 7}


def test_nodes_of_all_graphs_come_before_edges(tmp_path):
    # Were the graphs loaded one after the other, the edge would create x before its node element.
    body = '<graph><node id="a"/><edge source="a" target="x"/></graph>' \
           '<graph><node id="x"><data key="k">1</data></node></graph>'
    g = load_text(tmp_path, document(body, key("k", "n", "int")))
    assert g.get_node_list() == ["a", "x"]
    assert g["x"].attr == {"n": 1}
    assert g.get_edge_list() == [("a", "x")]


@pytest.mark.parametrize("body, keys, node, expected", [
    pytest.param('<graph/>', "", None, None, id="empty graph"),
    pytest.param('<graph><node id="a"/><edge source="a" target="z"/></graph>', "", "z", {}, id="unknown endpoint"),
    pytest.param('<graph><node id="a"><data key="k">1</data><data key="j">2</data></node></graph>',
                 key("k", "n", "int") + key("j", "n", "str"), "a", {"n": "2"}, id="same name twice: later wins"),
    pytest.param('<graph><node id="a"><data key="k">3</data></node></graph>',
                 key("k", "n", "int") + key("k", "m", "float"), "a", {"m": 3.0}, id="key id redeclared"),
    pytest.param('<graph><node id="a"><data key="k"> 7 </data><data key="j">1_000</data></node></graph>',
                 key("k", "n", "int") + key("j", "m", "int"), "a", {"n": 7, "m": 1000}, id="int() forms"),
    pytest.param('<graph><node id="a"><data key="k">-1e3</data><data key="j"> inf </data></node></graph>',
                 key("k", "n", "float") + key("j", "m", "float"), "a", {"n": -1000.0, "m": math.inf},
                 id="float() forms"),
    pytest.param('<graph><node id="a"><data key="k"/><data key="j">true</data></node></graph>',
                 key("k", "n", "str") + key("j", "m", "boolean"), "a", {"n": None, "m": "true"}, id="kept as text"),
    pytest.param('<graph><node id="a"><data key="k">1</data></node></graph>', key("k", "n", "Int"), "a", {"n": "1"},
                 id="type names are case-sensitive"),
    pytest.param('<graph><node id="a"><data key="k">1</data></node></graph>', '<key id="k" attr.name="n"/>', "a",
                 {"n": "1"}, id="no attr.type"),
    pytest.param('<graph><node id="a"><other/><data key="k" extra="1">x</data></node></graph>',
                 key("k", "n", "str"), "a", {"n": "x"}, id="foreign children ignored"),
])
def test_handmade_nodes(tmp_path, body, keys, node, expected):
    g = load_text(tmp_path, document(body, keys))
    if node is None:
        assert g.get_node_list() == [] and g.get_edge_list() == []
    else:
        assert g[node].attr == expected


@pytest.mark.parametrize("data, keys, expected", [
    pytest.param("", "", {"weight": 0.0}, id="no weight"),
    pytest.param('<data key="w">2.5</data>', '<key id="w" for="edge" attr.name="weight" attr.type="str"/>',
                 {"weight": 2.5}, id="weight as text"),
    pytest.param('<data key="w">4</data><data key="c">x</data>', '<key id="w" attr.name="weight" attr.type="int"/>'
                 '<key id="c" attr.name="c" attr.type="string"/>', {"weight": 4.0, "c": "x"}, id="weight as int"),
    pytest.param('<data key="c">x</data>', '<key id="c" attr.name="c" attr.type="string"/>',
                 {"c": "x", "weight": 0.0}, id="weight added last"),
])
def test_handmade_edge_weights(tmp_path, data, keys, expected):
    g = load_text(tmp_path, document(f'<graph><edge id="e0" directed="false" source="a" target="b">{data}</edge>'
                                     f'</graph>', keys))
    attrs = g[("a", "b")].attr
    assert attrs == expected and list(attrs) == list(expected)
    assert type(attrs["weight"]) is float


def test_declared_encoding_has_no_effect(tmp_path):
    text = document('<graph><node id="é"/></graph>', decl='<?xml version="1.0" encoding="ISO-8859-1"?>\n')
    assert load_text(tmp_path, text).get_node_list() == ["é"]


def test_compressed_handmade_document(tmp_path):
    path = tmp_path / "g.graphmlz"
    path.write_bytes(gzip.compress(document('<graph><node id="a"/></graph>').encode()))
    assert load_from_file(str(path)).get_node_list() == ["a"]


# ---- load failures ---------------------------------------------------------------------------------------

GOOD = document('<graph><node id="a"/></graph>')
GRAPH_INT = key("k", "n", "int")
GRAPH_FLOAT = key("k", "n", "float")


def node_data(text):
    return f'<graph><node id="a"><data key="k">{text}</data></node></graph>'


LOAD_FAILURES = [
    # (file name, content or None for no file, exception, first argument or None)
    pytest.param("g.txt", None, FileNotFoundError, "File {path} does not exist.", id="missing txt"),
    pytest.param("g.graphml", None, FileNotFoundError, "File {path} does not exist.", id="missing graphml"),
    pytest.param("g.txt", GOOD, ValueError, "Unsupported file format. Please use .graphml or .graphmlz format.",
                 id="txt"),
    pytest.param("g.GRAPHML", GOOD, ValueError, "Unsupported file format. Please use .graphml or .graphmlz format.",
                 id="upper-case suffix"),
    pytest.param("g.graphmlz", GOOD, gzip.BadGzipFile, None, id="plain text as graphmlz"),
    pytest.param("g.graphmlz", gzip.compress(GOOD.encode())[:-12], EOFError, None, id="truncated gzip"),
    pytest.param("g.graphml", gzip.compress(GOOD.encode()), UnicodeDecodeError, None, id="gzip as graphml"),
    pytest.param("g.graphml", b"<graphml>\xff</graphml>", UnicodeDecodeError, None, id="not utf-8"),
    pytest.param("g.graphml", "<graphml><graph></graphml>", et.ParseError, None, id="malformed"),
    pytest.param("g.graphml", document("<graph/>", root="<graphml>"), ValueError,
                 "Invalid file format. Please use .graphml or .graphmlz format.", id="no namespace"),
    pytest.param("g.graphml", document("<graph/>", root='<graphml xmlns="http://example.org/g">'), ValueError,
                 "Invalid file format. Please use .graphml or .graphmlz format.", id="other namespace"),
    pytest.param("g.graphml", document(f'<graph xmlns="{NS}"/>', root=f'<x:graphml xmlns:x="{NS}">')
                 .replace("</graphml>", "</x:graphml>"), None, None, id="prefixed root is fine"),
    pytest.param("g.graphml", document(node_data("1"), key("k0", "n", "int")), KeyError, "k", id="undeclared key"),
    pytest.param("g.graphml", document('<graph><node id="a"><data>1</data></node></graph>', GRAPH_INT), KeyError,
                 None, id="data without key"),
    pytest.param("g.graphml", document(node_data("1.5"), GRAPH_INT), ValueError,
                 "invalid literal for int() with base 10: '1.5'", id="fraction under int"),
    pytest.param("g.graphml", document(node_data(""), GRAPH_INT), TypeError,
                 "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'",
                 id="no text under int"),
    pytest.param("g.graphml", document(node_data("abc"), GRAPH_FLOAT), ValueError,
                 "could not convert string to float: 'abc'", id="word under float"),
    pytest.param("g.graphml", document(node_data(""), GRAPH_FLOAT), TypeError,
                 "float() argument must be a string or a real number, not 'NoneType'", id="no text under float"),
    pytest.param("g.graphml", document('<graph><node/></graph>'), TypeError,
                 "Argument 'name' has incorrect type (expected str, got NoneType)", id="node without id"),
    pytest.param("g.graphml", document('<graph><edge target="b"/></graph>'), TypeError,
                 "Argument 'src' has incorrect type (expected str, got NoneType)", id="edge without source"),
    pytest.param("g.graphml", document('<graph><edge source="a"/></graph>'), TypeError,
                 "Argument 'dst' has incorrect type (expected str, got NoneType)", id="edge without target"),
    pytest.param("g.graphml", document('<graph><node id="a"/><node id="a"/></graph>'), KeyError,
                 "Node a already exists in the graph.", id="duplicate node"),
    pytest.param("g.graphml", document('<graph><edge source="a" target="b"/><edge source="a" target="b"/></graph>'),
                 KeyError, "Edge a->b already exists in the graph.", id="duplicate edge"),
    pytest.param("g.graphml", document('<graph><edge source="a" target="b"><data key="w">heavy</data></edge></graph>',
                                       '<key id="w" attr.name="weight" attr.type="str"/>'),
                 ValueError, "could not convert string to float: 'heavy'", id="weight not a number"),
    pytest.param("g.graphml", document('<graph><edge source="a" target="b"><data key="w"/></edge></graph>',
                                       '<key id="w" attr.name="weight" attr.type="str"/>'),
                 TypeError, "float() argument must be a string or a real number, not 'NoneType'", id="empty weight"),
]


@pytest.mark.parametrize("name, content, exc, message", LOAD_FAILURES)
def test_load_failures(tmp_path, name, content, exc, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        if exc is None:
            assert load_from_file(str(path)).get_node_list() == []
        else:
            with pytest.raises(exc) as info:
                load_from_file(str(path))
            if message is not None:
                assert info.value.args[0] == message.format(path=path)
            elif exc is KeyError:
                assert info.value.args == (None,)
        del path
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]  # the file was closed


def test_directory_path_raises_oserror(tmp_path):
    (tmp_path / "d.graphml").mkdir()
    with pytest.raises(IsADirectoryError):
        load_from_file(str(tmp_path / "d.graphml"))


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "load_from_file() takes exactly 1 positional argument (0 given)"),
    (("a.graphml", "b"), {}, "load_from_file() takes exactly 1 positional argument (2 given)"),
    ((pathlib.Path("a.graphml"),), {}, "Argument 'file_path' has incorrect type (expected str, got PosixPath)"),
    ((), {"file_path": "a.graphml", "path": "b"}, "load_from_file() got an unexpected keyword argument 'path'"),
])
def test_load_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        load_from_file(*args, **kwargs)
    assert info.value.args[0] == message


# ---- function objects --------------------------------------------------------------------------------------


def test_function_objects():
    assert save_to_file.__qualname__ == "save_to_file" and save_to_file.__module__ == "tarnis.kestrum"
    assert save_to_file.__annotations__ == {"graph": "DiGraph", "file_path": "str", "enable_zip": "bool"}
    assert save_to_file.__defaults__ == (False,)
    assert load_from_file.__annotations__ == {"file_path": "str", "return": "DiGraph"}
