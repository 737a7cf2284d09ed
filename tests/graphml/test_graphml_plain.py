"""The scanner of plain GraphML documents: which reader decides, read once where it can, and the
same graphs and exceptions as the standard-library route (graphml_cases.py)."""

import contextlib
import gzip

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarnis.kestrum import load_from_file

from graphml_reference import LOCATION, NS, XSI, reference_load
from conftest import FileStandIn
from graphml_cases import (
    SETTINGS,
    allowed_char,
    allowed_text,
    assert_same_load,
    describe,
    documents,
    float_text,
    outcome,
)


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

    import threading

    real = builtins.open
    opened = []
    # Only this thread's opens count: a cluster left running by another test opens files of its
    # own from its threads.
    me = threading.get_ident()

    class Counted(FileStandIn):
        def seek(self, offset, whence=0):
            if (offset, whence) == (0, 0):
                opened.append("rewind")
            return self._f.seek(offset, whence)

    def counting(*args, **kwargs):
        if threading.get_ident() != me:
            return real(*args, **kwargs)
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
