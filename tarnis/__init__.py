"""tarnis: rank the nodes of a graph with weighted, personalised PageRank, natively.

The main job is one call: ``tarnis.rank(source)`` takes an edge list or GraphML path (by its
suffix), a file object, a DataFrame, a networkx graph, a ``DiGraph``, arrays or a Dask DataFrame,
and returns a ``tarnis.Ranking`` (scores, ``top(k)``, ``write_scores(path)``). The ``tarnis``
command (also ``python -m tarnis``) does the same for a file. ``tarnis.CompactGraph`` is the
graph it ranks, kept in native arrays; every route above ``run_pagerank`` stops, checks and
orders by one rule (``tarnis.ranking``). How a file is read is one ``tarnis.io.ReadOptions``.

Underneath: the graph in ``tarnis.kestrum`` (DiGraph, DiNode, DiEdge, save_to_file,
load_from_file) and its PageRank in ``tarnis.pagerank`` (run_pagerank); ``tarnis.io`` reads and
writes the files other tools use, ``tarnis.nx`` converts from and to networkx, ``tarnis.dask``
ranks on a Dask cluster.
"""


def _version() -> str:
    # pyproject.toml holds the version: next to the package in a checkout, in the installed
    # package's metadata otherwise.
    from pathlib import Path

    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    if pyproject.is_file():
        import tomllib

        try:
            project = tomllib.loads(pyproject.read_text(encoding="utf-8")).get("project", {})
        except (OSError, tomllib.TOMLDecodeError):
            project = {}
        if project.get("name") == "tarnis" and "version" in project:
            return str(project["version"])
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tarnis")
    except PackageNotFoundError:
        return "unknown"


# The ranking names are imported on first use, so `import tarnis` stays cheap.
_LAZY = {"Ranking": "tarnis.ranking", "Rankings": "tarnis.rankings", "CompactGraph": "tarnis.compact",
         "rank": "tarnis.compact", "ReadOptions": "tarnis.io"}


def __getattr__(name: str) -> object:
    if name == "__version__":
        value = _version()
        globals()["__version__"] = value
        return value
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'tarnis' has no attribute {name!r}")
