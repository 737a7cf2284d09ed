from collections.abc import Callable, Sequence
from typing import IO, Any, Protocol

from tarnis.kestrum import DiGraph

class _Reader(Protocol):
    def read(self, size: int, /) -> bytes: ...

def render_graphml(graph: DiGraph, directed: bool) -> list[bytes] | None: ...
def scan_graphml(
    file: _Reader, path: str
) -> tuple[
    str | None,
    int,
    list[tuple[str | None, int, dict[str, Any]]],
    list[tuple[str | None, str | None, str | None, int, dict[str, Any]]],
    list[tuple[str | None, str, Any]],
    int,
]: ...
def render_saved(graph: DiGraph) -> list[bytes] | None: ...
def write_files(outputs: Sequence[tuple[str, Callable[[IO[bytes]], object], int | None]]) -> None: ...
