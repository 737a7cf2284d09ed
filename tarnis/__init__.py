"""tarnis: a directed graph in a compact native store, GraphML persistence and weighted,
personalised PageRank.

The graph lives in ``tarnis.kestrum`` (DiGraph, DiNode, DiEdge, save_to_file,
load_from_file); ranking in ``tarnis.pagerank`` (run_pagerank). ``tarnis.io`` reads and writes
the files other tools use (GraphML from any tool, edge lists, score tables) and ``tarnis.nx``
converts from and to networkx. The ``tarnis`` command (also ``python -m tarnis``) ranks a
graph file.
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
_LAZY = {"Ranking": "tarnis.ranking", "CompactGraph": "tarnis.compact", "rank": "tarnis.compact"}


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
