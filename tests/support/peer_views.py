"""How other tools read a GraphML file, each as (directed, {node: attributes}, {(source, target):
attributes}), for the tests that hold tarnis's files to them (test_io, test_cli). A tool that is
not installed skips the test."""

import warnings

import networkx as nx
import pytest


def networkx_view(path):
    G = nx.read_graphml(path)
    return G.is_directed(), dict(G.nodes(data=True)), {(u, v): a for u, v, a in G.edges(data=True)}


def igraph_view(path):
    igraph = pytest.importorskip("igraph")
    g = igraph.Graph.Read_GraphML(path)
    # igraph's reader hands out an ampersand in an attribute value (here: a node id) as the
    # character reference it was stored as; the document itself is right (networkx reads it).
    names = [name.replace("&#38;", "&") for name in g.vs["id"]]
    nodes = {name: {k: x for k, x in v.attributes().items() if k != "id"} for name, v in zip(names, g.vs)}
    edges = {(names[e.source], names[e.target]): e.attributes() for e in g.es}
    return g.is_directed(), nodes, edges


def graph_tool_view(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gt = pytest.importorskip("graph_tool")
    g = gt.load_graph(path)
    vid = g.vp["_graphml_vertex_id"]
    vprops = {k: p for k, p in g.vp.items() if k != "_graphml_vertex_id"}
    eprops = {k: p for k, p in g.ep.items() if k != "_graphml_edge_id"}
    nodes = {vid[v]: {k: p[v] for k, p in vprops.items()} for v in g.vertices()}
    edges = {(vid[e.source()], vid[e.target()]): {k: p[e] for k, p in eprops.items()} for e in g.edges()}
    return g.is_directed(), nodes, edges
