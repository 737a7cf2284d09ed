"""A real Dask cluster for the cluster route's tests (the `client` fixture of conftest, and the
tests that need a cluster of their own)."""

import contextlib
import warnings

import pytest


@contextlib.contextmanager
def local_cluster():
    """A real Dask cluster on the loopback address: 2 worker processes of 1 thread each, and its
    client."""
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pyarrow")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=":0")
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()
