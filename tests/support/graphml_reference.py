"""The plain GraphML pipeline (element tree, compact bytes, DOM reparse, pretty text; and the
element-tree reader), kept as the reference that the native writer and reader must match."""
import gzip
import xml.etree.ElementTree as et
from xml.dom import minidom

from tarnis.kestrum import DiEdge, DiGraph, DiNode

NS = "http://graphml.graphdrawing.org/xmlns"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
LOCATION = "http://graphml.graphdrawing.org/xmlns http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd"


def reference_save(nodes, edges):
    """The document's bytes for `nodes` [(name, attrs)] and `edges` [((src, dst), attrs)]."""
    root = et.Element("graphml")
    root.set("xmlns", NS)
    root.set("xmlns:xsi", XSI)
    root.set("xsi:schemaLocation", LOCATION)
    graph_element = et.Element("graph")
    graph_element.set("edgedefault", "directed")
    keys = {}

    def add_data(element, attrs, kind):
        for name, value in attrs.items():
            if name not in keys:
                key = et.SubElement(root, "key")
                key.set("id", "d" + str(len(keys)))
                key.set("for", kind)
                key.set("attr.name", name)
                key.set("attr.type", type(value).__name__)
                keys[name] = key
            data = et.SubElement(element, "data")
            data.set("key", keys[name].get("id"))
            data.text = str(value)

    for name, attrs in nodes:
        node = et.SubElement(graph_element, "node")
        node.set("id", name)
        add_data(node, attrs, "node")
    for pair, attrs in edges:
        edge = et.SubElement(graph_element, "edge")
        edge.set("source", pair[0])
        edge.set("target", pair[1])
        add_data(edge, attrs, "edge")
    root.append(graph_element)
    rough = et.tostring(root, "utf-8")
    return minidom.parseString(rough).toprettyxml(indent="\t").encode("utf-8")


def reference_load(path):
    """The graph loaded from `path` step by step through ElementTree."""
    if path.endswith(".graphmlz"):
        with gzip.open(path, "rb") as f:
            content = f.read().decode(encoding="utf-8")
    else:
        with open(path, "rb") as f:
            content = f.read().decode(encoding="utf-8")
    root = et.fromstring(content)
    xmlns = "{" + NS + "}"
    if root.tag != xmlns + "graphml":
        raise ValueError("Invalid file format. Please use .graphml or .graphmlz format.")
    keys = {}
    for k in root.findall(xmlns + "key"):
        id_, name, type_ = k.get("id"), k.get("attr.name"), k.get("attr.type")
        keys[id_] = (name, type_)
    nodes = root.findall(xmlns + "graph/" + xmlns + "node")
    edges = root.findall(xmlns + "graph/" + xmlns + "edge")

    def fill(element, attrs):
        for data in element.findall(xmlns + "data"):
            attr_name, attr_type = keys[data.get("key")]
            text = data.text
            attrs[attr_name] = int(text) if attr_type == "int" else float(text) if attr_type == "float" else text

    graph = DiGraph(len(nodes))
    for element in nodes:
        node_id = element.get("id")
        node_attr = {}
        fill(element, node_attr)
        graph.add_node(DiNode(node_id, node_attr))
    for element in edges:
        src, dst = element.get("source"), element.get("target")
        edge_attr = {}
        fill(element, edge_attr)
        graph.add_edge(DiEdge(src, dst, edge_attr))
    return graph
