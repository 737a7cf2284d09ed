# Wrong calls that the stubs must reject.
from tarnis.kestrum import DiGraph, DiNode
from tarnis.pagerank import run_pagerank

g = DiGraph()
g.add_node("a")
g.add_nodes_from((DiNode("a"),))
run_pagerank(g, max_iter="10")
g.remove_node(3)
