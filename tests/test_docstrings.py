"""The docstrings the modules' public objects carry, word for word: they are part of the interface
(their languages included), so one table pins them all."""

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file
from tarnis.pagerank import run_pagerank

SPECIAL = "\n        "  # the indent of a method's or special method's docstring

# (object, docstring): the whole text, or (head, tail) where only its ends are pinned.
DOCSTRINGS = [
    (DiNode, "\n    有向图节点的Python封装\n    "),
    (DiEdge, "\n    有向图边的Python封装\n    "),
    (DiGraph, "\n    A class representing a directed graph.\n    "),
    (DiGraph.add_node, "\n        添加节点到图中\n        :param node: (node_name, attr)\n        :return:\n        "),
    (save_to_file, "\n    保存图到文件\n    :param graph: 图对象\n    :param file_path: 文件路径\n"
                   "    :param enable_zip: 是否压缩\n    :return:\n    "),
    (load_from_file, "\n    从文件加载图\n    :param file_path: 文件路径\n    :return: DiGraph对象\n    "),
    (run_pagerank, ("\n    运行PageRank算法\n    :param graph: 有向图\n", ":return: PageRank值列表\n    ")),
    (DiNode.__init__, (SPECIAL + "A class representing a node in a directed graph.\n", SPECIAL)),
    (DiNode.__getitem__, (SPECIAL + "Get the attribute of the node.\n", SPECIAL)),
    (DiNode.__setitem__, (SPECIAL + "Set the attribute of the node.\n", SPECIAL)),
    (DiNode.__contains__, (SPECIAL + "Check if the node contains the attribute.\n", SPECIAL)),
    (DiEdge.__init__, (SPECIAL + "A class representing an edge in a directed graph.\n", SPECIAL)),
    (DiEdge.__contains__, (SPECIAL + "Check if the edge contains the attribute.\n", SPECIAL)),
]


@pytest.mark.parametrize("obj, doc", DOCSTRINGS, ids=lambda v: getattr(v, "__qualname__", None))
def test_docstring(obj, doc):
    if isinstance(doc, tuple):
        head, tail = doc
        assert obj.__doc__.startswith(head) and obj.__doc__.endswith(tail)
    else:
        assert obj.__doc__ == doc
