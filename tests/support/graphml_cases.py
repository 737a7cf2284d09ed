"""What the GraphML differential tests share (test_graphml_save.py, test_graphml_load.py,
test_graphml_plain.py): the reference outcome of a call, a loaded graph as a caller sees it, the
check that a call took the native path, and the generators of graphs and documents.

The reference is the plain route written out in Python (graphml_reference.py): ElementTree builds
the tree, tostring serialises it, minidom parses and pretty-prints it; loading reads the file,
decodes it, parses it with ElementTree and builds the graph element by element. save_to_file and
load_from_file must give the same bytes, the same graphs and the same exceptions.
"""

import contextlib
import math
import random
import struct

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import tarnis.kestrum as kestrum
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file

from graphml_reference import NS, reference_load

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# The functions the standard route calls on the module's et and minidom.
STANDARD_ROUTE = [(kestrum.et, "Element"), (kestrum.et, "SubElement"), (kestrum.et, "tostring"),
                  (kestrum.et, "fromstring"), (kestrum.minidom, "parseString")]


@contextlib.contextmanager
def native_only():
    """Shows that a call took the native path: the module keeps its et and minidom (the native
    path stands in only for those), whose functions of the standard route refuse to run."""

    def refuse(name):
        def taken(*args, **kwargs):
            raise AssertionError(f"the standard route was taken ({name})")
        return taken

    saved = [getattr(module, name) for module, name in STANDARD_ROUTE]
    for module, name in STANDARD_ROUTE:
        setattr(module, name, refuse(name))
    try:
        yield
    finally:
        for (module, name), function in zip(STANDARD_ROUTE, saved):
            setattr(module, name, function)


def outcome(call):
    """("ok", result) or ("raised", type, args, position) of call()."""
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - any exception is compared
        return ("raised", type(e), e.args, getattr(e, "position", None), str(e))


def typed(attrs):
    return [(type(k).__name__, repr(k), type(v).__name__, repr(v)) for k, v in attrs.items()]


def describe(graph):
    """Everything a caller can see of a loaded graph: order, slots, attribute dicts with types."""
    nodes, edges = graph.get_node_list(), graph.get_edge_list()
    return (nodes, edges, list(graph.node_name2idx_map.items()),
            [typed(graph[n].attr) for n in nodes], [typed(graph[p].attr) for p in edges])



# ---- generated graphs ----------------------------------------------------------------------------

# Characters worth meeting often: markup, quotes, white space of every kind XML treats specially,
# C1 controls and other characters XML allows, and the planes above the BMP.
SPECIAL = ["&", "<", ">", '"', "'", "\t", "\r", "\n", "\r\n", "\n\r", " ", "]]>", "&amp;", "&#10;", "é", "\x85",
           "\x9f", "\x7f", "\u2028", "\ufffd", "\ue000", "\ufdd0", "\U0001f600", "\U00010000", "\U0010ffff"]
# Characters XML 1.0 does not allow, and lone surrogates.
FORBIDDEN = ["\x00", "\x07", "\x0b", "\x1f", "\ud800", "\udfff", "\ufffe", "\uffff"]

allowed_char = st.one_of(
    st.sampled_from(SPECIAL),
    st.characters(min_codepoint=0x20, max_codepoint=0x7E),
    st.characters(exclude_categories=("Cs", "Cc")).filter(lambda c: c not in "\ufffe\uffff"),
)
any_char = st.one_of(allowed_char, st.sampled_from(FORBIDDEN), st.integers(0, 0x10FFFF).map(chr))

allowed_text = st.lists(allowed_char, max_size=8).map("".join)
any_text = st.lists(st.one_of(allowed_char, allowed_char, any_char), max_size=8).map("".join)

FLOATS = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.0001234, 0.1, 1 / 3, 2.0**53,
          123456789.123, 1e22, 1e-7, 12345678901234567890.0, 0.5, 100.0, 1e100]
INTS = [0, 1, -1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 10**30, -(10**30)]

plain_float = st.one_of(st.sampled_from(FLOATS), st.floats(), st.integers(0, 2**64 - 1).map(
    lambda bits: struct.unpack("<d", struct.pack("<Q", bits))[0]))
plain_value = st.one_of(allowed_text, st.integers(), st.sampled_from(INTS), plain_float, st.booleans(), st.none())


class Text(str):
    """A str subclass: its str() is its own text, but through user code."""


class Number(int):
    pass


class Loud:
    def __str__(self):
        raise ZeroDivisionError("no text for this value")


odd_value = st.one_of(
    st.lists(st.integers(), max_size=3), st.tuples(st.integers()), st.dictionaries(allowed_text, st.integers(),
                                                                                  max_size=2),
    allowed_text.map(Text), st.integers().map(Number), st.just(Loud()), st.just(10**5000), any_text)


@st.composite
def graph_plans(draw, names=allowed_text, attr_names=allowed_text, values=plain_value):
    node_names = draw(st.lists(names, max_size=7, unique=True))
    pool = draw(st.lists(attr_names, min_size=1, max_size=5, unique=True)) + ["weight"]
    nodes = [(n, draw(st.dictionaries(st.sampled_from(pool), values, max_size=4))) for n in node_names]
    endpoints = node_names + draw(st.lists(names, max_size=3))
    edges = []
    if endpoints:
        pairs = draw(st.lists(st.tuples(st.sampled_from(endpoints), st.sampled_from(endpoints)), max_size=10,
                              unique=True))
        for pair in pairs:
            attrs = draw(st.dictionaries(st.sampled_from(pool), values, max_size=3))
            if "weight" in attrs:
                attrs["weight"] = draw(plain_float)  # the edge constructor turns it into a float
            later = draw(st.one_of(st.none(), values))  # replaced after the edge was added
            edges.append((pair, attrs, later))
    return nodes, edges


def build(plan):
    """The graph of a plan and what the reference reads of it, in map order."""
    nodes, edges = plan
    g = DiGraph()
    for name, attrs in nodes:
        g.add_node(DiNode(name, attrs))
    edge_attrs = {}
    for pair, attrs, later in edges:
        edge = DiEdge(pair[0], pair[1], attrs)
        g.add_edge(edge)
        if later is not None:
            edge.attr["weight"] = later
        edge_attrs[pair] = edge.attr
    ref_nodes = [(n, g[n].attr) for n in g.get_node_list()]
    ref_edges = [(p, edge_attrs[p]) for p in g.get_edge_list()]
    return g, ref_nodes, ref_edges


def saved(graph, path, enable_zip=False):
    save_to_file(graph, str(path), enable_zip)
    return path.read_bytes()


def large_plan(seed, nodes=6000, edges=30000):
    rng = random.Random(seed)
    names = [f"n{i}" + ("é" if i % 97 == 0 else "") + ("&<>" if i % 89 == 0 else "") for i in range(nodes)]
    node_list = [(n, {"label": f"L{rng.random()}\t{i}", "size": rng.randrange(-9**9, 9**9)}) if i % 3 == 0 else (n, {})
                 for i, n in enumerate(names)]
    pairs = set()
    while len(pairs) < edges:
        pairs.add((rng.choice(names), rng.choice(names)))
    edge_list = [(p, {"weight": rng.random()} if i % 10 else {"kind": "x" * (i % 7)}, None)
                 for i, p in enumerate(sorted(pairs))]
    return node_list, edge_list



def assert_same_load(path):
    expected = outcome(lambda: describe(reference_load(str(path))))
    got = outcome(lambda: describe(load_from_file(str(path))))
    assert got == expected
    return got



def xml_escape(text, quote):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return text.replace('"', "&quot;") if quote else text


# Data texts as they may stand in a document: numbers in the forms int() and float() take or
# refuse, white space, references, CDATA, comments, processing instructions and children inside.
int_text = st.one_of(st.integers(-10**20, 10**20).map(str), st.sampled_from(
    ["1_000", " 7 ", "\t-3\n", "+5", "-0", "007", "123456789012345678", "-999999999999999999", "99999999999999999999",
     "&#49;&#x32;", "<![CDATA[42]]>", "4<!-- c -->2", "4<?pi x?>2", "\r\n8\r", "1<child/>"]))
float_text = st.one_of(plain_float.map(repr), int_text, st.sampled_from(
    ["1.", ".5", "1e5", "1E-5", "-.5e+3", "1_0.5", "inf", "-Infinity", "nan", "NaN", "1e999", "1e-999", " 2.5\n",
     "0.1000000000000000055511151231257827", "2.5<child>7</child>", "<child/>3"]))
bad_number = st.sampled_from(["abc", "", "0x10", "٣", "1__0", "+", "-", "1e", "e5", "  ", "1 2", "1.5", "<child/>"])
any_text_value = st.one_of(
    allowed_text.map(lambda t: xml_escape(t, False)), float_text,
    st.sampled_from(["&amp;", "&lt;&gt;", "5<child/>6", "<child>7</child>8", "a<!-- c -->b", "&#13;9", "", "<x/>"]))
attr_type = st.sampled_from(["int", "float", "str", "double", "boolean", "Int", " int", None, "long"])
owner_name = st.one_of(allowed_text, st.sampled_from(["a", "b", "c"]))


@st.composite
def documents(draw):
    """GraphML-like documents, mostly loadable, with the variations a reader must get right."""
    # How the root is named: default namespace, a prefix, another namespace, none.
    form = draw(st.sampled_from(["default"] * 12 + ["prefix"] * 3 + ["other", "none", "nested-default"]))
    p = "g:" if form == "prefix" else ""
    if form == "prefix":
        root_open = f'<g:graphml xmlns:g="{NS}">'
    elif form == "other":
        root_open = '<graphml xmlns="http://example.org/graphml">'
    elif form == "none":
        root_open = "<graphml>"
    else:
        root_open = f'<graphml xmlns="{NS}">'
    # Key declarations: (id, type); an absent id or attr.name reads as None.
    keys = []
    parts = []
    for _ in range(draw(st.integers(0, 5))):
        kid = draw(st.sampled_from(["d0", "d1", "d2", "k", "weight", "", None]))
        name = draw(st.sampled_from(["weight", "n", "label", "é&<", "d0", None]))
        type_ = draw(attr_type)
        keys.append((kid, type_))
        attrs = [f'{a}="{xml_escape(v, True)}"' for a, v in (("id", kid), ("attr.name", name), ("attr.type", type_))
                 if v is not None]
        if draw(st.booleans()):
            attrs.insert(draw(st.integers(0, len(attrs))), 'for="node"')
        parts.append(f'<{p}key {" ".join(attrs)}/>')

    def data_elements(edge):
        out = []
        for _ in range(draw(st.integers(0, 3))):
            if keys and draw(st.integers(0, 15)):
                kid, type_ = draw(st.sampled_from(keys))
            else:
                kid, type_ = draw(st.sampled_from(["d9", None])), None
            if type_ == "int":
                text = draw(st.one_of(int_text, int_text, int_text, bad_number))
            elif type_ == "float":
                text = draw(st.one_of(float_text, float_text, float_text, bad_number))
            else:
                text = draw(any_text_value)
            if edge and draw(st.integers(0, 3)) == 0:
                text = draw(float_text)  # may be the weight, which the edge makes a float
            key_attr = "" if kid is None else f' key="{xml_escape(kid, True)}"'
            tag = draw(st.sampled_from([f"{p}data"] * 10 + ["data" if p else "x:data", "other"]))
            extra = ' xmlns:x="urn:x"' if tag.startswith("x:") else ""
            out.append(f"<{tag}{key_attr}{extra}>{text}</{tag}>" if text or draw(st.booleans())
                       else f"<{tag}{key_attr}{extra}/>")
        return draw(st.sampled_from(["", "\n", "<!-- c -->"])).join(out)

    graphs = []
    names = draw(st.lists(owner_name, min_size=1, max_size=8, unique=True))
    fresh_names = iter(names)
    pairs = set()
    for _ in range(draw(st.sampled_from([0, 1, 1, 1, 1, 2]))):
        items = []
        for _ in range(draw(st.integers(0, 8))):
            kind = draw(st.sampled_from(["node"] * 4 + ["edge"] * 4 + ["foreign", "nested"]))
            if kind == "node":
                # Mostly new names; now and then one met before.
                name = next(fresh_names, None) if draw(st.integers(0, 12)) else None
                name = draw(st.sampled_from(names)) if name is None else name
                id_attr = "" if not draw(st.integers(0, 30)) else f' id="{xml_escape(name, True)}"'
                items.append(f"<{p}node{id_attr}>{data_elements(False)}</{p}node>")
            elif kind == "edge":
                pair = (draw(st.sampled_from(names)), draw(st.sampled_from(names)))
                if pair in pairs and draw(st.integers(0, 5)):
                    continue
                pairs.add(pair)
                ends = [f' {a}="{xml_escape(v, True)}"' if draw(st.integers(0, 30)) else ""
                        for a, v in zip(("source", "target"), pair)]
                items.append(f'<{p}edge id="e"{ends[0]}{ends[1]}>{data_elements(True)}</{p}edge>')
            elif kind == "foreign":
                items.append('<x:node xmlns:x="urn:x" id="f"/><!-- note --><?pi data?>')
            else:
                items.append(f'<{p}node id="outer"><{p}graph><{p}node id="inner"/></{p}graph></{p}node>')
        graphs.append(f'<{p}graph edgedefault="directed">' + draw(st.sampled_from(["", "\n", " "])).join(items)
                      + f"</{p}graph>")
    body = parts + graphs
    order = draw(st.permutations(range(len(body))))
    inner = "\n".join(body[i] for i in order)
    root_close = f"</{p}graphml>"
    if form == "nested-default":
        inner = f'<wrapper xmlns="urn:other">{inner}</wrapper>'
    decl = draw(st.sampled_from(['<?xml version="1.0"?>\n', '<?xml version="1.0" encoding="ISO-8859-1"?>', "",
                                 "\ufeff", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n']))
    # A DOCTYPE may declare entities, or name an external subset that makes unknown entities legal
    # for expat but not for ElementTree.
    doctype = draw(st.sampled_from([""] * 10 + ['<!DOCTYPE graphml [<!ENTITY w "2.5">]>', "<!DOCTYPE graphml>",
                                                '<!DOCTYPE graphml SYSTEM "graphml.dtd">']))
    text = decl + doctype + root_open + inner + root_close + draw(st.sampled_from(["", "\n", "<!-- end -->"]))
    if doctype:
        ref = "&w;" if "ENTITY" in doctype else "&undeclared;"
        text = text.replace('edgedefault="directed">', f'edgedefault="directed"><{p}node id="x{ref}"/><x:note xmlns:x="urn:x">a{ref}b</x:note>', 1)
    return text
