"""Exports graph-tool's offline copy of the political blogs network as examples/polblogs.graphmlz.

Run once with graph-tool installed (scripts/dev bench installs it):
    scripts/dev run python3.14 examples/make_polblogs.py
"""
import os

import graph_tool.collection
from tarnis.kestrum import DiEdge, DiGraph, DiNode, save_to_file

HERE = os.path.dirname(os.path.abspath(__file__))


def main() -> None:
    src = graph_tool.collection.data["polblogs"]
    label, leaning, source = src.vp["label"], src.vp["value"], src.vp["source"]
    g = DiGraph(src.num_vertices())
    names = {}
    for v in src.vertices():
        name = str(label[v])
        names[int(v)] = name
        g.add_node(DiNode(name, {"leaning": "conservative" if leaning[v] else "liberal", "source": str(source[v])}))
    seen = set()
    edges = []
    for e in src.edges():
        pair = (names[int(e.source())], names[int(e.target())])
        if pair[0] == pair[1] or pair in seen:  # the crawl holds a few repeated links and self-links
            continue
        seen.add(pair)
        edges.append(DiEdge(pair[0], pair[1], {"weight": 1.0}))
    g.add_edges_from(edges)
    out = os.path.join(HERE, "polblogs.graphmlz")
    save_to_file(g, out, True)
    print(f"{out}: {len(g.get_node_list())} nodes, {len(edges)} edges, {os.path.getsize(out):,} bytes")


if __name__ == "__main__":
    main()
