"""GraphML saving and loading against the standard-library route, on generated inputs.

The reference here is the plain route written out in Python: ElementTree builds the tree,
tostring serialises it, minidom parses and pretty-prints it; loading reads the file, decodes it,
parses it with ElementTree and builds the graph element by element. save_to_file and
load_from_file must give the same bytes, the same graphs and the same exceptions.
"""

import contextlib
import gzip
import math
import random
import struct
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnis.kestrum as kestrum
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file
from tarnis.pagerank import run_pagerank

from graphml_reference import LOCATION, NS, XSI, reference_load, reference_save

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


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("differential")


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


# ---- saving --------------------------------------------------------------------------------------


@SETTINGS
@given(plan=graph_plans())
def test_save_matches_reference_bytes(workdir, plan):
    g, nodes, edges = build(plan)
    expected = reference_save(nodes, edges)
    with native_only():
        assert saved(g, workdir / "g.graphml") == expected


@SETTINGS
@given(plan=graph_plans(names=any_text, attr_names=st.one_of(any_text, any_text, st.integers(), st.none()),
                        values=st.one_of(plain_value, odd_value)))
def test_save_matches_reference_outcome(workdir, plan):
    g, nodes, edges = build(plan)
    path = workdir / "g.graphml"
    path.write_bytes(b"before")
    expected = outcome(lambda: reference_save(nodes, edges))
    got = outcome(lambda: saved(g, path))
    assert got == expected
    if got[0] == "raised":
        assert path.read_bytes() == b"before"


@SETTINGS
@given(plan=graph_plans())
def test_compressed_save_holds_reference_bytes(workdir, plan):
    g, nodes, edges = build(plan)
    with native_only():
        data = saved(g, workdir / "g.graphmlz", True)
    assert gzip.decompress(data) == reference_save(nodes, edges)


@st.composite
def reshuffled(draw):
    """A plan and changes that move entries within the graph's maps: removals, re-additions,
    replaced attribute dicts, a node map put in another order."""
    plan = draw(graph_plans())
    steps = draw(st.lists(st.tuples(st.sampled_from(["remove node", "readd node", "remove edge", "update node"]),
                                    st.integers(0, 10**6)), max_size=6))
    return plan, steps, draw(st.booleans())


@SETTINGS
@given(case=reshuffled())
def test_save_after_changes_matches_reference(workdir, case):
    (nodes, edges), steps, reverse_node_map = case
    g, _, ref_edges = build((nodes, edges))
    edge_attrs = dict(ref_edges)
    for what, pick in steps:
        names, pairs = g.get_node_list(), g.get_edge_list()
        if what == "remove node" and names:
            g.remove_node(names[pick % len(names)])
        elif what == "readd node" and names:
            name = names[pick % len(names)]
            attrs = g[name].attr
            g.remove_node(name)
            g.add_node(DiNode(name, attrs))
        elif what == "remove edge" and pairs:
            g.remove_edge(pairs[pick % len(pairs)])
        elif what == "update node" and names:
            g.update_node(DiNode(names[pick % len(names)], {"fresh": pick}))
    if reverse_node_map:
        g.node_name2idx_map = dict(reversed(list(g.node_name2idx_map.items())))
    pairs = g.get_edge_list()
    ref_nodes = [(n, g[n].attr) for n in g.node_name2idx_map]
    ref_edges = [(p, edge_attrs[p]) for p in pairs]
    expected = reference_save(ref_nodes, ref_edges)
    with native_only():
        assert saved(g, workdir / "g.graphml") == expected


@pytest.mark.parametrize("value, text", [
    pytest.param("a\r\nb", "a\nb", id="CR LF"), pytest.param("a\rb", "a\nb", id="CR"),
    pytest.param("\r\r\n\n", "\n\n\n", id="CR CR LF LF"), pytest.param("\r", "\n", id="CR alone"),
    pytest.param('q"<&>\'', "q\"&lt;&amp;&gt;'", id="markup"), pytest.param("\t", "\t", id="tab"),
    pytest.param("", None, id="empty"), pytest.param(" ", " ", id="space"),
])
def test_text_forms(workdir, value, text):
    g, nodes, edges = build(([("a", {"v": value})], []))
    with native_only():
        data = saved(g, workdir / "g.graphml").decode()
    assert data.encode() == reference_save(nodes, edges)
    expected = '\t\t\t<data key="d0"/>\n' if text is None else f'\t\t\t<data key="d0">{text}</data>\n'
    assert expected in data


@pytest.mark.parametrize("name, written", [
    ("a\tb", "a&#9;b"), ("a\nb", "a&#10;b"), ("a\rb", "a&#13;b"), ("a\r\nb", "a&#13;&#10;b"),
    ('"<&>\'', "&quot;&lt;&amp;&gt;'"), ("", ""), ("\U0001f600é", "\U0001f600é"),
])
def test_attribute_forms(workdir, name, written):
    g, nodes, edges = build(([(name, {name: 1})], [((name, name), {}, None)]))
    with native_only():
        data = saved(g, workdir / "g.graphml").decode()
    assert data.encode() == reference_save(nodes, edges)
    assert f'<node id="{written}">' in data
    assert f'attr.name="{written}"' in data
    assert f'<edge source="{written}" target="{written}">' in data


def test_float_texts_are_repr(workdir):
    rng = random.Random(1)
    values = FLOATS + [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(3000)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(1000)] + [float(rng.getrandbits(60)) for _ in range(500)]
    values += [float(f"1e{e}") for e in range(-330, 310)] + [float(f"1.5e{e}") for e in range(-330, 310)]
    g, nodes, edges = build(([(f"n{i}", {"x": v}) for i, v in enumerate(values)], []))
    with native_only():
        data = saved(g, workdir / "g.graphml")
    assert data == reference_save(nodes, edges)


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 10**4000, -(10**4299)], ids=["2**63", "-2**63-1", "10**4000",
                                                                                   "-10**4299"])
def test_large_ints(workdir, value):
    g, nodes, edges = build(([("a", {"v": value, "w": 7})], []))
    expected = reference_save(nodes, edges)
    with native_only():
        assert saved(g, workdir / "g.graphml") == expected


def test_int_beyond_digit_limit_raises_like_str(workdir):
    g, nodes, edges = build(([("a", {"v": 10**5000})], []))
    (workdir / "g.graphml").write_bytes(b"before")
    expected = outcome(lambda: reference_save(nodes, edges))
    assert expected[1] is ValueError
    assert outcome(lambda: saved(g, workdir / "g.graphml")) == expected
    assert (workdir / "g.graphml").read_bytes() == b"before"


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


@pytest.mark.parametrize("enable_zip", [False, True])
def test_document_over_many_write_pieces(workdir, enable_zip):
    g, nodes, edges = build(large_plan(3))
    expected = reference_save(nodes, edges)
    assert len(expected) > 3 * 2**20  # several of the writer's pieces
    name = "big.graphmlz" if enable_zip else "big.graphml"
    with native_only():
        data = saved(g, workdir / name, enable_zip)
    assert (gzip.decompress(data) if enable_zip else data) == expected


def test_save_sees_one_state_while_another_thread_adds_nodes(workdir):
    # A compressed write lets other threads run; the file shows the graph as it was at some
    # point: the original nodes and a prefix of the added ones, every edge intact.
    g, _, _ = build(large_plan(4, nodes=3000, edges=20000))
    before = g.get_node_list()
    stop = threading.Event()

    def grow():
        i = 0
        while not stop.is_set():
            g.add_node(DiNode(f"late{i}", {"i": i}))
            i += 1

    thread = threading.Thread(target=grow)
    thread.start()
    try:
        save_to_file(g, str(workdir / "t.graphmlz"), True)
    finally:
        stop.set()
        thread.join()
    loaded = load_from_file(str(workdir / "t.graphmlz"))
    names = loaded.get_node_list()
    late = names[len(before):]
    assert names[:len(before)] == before
    assert late == [f"late{i}" for i in range(len(late))]
    assert len(loaded.get_edge_list()) == 20000


# ---- loading -------------------------------------------------------------------------------------


def assert_same_load(path):
    expected = outcome(lambda: describe(reference_load(str(path))))
    got = outcome(lambda: describe(load_from_file(str(path))))
    assert got == expected
    return got


@SETTINGS
@given(plan=graph_plans())
def test_saved_documents_load_like_reference(workdir, plan):
    g, _, _ = build(plan)
    path = workdir / "g.graphml"
    save_to_file(g, str(path))
    expected = outcome(lambda: describe(reference_load(str(path))))
    with native_only():
        got = outcome(lambda: describe(load_from_file(str(path))))
    assert got == expected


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


@SETTINGS
@given(text=documents())
def test_documents_load_like_reference(workdir, text):
    path = workdir / "d.graphml"
    path.write_bytes(text.encode("utf-8"))
    assert_same_load(path)


@SETTINGS
@given(text=documents(), cut=st.integers(0, 10**6), junk=st.sampled_from(
    [b"", b"<", b"&", b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xe0\x80\xaf", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\x00", b"]]>", b"</x>",
     b"&nope;", b"<a b='1' b='2'/>", b"\xe2\x82", b"<p:x/>"]), compressed=st.booleans())
def test_damaged_documents_fail_like_reference(workdir, text, cut, junk, compressed):
    data = text.encode("utf-8")
    at = cut % (len(data) + 1)
    data = data[:at] + junk + data[at:]
    if compressed:
        path = workdir / "d.graphmlz"
        path.write_bytes(gzip.compress(data))
    else:
        path = workdir / "d.graphml"
        path.write_bytes(data)
    assert_same_load(path)


@pytest.mark.parametrize("compressed", [False, True])
def test_large_document_loads_like_reference(workdir, compressed):
    g, _, _ = build(large_plan(5))
    name = "big.graphmlz" if compressed else "big.graphml"
    save_to_file(g, str(workdir / name), compressed)
    expected = describe(reference_load(str(workdir / name)))
    with native_only():
        assert describe(load_from_file(str(workdir / name))) == expected


@pytest.mark.parametrize("damage", [
    pytest.param(lambda d: d[:-20], id="truncated"),
    pytest.param(lambda d: d[:len(d) // 2] + b"\xff" + d[len(d) // 2:], id="bad byte in the middle"),
    pytest.param(lambda d: d[:len(d) - 100] + b"\x01" + d[len(d) - 100:], id="control character near the end"),
    pytest.param(lambda d: d[:-12] + b"\xe2\x82", id="cut inside a character"),
])
def test_large_damaged_document_fails_like_reference(workdir, damage):
    g, _, _ = build(large_plan(6, nodes=2000, edges=40000))
    save_to_file(g, str(workdir / "big.graphml"))
    path = workdir / "bad.graphml"
    path.write_bytes(damage((workdir / "big.graphml").read_bytes()))
    got = assert_same_load(path)
    assert got[0] == "raised"


@pytest.mark.parametrize("data", [
    pytest.param(b"", id="empty file"),
    pytest.param(gzip.compress(b"<graphml/>")[:-4], id="gzip trailer cut"),
    pytest.param(gzip.compress(b"<graphml/>")[:-8] + b"\0\0\0\0" + gzip.compress(b"<graphml/>")[-4:], id="bad crc"),
    pytest.param(gzip.compress(b"\xff<graphml/>"), id="not utf-8 inside gzip"),
    pytest.param(gzip.compress(f'<graphml xmlns="{NS}"><graph><node id="a"/></graph></graphml>'.encode()),
                 id="good"),
])
def test_compressed_failures_like_reference(workdir, data):
    path = workdir / "c.graphmlz"
    path.write_bytes(data)
    assert_same_load(path)


# ---- large documents ------------------------------------------------------------------------------
# Loading adds the leading run of plain edges as one batch; past the first edge it cannot take
# (undeclared endpoint, repeated pair, a weight DiEdge cannot convert without Python code, a bad
# number) it goes on one edge at a time. Same graph, same exception either way; PageRank scores,
# compared bit for bit, show that every store list came out in the same order.


def ranked(graph):
    pers = {n: 1.0 + (i % 7) for i, n in enumerate(sorted(graph.node_name2idx_map))}
    return {k: v.hex() for k, v in run_pagerank(graph, personalization=pers, max_iter=4, tol=0.0).items()}


def large_document(seed, weight_type, late):
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(400)]
    hubs = names[:3]
    pairs = {}
    while len(pairs) < 3000:
        s = rng.choice(hubs) if rng.random() < 0.25 else rng.choice(names)
        d = rng.choice(hubs) if rng.random() < 0.25 else rng.choice(names)
        pairs.setdefault((s, d), None)
    pairs = list(pairs)

    def weight_text(i):
        if i % 13 == 0:
            return None  # no weight: DiEdge adds 0.0
        if weight_type == "int":
            return str(rng.randrange(1, 10**6))
        return repr(rng.choice([1e-9, 1e-3, 1.0, 1e9]) * (1 + rng.random()))

    lines = [f'<graphml xmlns="{NS}">',
             f'<key id="d0" for="edge" attr.name="weight" attr.type="{weight_type}"/>',
             '<key id="d1" for="node" attr.name="label" attr.type="string"/>',
             '<graph edgedefault="directed">']
    lines += [f'<node id="{n}"><data key="d1">{n.upper()}</data></node>' for n in names]
    for i, (s, d) in enumerate(pairs):
        w = weight_text(i)
        if i == 2000 and late == "undeclared endpoint":
            d = "zz"
        elif i == 2000 and late == "repeated pair":
            s, d = pairs[5]
        elif i == 2000 and late == "bad number":
            w = "abc"
        data = "" if w is None else f'<data key="d0">{w}</data>'
        lines.append(f'<edge source="{s}" target="{d}">{data}</edge>')
    lines += ["</graph>", "</graphml>"]
    return "\n".join(lines)


@pytest.mark.parametrize("late", [None, "undeclared endpoint", "repeated pair", "bad number"])
@pytest.mark.parametrize("weight_type", ["float", "double", "int"])
def test_large_documents_load_like_reference(workdir, weight_type, late):
    path = workdir / "large.graphml"
    path.write_text(large_document(7, weight_type, late), encoding="utf-8")
    expected = outcome(lambda: (lambda g: (describe(g), ranked(g)))(reference_load(str(path))))
    with native_only():
        got = outcome(lambda: (lambda g: (describe(g), ranked(g)))(load_from_file(str(path))))
    assert got == expected
    assert got[0] == ("raised" if late in ("repeated pair", "bad number") else "ok")


# ---- the scanner of plain documents ---------------------------------------------------------------
# Loading opens the file once and first reads it with a scanner of the plain documents GraphML
# writers produce; whatever that does not cover it hands to expat, which reads the file again from
# its start, and expat hands what it does not cover to the element-tree route, which reads it once
# more from its start. So the number of readings from the start tells which reader decided: 1 the
# plain scanner, 2 expat, 3 the element-tree route.

PLAIN, EXPAT, ETREE = 1, 2, 3


@contextlib.contextmanager
def counted_opens():
    """Counts the readings of files from their start while the block runs: the calls of the
    built-in open (gzip.open calls it too), and each seek back to the start of a file it opened
    (a rewind of gzip's reader rewinds its file)."""
    import builtins

    real = builtins.open
    opened = []

    class Counted:
        def __init__(self, f):
            self._f = f

        def seek(self, offset, whence=0):
            if (offset, whence) == (0, 0):
                opened.append("rewind")
            return self._f.seek(offset, whence)

        def __getattr__(self, name):
            return getattr(self._f, name)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self._f.close()

    def counting(*args, **kwargs):
        opened.append(args[0])
        return Counted(real(*args, **kwargs))

    builtins.open = counting
    try:
        yield opened
    finally:
        builtins.open = real


def load_counted(path):
    """(outcome of load_from_file against the reference's, number of readings)."""
    expected = outcome(lambda: describe(reference_load(str(path))))
    with counted_opens() as opened:
        got = outcome(lambda: describe(load_from_file(str(path))))
    assert got == expected
    return got, len(opened)


def write_document(path, data, compressed):
    path.write_bytes(gzip.compress(data) if compressed else data)
    return path


# How a plain document may write a character: in attribute values and in text.
def attr_char(draw, c, quote):
    if c == "&":
        return draw(st.sampled_from(["&amp;", "&#38;", "&#x26;"]))
    if c == "<":
        return draw(st.sampled_from(["&lt;", "&#60;", "&#x3c;"]))
    if c == quote:
        return draw(st.sampled_from(["&quot;" if c == '"' else "&apos;", f"&#{ord(c)};"]))
    if c in "\t\n\r":  # written as is, it reads as a space
        return draw(st.sampled_from([c, f"&#{ord(c)};", f"&#x{ord(c):X};"]))
    return draw(st.sampled_from([c] * 6 + [f"&#{ord(c)};", f"&#x{ord(c):x};"]))


def text_char(draw, c):
    if c in "&<>":
        return {"&": "&amp;", "<": "&lt;", ">": "&gt;"}[c] if draw(st.booleans()) else f"&#{ord(c)};"
    if c == "\r":  # written as is, it reads as a line feed, and CR LF as one
        return draw(st.sampled_from(["\r", "&#13;", "&#xd;"]))
    return draw(st.sampled_from([c] * 6 + [f"&#{ord(c)};"]))


@st.composite
def plain_documents(draw):
    """Documents of the forms the plain scanner reads itself: what the writers of this module,
    networkx, igraph and graph-tool produce, with every variation XML allows in those forms."""
    space = st.sampled_from(["", " ", "\n", "\t", "\r\n", "\r", "  \n  "])
    some_space = st.sampled_from([" ", "\n", "\t", "\r\n", "\r", " \n\t "])

    def attr(name, value):
        quote = draw(st.sampled_from(['"', "'"]))
        text = "".join(attr_char(draw, c, quote) for c in value)
        return f"{draw(some_space)}{name}{draw(space)}={draw(space)}{quote}{text}{quote}"

    def text(value):
        return "".join(text_char(draw, c) for c in value)

    def comment():
        body = draw(st.lists(allowed_char, max_size=4).map("".join)).replace("-", "")
        return f"<!--{body}-->"

    def between():
        return draw(st.sampled_from(["", "\n", "\r\n\t", " "])) + (comment() if not draw(st.integers(0, 4)) else "")

    def element(name, attrs, content):
        if not content and draw(st.booleans()):
            return f"<{name}{''.join(attrs)}{draw(space)}/>"
        return f"<{name}{''.join(attrs)}{draw(space)}>{content}</{name}{draw(space)}>"

    key_ids = ["d0", "d1", "k é", "w"]
    keys = []
    for kid in draw(st.lists(st.sampled_from(key_ids), max_size=4, unique=True)):
        attrs = [attr("id", kid), attr("for", draw(st.sampled_from(["node", "edge"]))),
                 attr("attr.name", draw(st.sampled_from(["weight", "label", "n\t&<é"]))),
                 attr("attr.type", draw(st.sampled_from(["float", "int", "string", "double", "str"])))]
        keys.append(element("key", draw(st.permutations(attrs)), ""))

    def data():
        out = []
        for _ in range(draw(st.integers(0, 2))):
            kid = draw(st.sampled_from(key_ids))
            value = draw(st.one_of(float_text.filter(lambda t: "<" not in t and "&" not in t), allowed_text))
            content = text(value)
            if content and not draw(st.integers(0, 5)):
                cut = draw(st.integers(0, len(content)))
                while cut and content[cut - 1] not in "<>;" and "&" in content[:cut] and ";" not in content[content.rindex("&", 0, cut):cut]:
                    cut -= 1  # not inside a reference
                content = content[:cut] + comment() + content[cut:]
            out.append(element("data", [attr("key", kid)], content))
        return between().join(out)

    names = draw(st.lists(allowed_text, min_size=1, max_size=5, unique=True))
    items = []
    for _ in range(draw(st.integers(0, 6))):
        if draw(st.booleans()):
            items.append(element("node", [attr("id", draw(st.sampled_from(names)))], data()))
        else:
            attrs = [attr("source", draw(st.sampled_from(names))), attr("target", draw(st.sampled_from(names)))]
            if draw(st.booleans()):
                attrs.append(attr("id", "e"))
            items.append(element("edge", draw(st.permutations(attrs)), data()))
    graph = element("graph", [attr("edgedefault", "directed")] + ([attr("id", "G")] if draw(st.booleans()) else []),
                    between().join(items))
    root_attrs = [attr("xmlns", NS)]
    if draw(st.booleans()):
        root_attrs += [attr("xmlns:xsi", XSI), attr("xsi:schemaLocation", LOCATION)]
    root = element("graphml", draw(st.permutations(root_attrs)), between().join(keys + [graph]))
    decl = draw(st.sampled_from(["", '<?xml version="1.0"?>', "<?xml version='1.0' encoding='utf-8'?>",
                                 '<?xml version="1.0" encoding="UTF-8"?>', '<?xml  version = "1.0"  ?>',
                                 '<?xml version="1.0" ?>']))
    return decl + between() + root + between()


@SETTINGS
@given(text=plain_documents(), compressed=st.booleans())
def test_plain_documents_are_read_once(workdir, text, compressed):
    path = write_document(workdir / ("p.graphmlz" if compressed else "p.graphml"), text.encode("utf-8"), compressed)
    assert load_counted(path)[1] == PLAIN


@SETTINGS
@given(text=documents(), compressed=st.booleans())
def test_documents_read_by_one_route_like_reference(workdir, text, compressed):
    # Whichever reader decides, the result is the reference's, and a document is read at most
    # once by each route.
    path = write_document(workdir / ("d.graphmlz" if compressed else "d.graphml"), text.encode("utf-8"), compressed)
    assert 1 <= load_counted(path)[1] <= 3


@SETTINGS
@given(text=plain_documents(), cut=st.integers(0, 10**6), drop=st.integers(0, 2), junk=st.sampled_from(
    ["", "<", ">", "&", "'", '"', "=", "/", " ", "\r", "-", "--", "<!--", "-->", "&#", ";", "]]>", "<?", "<!", ":",
     "\x00", "\x0c", "\udc80", " xmlns:q='urn:q' q:a='1'", " q:a='1'", " xmlns='urn:x'", "</x>", "<x>", "&#xD800;"]))
def test_damaged_plain_documents_like_reference(workdir, text, cut, drop, junk):
    # Bytes added or taken away anywhere: whatever the plain scanner still accepts must read as
    # the reference reads it; everything else is refused as expat or the element-tree route does.
    data = text.encode("utf-8")
    at = cut % (len(data) + 1)
    data = data[:at] + junk.encode("utf-8", "surrogateescape") + data[at + drop:]
    assert_same_load(write_document(workdir / "dp.graphml", data, False))


G = f'<graphml xmlns="{NS}"><key id="d0" for="node" attr.name="v" attr.type="str"/><graph edgedefault="directed">'
END = "</graph></graphml>"


@pytest.mark.parametrize("text, route", [
    # Read by the plain scanner: the outcome, a graph or an error, is the reference's.
    pytest.param(G + '<node id="a"><data key="d0"/></node>' + END, PLAIN, id="empty data element"),
    pytest.param(G + '<node id="a"><data key="d0"></data></node>' + END, PLAIN, id="data without text"),
    pytest.param(G + '<node id="a"><data key="d0"><!--c--></data></node>' + END, PLAIN, id="only a comment"),
    pytest.param(G + '<node id="a"><data key="d0">x<x/>y</data></node>' + END, PLAIN, id="child in data"),
    pytest.param(G + '<node id="a"><data key="d9">1</data></node>' + END, PLAIN, id="undeclared key"),
    pytest.param('<graphml xmlns="urn:other"><graph/></graphml>', PLAIN, id="other namespace"),
    pytest.param('<graphml><graph/></graphml>', PLAIN, id="no namespace"),
    pytest.param('<graphml xmlns=""><graph/></graphml>', PLAIN, id="empty default namespace"),
    pytest.param(G + '<node id="a"/><!---->' + END + "\n<!-- end -->\n", PLAIN, id="comments"),
    pytest.param(G + '<node  id = "a&#x1F600;&#9;b" />' + END, PLAIN, id="reference to a tab"),
    pytest.param(G + '<node id="a"><data key="d0">]]&gt;]>]</data></node>' + END, PLAIN, id="brackets"),
    # Handed to expat, which covers them.
    pytest.param('<!DOCTYPE graphml>' + G + END, ETREE, id="doctype"),
    pytest.param(G + '<node id="a"><data key="d0"><![CDATA[1]]></data></node>' + END, EXPAT, id="cdata"),
    pytest.param(G + '<?pi x?>' + END, EXPAT, id="processing instruction"),
    pytest.param(G + END + '<?pi x?>', EXPAT, id="processing instruction after the root"),
    pytest.param('<?xml version="1.0" standalone="yes"?>' + G + END, EXPAT, id="standalone"),
    pytest.param('<?xml version="1.0" encoding="ISO-8859-1"?>' + G + END, EXPAT, id="other encoding"),
    pytest.param('<?xml version="1.1"?>' + G + END, EXPAT, id="version 1.1"),
    pytest.param("\ufeff" + G + END, EXPAT, id="byte order mark"),
    pytest.param(G.replace("<graphml ", '<g:graphml xmlns:g="urn:g" ') + END.replace("</graphml>", "</g:graphml>"),
                 EXPAT, id="prefixed element"),
    pytest.param(G + '<node id="a" xmlns:x="urn:x" x:y="1"/>' + END, EXPAT, id="prefix below the root"),
    pytest.param(G + '<node id="a" xmlns="urn:x"/>' + END, EXPAT, id="default namespace below the root"),
    pytest.param(G.replace("<graphml ", '<graphml xml:lang="en" ') + END, EXPAT, id="xml prefix"),
    pytest.param(G + '<node id="a" ' + " ".join(f'a{i}="{i}"' for i in range(20)) + "/>" + END, EXPAT,
                 id="many attributes"),
    pytest.param(G + '<node id="&#xE9;"/><node id="\u00e9x"/><nodé/>' + END, EXPAT, id="non-ASCII name"),
    # Not well-formed: the plain scanner and expat both refuse, the element-tree route raises.
    pytest.param(G + '<node id="a" id="b"/>' + END, ETREE, id="duplicate attribute"),
    pytest.param(G.replace("<graphml ", '<graphml xmlns:a="urn:x" xmlns:b="urn:x" a:z="1" b:z="2" ') + END, ETREE,
                 id="duplicate expanded attribute"),
    pytest.param(G.replace("<graphml ", '<graphml u:z="1" ') + END, ETREE, id="unbound prefix"),
    pytest.param(G.replace("<graphml ", '<graphml xmlns:u="" ') + END, ETREE, id="empty prefix binding"),
    pytest.param(G.replace("<graphml ", '<graphml xmlns:u="a}b" ') + END, ETREE, id="separator in a namespace"),
    pytest.param(G + '<node id="a"b="c"/>' + END, ETREE, id="no space between attributes"),
    pytest.param(G + '<node id=a/>' + END, ETREE, id="unquoted value"),
    pytest.param(G + '<node id="a<"/>' + END, ETREE, id="less-than in a value"),
    pytest.param(G + '<node id="a&b"/>' + END, ETREE, id="bare ampersand in a value"),
    pytest.param(G + '<node id="&nbsp;"/>' + END, ETREE, id="undeclared entity"),
    pytest.param(G + '<node id="&#0;"/>' + END, ETREE, id="reference to NUL"),
    pytest.param(G + '<node id="&#xFFFE;"/>' + END, ETREE, id="reference to U+FFFE"),
    pytest.param(G + '<node id="&#x110000;"/>' + END, ETREE, id="reference past U+10FFFF"),
    pytest.param(G + '<node id="&#;"/>' + END, ETREE, id="empty reference"),
    pytest.param(G + '<node id="a"><data key="d0">]]></data></node>' + END, ETREE, id="CDATA end in text"),
    pytest.param(G + '<node id="a"></nodes>' + END, ETREE, id="mismatched end tag"),
    pytest.param(G + '<node id="a"/ >' + END, ETREE, id="space inside empty-element end"),
    pytest.param(G + '< node id="a"/>' + END, ETREE, id="space after less-than"),
    pytest.param(G + '<node id="a"/><!-- a -- b -->' + END, ETREE, id="double hyphen in comment"),
    pytest.param(G + '<node id="a"/><!-- a --->' + END, ETREE, id="comment ending in a hyphen"),
    pytest.param(G + END + "x", ETREE, id="text after the root"),
    pytest.param("x" + G + END, ETREE, id="text before the root"),
    pytest.param(G + END + "<graphml/>", ETREE, id="second root"),
    pytest.param(G + "</graph>", ETREE, id="unclosed root"),
    pytest.param("", ETREE, id="empty"),
    pytest.param(' <?xml version="1.0"?>' + G + END, ETREE, id="declaration not at the start"),
    pytest.param('<?xml version="1.0"encoding="utf-8"?>' + G + END, ETREE, id="no space in declaration"),
    pytest.param('<?xml?>' + G + END, ETREE, id="declaration without version"),
    pytest.param(G + '<node id="a\x01"/>' + END, ETREE, id="control character"),
    pytest.param(G + '<node id="a"/>\x0c' + END, ETREE, id="form feed in text"),
])
def test_plain_scanner_decisions(workdir, text, route):
    path = write_document(workdir / "s.graphml", text.encode("utf-8"), False)
    assert load_counted(path)[1] == route


@pytest.mark.parametrize("data", [
    pytest.param(b"\xff", id="invalid byte"), pytest.param(b"\xc3", id="cut character"),
    pytest.param(b"\xed\xa0\x80", id="surrogate"), pytest.param(b"\xe0\x80\xaf", id="overlong"),
    pytest.param(b"\xf4\x90\x80\x80", id="past U+10FFFF"), pytest.param(b"\xef\xbf\xbf", id="U+FFFF"),
])
@pytest.mark.parametrize("where", ["text", "value", "comment"])
def test_plain_scanner_refuses_bad_utf8(workdir, data, where):
    bad = data.decode("latin-1")
    text = {"text": G + f'<node id="a"><data key="d0">x{bad}</data></node>' + END,
            "value": G + f'<node id="a{bad}"/>' + END, "comment": G + f"<!-- {bad} -->" + END}[where]
    path = write_document(workdir / "u.graphml", text.encode("latin-1"), False)
    assert load_counted(path)[1] == ETREE


# Tokens that a read piece may cut anywhere: the scanner keeps the unfinished tail of a piece.
PIECE = 2**20
STRADDLING = {
    "references": '<node id="a&amp;b&#x1F600;&#13;c"><data key="d0">x&lt;&#233;&#10;y</data></node>',
    "line ends": '<node id="b\r\nc\rd"><data key="d0">1\r\n2\r\r\n3\r</data></node>',
    "multi-byte": '<node id="\u00e9\u20ac\U0001f600"><data key="d0">\U0010ffff\u00e9\u0800</data></node>',
    "quoting": "<edge  target = 'a\"b'\tsource=\"c'd\"\n><data key='d0'/></edge >",
    "comment": '<node id="c"><data key="d0">1<!-- <x> é\U0001f600 - <y> -->2</data></node>',
    "empty and absent text": '<node id="d"><data key="d0"></data><data key="d0"/></node>',
}


@pytest.mark.parametrize("compressed", [False, True])
@pytest.mark.parametrize("name", list(STRADDLING))
def test_tokens_across_read_pieces(workdir, name, compressed):
    token = STRADDLING[name].encode("utf-8")
    head = (f'<?xml version="1.0"?>\n<graphml xmlns="{NS}">'
            '<key id="d0" for="node" attr.name="v" attr.type="str"/><graph edgedefault="directed">').encode()
    tail = b"</graph></graphml>\n"
    small = write_document(workdir / "t0.graphml", head + token + tail, False)
    expected = outcome(lambda: describe(reference_load(str(small))))
    assert expected[0] == "ok"
    offsets = range(len(token) + 1) if not compressed else range(0, len(token) + 1, 3)
    for cut in offsets:
        # White space between elements puts the cut `cut` bytes into the token.
        pad = b"\n" * (PIECE - len(head) - cut)
        path = write_document(workdir / ("t.graphmlz" if compressed else "t.graphml"), head + pad + token + tail,
                              compressed)
        with counted_opens() as opened:
            got = outcome(lambda: describe(load_from_file(str(path))))
        assert (got, len(opened)) == (expected, PLAIN), cut


def test_text_across_several_pieces(workdir):
    value = ("é\r\n&amp;" * 400_000)
    doc = (f'<graphml xmlns="{NS}"><key id="d0" for="node" attr.name="v" attr.type="str"/>'
           f'<graph edgedefault="directed"><node id="a"><data key="d0">{value}</data></node>{END}')
    path = write_document(workdir / "long.graphml", doc.encode("utf-8"), False)
    assert path.stat().st_size > 3 * PIECE
    got, readings = load_counted(path)
    assert readings == PLAIN
    assert got[1][3] == [[("str", "'v'", "str", repr("é\n&" * 400_000))]]


@pytest.mark.parametrize("writer", ["networkx", "igraph", "graph-tool"])
def test_peer_documents_are_read_once(workdir, writer):
    path = workdir / "peer.graphml"
    edges = [("a", "b", 0.5), ("b", "c", 1.0), ("c", "a", 2.25)]
    if writer == "networkx":
        nx = pytest.importorskip("networkx")
        g = nx.DiGraph()
        g.add_weighted_edges_from(edges)
        g.nodes["a"]["label"] = "x<&é"
        nx.write_graphml(g, str(path))
    elif writer == "igraph":
        igraph = pytest.importorskip("igraph")
        g = igraph.Graph.TupleList(edges, directed=True, weights=True)
        g.vs["label"] = ["x<&é", "", "z"]
        g.write_graphml(str(path))
    else:
        gt = pytest.importorskip("graph_tool")
        g = gt.Graph(directed=True)
        g.add_edge_list([(0, 1), (1, 2), (2, 0)])
        weight = g.new_edge_property("double", vals=[w for _, _, w in edges])
        g.edge_properties["weight"] = weight
        label = g.new_vertex_property("string", vals=["x<&é", "", "z"])
        g.vertex_properties["label"] = label
        g.save(str(path))
    got, readings = load_counted(path)
    assert got[0] == "ok"
    assert readings == PLAIN
