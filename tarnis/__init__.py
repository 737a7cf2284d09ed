"""tarnis: a directed graph in a compact native store, GraphML persistence and weighted,
personalised PageRank.

The graph lives in ``tarnis.kestrum`` (DiGraph, DiNode, DiEdge, save_to_file,
load_from_file); ranking in ``tarnis.pagerank`` (run_pagerank). ``python -m tarnis rank``
ranks a GraphML file from the command line.
"""

__version__ = "0.1.0"
