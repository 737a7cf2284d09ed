"""Helpers the test files share. Import them by name (`from conftest import graph_of`): pytest puts
this folder on the import path. The larger helpers live in support/, put on the path here so the
test files in every folder import them by name too (`from graphml_reference import NS`). The
fixtures here: `workdir`, and `client`, a real Dask cluster's (support/cluster.py)."""

import os
import sys

import pytest

# support/ holds the helpers that test files of several folders share; every test file's own
# folder is on the path already (pytest puts it there), and no test file takes helpers from another.
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)

from tarnis.kestrum import DiEdge, DiGraph, DiNode


def graph_of(edges=(), nodes=()):
    """A DiGraph with `nodes` added first, in order (each a name, or a (name, attrs) pair), then
    `edges` (each (src, dst) with weight 1.0, or (src, dst, weight)) through add_edge, which adds
    the endpoints not yet there."""
    g = DiGraph()
    for n in nodes:
        g.add_node(DiNode(*n) if isinstance(n, tuple) else DiNode(n))
    for src, dst, *w in edges:
        g.add_edge(DiEdge(src, dst, {"weight": w[0] if w else 1.0}))
    return g


class FileStandIn:
    """A file object standing in for the one it wraps, for tests that watch or break some of its
    calls: whatever a subclass does not define goes to the file."""

    def __init__(self, f):
        self._f = f

    def __getattr__(self, name):
        return getattr(self._f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A folder of the test file's own for the files its tests write."""
    return tmp_path_factory.mktemp("work")


@pytest.fixture(scope="module")
def client():
    """The client of a real local Dask cluster (support/cluster.py), shared by the tests of one file."""
    from cluster import local_cluster

    with local_cluster() as c:
        yield c
