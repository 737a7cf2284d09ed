"""Graphs in the files other tools read and write: GraphML as any GraphML reader takes it,
GraphML from other tools, edge lists, and score tables.

Reading gives a `Loaded`: the graph, whether its edges were read as directed, and how many edges
had no weight. Edge weights are the edges' "weight" attributes as floats; an edge without one gets
`default_weight` (1.0 unless the caller says otherwise, the weight most tools assume), and
repeated edges between the same two nodes become one edge whose weight is the sum of theirs, the
rest of its attributes being those of the first. An undirected edge becomes two directed edges,
each with its own attribute dictionary.

The graph module's own `save_to_file` and `load_from_file` keep the format that module
prescribes; `write_graphml` writes the portable one, and `read_graphml` reads both.
"""
from __future__ import annotations

import contextlib
import contextvars
import csv
import gc
import gzip
import importlib
import io
import itertools
import json
import math
import os
import stat
import sys
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import IO, Any

from tarnis import _graphio
from tarnis._streams import GZIP_ERRORS, GZIP_MAGIC, Rejoined, not_gzip
from tarnis.kestrum import DiEdge, DiGraph, DiNode

__all__ = ["Loaded", "ReadOptions", "read_graphml", "read_edgelist", "load", "write_graphml", "write_edgelist",
           "write_scores", "save", "writing_together", "WriteBatch"]

GRAPHML_SUFFIXES = (".graphml", ".graphmlz", ".graphml.gz")
EDGELIST_SUFFIXES = (".csv", ".tsv", ".txt", ".edges")
# What the front door (tarnis.rank, the command) reads by suffix; graph-tool's GraphML is .xml.gz.
RANK_GRAPHML_SUFFIXES = GRAPHML_SUFFIXES + (".xml", ".xml.gz")
RANK_EDGELIST_SUFFIXES = EDGELIST_SUFFIXES + tuple(s + ".gz" for s in EDGELIST_SUFFIXES)
# Columnar files the front door tells by suffix (ReadOptions.format_of, the command): Parquet,
# read through CompactGraph.from_parquet, and Arrow IPC files or streams, through from_ipc (both
# need pyarrow, the parquet extra). A folder is taken as a folder of Parquet files.
RANK_PARQUET_SUFFIXES = (".parquet", ".parq", ".pq")
RANK_ARROW_SUFFIXES = (".arrow", ".arrows", ".feather", ".ipc")
FORMATS = ("edgelist", "graphml", "parquet", "arrow")

Path = str | os.PathLike[str]
Attrs = dict[Any, Any]
_FLOAT_MAX = sys.float_info.max
_SUM_WATCH = _FLOAT_MAX / 2  # see _Edges.out_sum; twin of kOutSumWatch in cpp/compact/edge_text.hpp


def _out_sum_limit(terms: int) -> float:
    """The largest out-weight sum of a node, added in file order from `terms` weights, that no
    other order of adding them (the ranking adds them by destination, repeated edges folded first)
    can carry to infinity: two sums of the same n weights in any orders are within a factor
    ((1 + 2**-53) / (1 - 2**-53))**(n - 1) of each other, below the 1 + (n - 1) 2**-51 taken here.
    Twin of out_sum_limit in cpp/compact/edge_text.hpp (tests/io/test_hostile_inputs.py holds the readers to
    the same lines)."""
    return _FLOAT_MAX / (1.0 + (terms - 1) * 2.0**-51)


def _weight(value: Any) -> float:
    """The readers' rule for one weight, the one home of it: a number (made a float), finite and
    not negative, since PageRank spreads a node's score in proportion to its out-weights. A node's
    out-weights must also have a finite sum (_Edges.out_sum). ValueError names the weight; the
    caller adds where it stands."""
    try:
        w = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"weight {value!r} is not a number") from None
    except OverflowError:  # an int past the largest float
        raise ValueError(f"weight {value!r} is not a finite number") from None
    if not math.isfinite(w):
        raise ValueError(f"weight {value!r} is not a finite number")
    if w < 0.0:
        raise ValueError(f"weight {value!r} is negative")
    return w


@dataclass(frozen=True)
class ReadOptions:
    """How a graph file (or table) is read: one object that `tarnis.rank`, `CompactGraph.read`,
    `tarnis.dask.rank` and the command all take.

    source, target, weight: an edge list's columns, by header name (str) or position from 0 (int);
    defaults: columns 0 and 1, and the column named "weight" (any case) with a header or column 2
    without one; weight=False reads no weights. For GraphML, weight names the edges' weight key.
    default_weight: the weight of an edge without one (None: 0.0). delimiter, header: an edge
    list's field separator and whether its first line is a header (None: as the suffix and the
    first line say). directed: False reads every edge both ways; None keeps what the file says
    (an edge list is directed). id_attr: a GraphML node attribute that names the nodes.
    format: "edgelist", "graphml", "parquet" or "arrow" (Arrow IPC, Feather), overriding the
    suffix. comment: an edge list's lines that start with it are skipped ("#"; None: none is).
    """

    source: str | int | None = None
    target: str | int | None = None
    weight: str | int | bool | None = None
    default_weight: float | None = 1.0
    delimiter: str | None = None
    header: bool | None = None
    directed: bool | None = None
    id_attr: str | None = None
    format: str | None = None
    comment: str | None = "#"

    def __post_init__(self) -> None:
        if self.format is not None and self.format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(map(repr, FORMATS))}, not {self.format!r}")
        if self.delimiter is not None and not _delimiter_ok(self.delimiter):
            raise ValueError(f"{_DELIMITER_RULE}, not {self.delimiter!r}")
        _default_weight(self.default_weight)
        _comment_char(self.comment)

    def format_of(self, path: Path) -> str:
        """"edgelist", "graphml", "parquet" or "arrow": the format given, or the one the path's
        suffix names (a folder: "parquet", its Parquet files); ValueError naming the suffixes for
        any other."""
        if self.format is not None:
            return self.format
        name = _path_str(path)
        if name == "-" or _suffix(name, RANK_EDGELIST_SUFFIXES):
            return "edgelist"
        if _suffix(name, RANK_GRAPHML_SUFFIXES):
            return "graphml"
        if _suffix(name, RANK_PARQUET_SUFFIXES) or os.path.isdir(name):
            return "parquet"
        if _suffix(name, RANK_ARROW_SUFFIXES):
            return "arrow"
        raise ValueError(f"{name}: unknown kind of file; use one of "
                         + ", ".join(RANK_GRAPHML_SUFFIXES + RANK_EDGELIST_SUFFIXES + RANK_PARQUET_SUFFIXES
                                     + RANK_ARROW_SUFFIXES)
                         + ", or say which with format= (" + ", ".join(map(repr, FORMATS)) + ")")

    def edge_list_only_columns(self, what: str) -> None:
        """ValueError when an option of a text file only (delimiter, header) or of GraphML only
        (id_attr) is given for `what`, a table whose columns have names and types."""
        given = [k for k in ("delimiter", "header", "id_attr") if getattr(self, k) is not None]
        if given:
            raise ValueError(f"{', '.join(given)} go with text files and GraphML, not with {what}")

    def edge_list_only(self, what: str) -> None:
        """ValueError when an option that picks edge-list columns is given for `what`, which
        has none."""
        given = [k for k in ("source", "target", "delimiter", "header") if getattr(self, k) is not None]
        if given:
            raise ValueError(f"{', '.join(given)} pick columns of an edge list, not of {what}")


@dataclass
class Loaded:
    """A graph read from a file.

    graph: the new DiGraph.
    directed: whether the edges were read as directed (the file's edgedefault, or the caller's
        choice).
    defaulted_weights: edges of the file that had no weight and so got the default one.
    merged_edges: edges of the file that repeated an edge already read between the same two
        nodes (in the same direction) and were folded into it, their weights added.
    """

    graph: DiGraph
    directed: bool
    defaulted_weights: int
    merged_edges: int = 0


def _suffix(path: Path, choices: Iterable[str]) -> str | None:
    lower = os.fspath(path).lower()
    return next((s for s in choices if lower.endswith(s)), None)


@contextlib.contextmanager
def _bulk() -> Iterator[None]:
    """Millions of new dicts and tuples make the cycle collector run over and over while a graph
    is read, for nothing: none of them is in a cycle. It is paused meanwhile."""
    paused = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if paused:
            gc.enable()


@contextlib.contextmanager
def _open_input(path: str) -> Iterator[IO[bytes] | gzip.GzipFile]:
    """A binary reader of the file, decompressing when it starts like a gzip stream. The file is
    opened once and read once: its first two bytes are read to tell, and then either read again
    from the start (a regular file) or put back in front of the rest (a pipe, a terminal, a
    socket, which give their bytes only once)."""
    with contextlib.ExitStack() as stack:
        raw = stack.enter_context(open(path, "rb"))
        head = raw.read(2)
        f: IO[bytes] = raw
        if stat.S_ISREG(os.fstat(raw.fileno()).st_mode):
            raw.seek(0)
        else:
            f = stack.enter_context(io.BufferedReader(Rejoined(head, raw)))
        yield stack.enter_context(gzip.GzipFile(fileobj=f, mode="rb")) if head == GZIP_MAGIC else f


@contextlib.contextmanager
def _reading(name: str) -> Iterator[IO[bytes] | gzip.GzipFile]:
    """What a reader reads through: the file from _open_input, with the cycle collector paused
    while the reader builds; a broken gzip stream becomes ValueError naming the file."""
    try:
        with _open_input(name) as f, _bulk():
            yield f
    except GZIP_ERRORS as exc:
        raise not_gzip(name, exc) from None


def _default_weight(value: float | None) -> float | None:
    if value is None:
        return None
    try:
        return _weight(value)
    except ValueError as exc:
        raise ValueError(f"default_weight: {exc}") from None


class _Edges:
    """Nodes and edges as a reader collects them, then the graph built in two batches."""

    def __init__(self) -> None:
        self.nodes: dict[str, Attrs] = {}  # name -> attributes, in order of first mention
        self.edges: dict[tuple[str, str], Attrs] = {}
        self.defaulted = 0
        self.merged = 0
        self.total = 0.0  # of the weights so far: while it is below _SUM_WATCH, no node's out-weights
        # can sum past _out_sum_limit
        self.out_sums: dict[str, float] | None = None  # see out_sum
        self.out_terms: dict[str, int] = {}  # how many weights each of out_sums adds, at most

    def add(self, src: str, dst: str, attrs: Attrs, directed: bool, w: float | None = None) -> None:
        """Adds an edge, both ways unless directed; a repeated edge is folded into the first
        (see _put), and its endpoints become nodes in order of first mention. A file's reader
        gives the edge's weight w: ValueError (see out_sum) when it makes a node's out-weights
        infinite; the caller adds where it stands."""
        if w is not None:
            total = self.total = self.total + w
            if total > _SUM_WATCH:
                self.out_sum(src, dst, w, directed)
        nodes = self.nodes
        if src not in nodes:
            nodes[src] = {}
        if dst not in nodes:
            nodes[dst] = {}
        pair = (src, dst)
        edges = self.edges
        if directed and pair not in edges:  # the common case: a new edge one way
            edges[pair] = attrs
            return
        merged = self._put(pair, attrs)
        if not directed and src != dst:
            self._put((dst, src), dict(attrs))
        self.merged += merged

    def weigh(self, attrs: Attrs, default_weight: float | None) -> float:
        """The readers' weight rule for one edge: a given weight must pass _weight (made a
        float); a missing one is counted and gets default_weight, unless that is None. Returns
        the weight the edge carries (0.0 for none). ValueError names the weight; the caller adds
        where it stands."""
        if "weight" in attrs:
            w = attrs["weight"]
            if type(w) is not float or not 0.0 <= w <= _FLOAT_MAX:
                attrs["weight"] = w = _weight(w)
            return w
        self.defaulted += 1
        if default_weight is None:
            return 0.0
        attrs["weight"] = default_weight
        return default_weight

    def out_sum(self, src: str, dst: str, w: float, directed: bool) -> None:
        """Called for each edge, before it is added, once the weights read so far add up past
        _SUM_WATCH (before that, no node's out-weights can pass the limit): keeps each node's sum
        of out-weights from then on and raises ValueError for the edge that takes one past
        _out_sum_limit, which the ranking's order of adding could make infinite and rank nothing.
        The caller adds where it stands."""
        sums, terms = self.out_sums, self.out_terms
        if sums is None:
            # A repeated edge's weight was folded from weights unknown here: every node is taken
            # to hold every fold so far.
            sums = self.out_sums = {}
            for (u, _), attrs in self.edges.items():
                x = attrs.get("weight", 0.0)
                sums[u] = sums.get(u, 0.0) + x
                terms[u] = terms.get(u, self.merged) + (x != 0.0)
        for u in (src,) if directed or src == dst else (src, dst):
            total = sums[u] = sums.get(u, 0.0) + w
            count = terms[u] = terms.get(u, 0) + (w != 0.0)  # a zero adds exactly, in any order
            if total > _out_sum_limit(count):
                raise ValueError(f"the out-weights of node {u!r} sum to infinity")

    def _put(self, key: tuple[str, str], attrs: Attrs) -> bool:
        old = self.edges.get(key)
        if old is None:
            self.edges[key] = attrs
            return False
        if "weight" in attrs:
            old["weight"] = old.get("weight", 0.0) + attrs["weight"]
        return True

    def build(self) -> DiGraph:
        graph = DiGraph(len(self.nodes))
        graph.add_nodes_from([DiNode(name, attrs) for name, attrs in self.nodes.items()])
        graph.add_edges_from([DiEdge(src, dst, attrs) for (src, dst), attrs in self.edges.items()])
        return graph


# ---- GraphML ------------------------------------------------------------------------------------


def _to_bool(text: str) -> bool:
    t = text.strip().lower()
    if t in ("true", "1"):
        return True
    if t in ("false", "0"):
        return False
    raise ValueError(f"not a boolean: {text!r}")


def _parse_graphml(path: str, f: IO[bytes] | gzip.GzipFile, default_weight: float | None,
                   directed: bool | None) -> Loaded:
    """The graph of a GraphML document, from the typed records the native reader makes of it:
    key defaults, weights, and each edge's direction (its own directed attribute, else the
    graph's edgedefault, unless the caller decides)."""
    edgedefault, graphs, raw_nodes, raw_edges, raw_defaults, hyperedge = _graphio.scan_graphml(f, path)
    if hyperedge:
        raise ValueError(f"{path}:{hyperedge}: hyperedges are not supported")
    if not graphs:
        raise ValueError(f"{path}: no GraphML graph element found")
    undirected = edgedefault == "undirected"
    defaults: dict[str, Attrs] = {"node": {}, "edge": {}}
    for domain, name, value in raw_defaults:
        for d in ("node", "edge") if domain in (None, "all") else (domain,):
            if d in defaults:
                defaults[d][name] = value
    node_defaults, edge_defaults = defaults["node"], defaults["edge"]

    collected = _Edges()
    nodes, add = collected.nodes, collected.add
    for node, line, attrs in raw_nodes:
        if node is None:
            raise ValueError(f"{path}:{line}: node element without an id")
        if node in nodes:
            raise ValueError(f"{path}:{line}: node {node!r} is declared twice")
        nodes[node] = attrs
        if node_defaults:
            for attr, value in node_defaults.items():
                attrs.setdefault(attr, value)
    for src, dst, directed_attr, line, attrs in raw_edges:
        if src is None or dst is None:
            raise ValueError(f"{path}:{line}: edge element without a source or a target")
        if edge_defaults:
            for attr, value in edge_defaults.items():
                attrs.setdefault(attr, value)
        try:
            w = collected.weigh(attrs, default_weight)
            if directed is not None:
                one_way = directed
            elif directed_attr is None:
                one_way = not undirected
            else:
                try:
                    one_way = _to_bool(directed_attr)
                except ValueError:
                    raise ValueError(f"directed={directed_attr!r} is not a boolean") from None
            add(src, dst, attrs, one_way, w)
        except ValueError as exc:
            raise ValueError(f"{path}:{line}: edge {src!r} -> {dst!r}: {exc}") from None
    return Loaded(collected.build(), directed if directed is not None else not undirected,
                  collected.defaulted, collected.merged)




def read_graphml(path: Path, *, default_weight: float | None = 1.0, directed: bool | None = None) -> Loaded:
    """Reads a GraphML file written by any tool (plain, or gzip-compressed: .graphml.gz,
    .graphmlz).

    Data are converted by their key's attr.type: int and long to int, float and double to float,
    boolean to bool, string to str (also the class names that the graph module's own format
    writes); key defaults apply to elements without that data. directed=None follows the file's
    edgedefault (and an edge's own directed attribute; a graph that states none is directed);
    True or False reads every edge so. Edges without a "weight" get default_weight, or with None
    the graph's 0.0. Nodes come in document order, then the endpoints that no node element
    declares, in edge order. Raises ValueError naming the file (and the line) for anything it
    cannot read, a node declared twice included.
    """
    name = os.fspath(path)
    default_weight = _default_weight(default_weight)
    with _reading(name) as f:
        return _parse_graphml(name, f, default_weight, directed)


# ---- edge lists ---------------------------------------------------------------------------------

_DELIMITERS = {".csv": ",", ".tsv": "\t"}
_HEADER_NAMES = {"source", "target", "src", "dst", "from", "to", "u", "v", "node1", "node2", "head", "tail"}


_DELIMITER_RULE = "delimiter must be one ASCII character other than a double quote or a line break"


def _delimiter_ok(delimiter: str) -> bool:
    return len(delimiter) == 1 and delimiter.isascii() and delimiter not in '"\r\n'


def _check_delimiter(name: str, delimiter: str | None) -> None:
    """The edge-list readers' one rule for a delimiter (a quote opens a quoted field; a line break
    ends the line), ValueError naming the file."""
    if delimiter is not None and not _delimiter_ok(delimiter):
        raise ValueError(f"{name}: {_DELIMITER_RULE}, not {delimiter!r}")


def _exact_lines(name: str, raw: IO[bytes] | gzip.GzipFile) -> Iterator[tuple[int, str]]:
    """(number, text) of each line of a binary stream, decoded one line at a time, split as the
    text reader splits them (at \n, \r\n and \r; a leading byte-order mark dropped); ValueError
    "name:line: not UTF-8 text" at the first line that is not, the compact reader's words."""
    lineno = 0
    first = True
    for chunk in raw:
        if first:
            first = False
            if chunk.startswith(b"\xef\xbb\xbf"):
                chunk = chunk[3:]
        ended = chunk.endswith(b"\n")
        body = chunk[:-1] if ended else chunk
        parts = body.split(b"\r") if b"\r" in body else [body]
        if len(parts) > 1 and ended and not parts[-1]:
            parts.pop()  # \r\n: one line break
        for part in parts:
            lineno += 1
            try:
                yield lineno, part.decode("utf-8")
            except UnicodeDecodeError:
                raise ValueError(f"{name}:{lineno}: not UTF-8 text") from None


def _delimiter_for(path: Path) -> str | None:
    lower = os.fspath(path).lower()
    if lower.endswith(".gz"):
        lower = lower[:-3]
    return next((d for s, d in _DELIMITERS.items() if lower.endswith(s)), None)


def _looks_like_header(fields: list[str]) -> bool:
    if len(fields) >= 3:
        try:
            float(fields[2])
        except ValueError:
            return True
        return False
    return len(fields) == 2 and fields[0].lower() in _HEADER_NAMES and fields[1].lower() in _HEADER_NAMES


def _comment_char(comment: str | None) -> str:
    """The comment character as the readers take it: one ASCII character, or "" for None (a
    line's first character never equals it)."""
    if comment is None:
        return ""
    if not isinstance(comment, str) or len(comment) != 1 or not comment.isascii() or comment.isspace():
        raise ValueError(f"comment must be one ASCII character (not white space) or None, not {comment!r}")
    return comment


def read_edgelist(path: Path, *, default_weight: float | None = 1.0, directed: bool = True, delimiter: str | None = None,
                  header: bool | None = None, comment: str | None = "#") -> Loaded:
    """Reads an edge list: one edge per line, `src dst [weight]`.

    The delimiter is a comma for .csv, a tab for .tsv and any run of white space otherwise,
    unless given; CSV quoting is understood. Lines starting with `comment` ("#"; None: no line
    is a comment) and blank lines are skipped. header=None takes the first line as a header when its third field is not a number or its two
    fields are column names such as source,target; with a header, a column named weight holds
    the weights and further named columns become string attributes. Edges without a weight get
    default_weight (None: the graph's 0.0). With directed=False each line is an edge both ways.
    A gzip-compressed file is read as such. A bad line raises ValueError naming the file and the
    line number.
    """
    name = os.fspath(path)
    if delimiter is None:
        delimiter = _delimiter_for(name)
    _check_delimiter(name, delimiter)
    default_weight = _default_weight(default_weight)
    cmt = _comment_char(comment)
    no_weight = 0.0 if default_weight is None else default_weight
    def split(s: str) -> list[str]:
        if delimiter is None:
            return s.split()
        if '"' in s:
            if len(s) > csv.field_size_limit():
                # A quoted field may be as long as the line, as the compact reader takes it; the
                # csv module's limit (128 KiB) is raised for this process, never lowered.
                csv.field_size_limit(max(len(s), csv.field_size_limit()))
            return next(csv.reader([s], delimiter=delimiter, skipinitialspace=True))
        fields = s.split(delimiter)
        return [x.strip() for x in fields] if " " in s else fields

    # The text decoder reads ahead of the lines, so that text that is not UTF-8 would be reported
    # before a fault of an earlier line: where it finds some, the file is read again a line at a
    # time, and the first fault in file order is reported with its line, as the compact reader
    # reports it. A pipe, which cannot be read again, is read a line at a time from the start.
    exact = not os.path.isfile(name)
    while True:
        c = _Edges()
        add = c.add
        # Without a header: source, target, weight.
        weight_col, max_fields = 2, 3
        extra: tuple[tuple[int, str], ...] = ()

        try:
            with _reading(name) as raw:
                lines: Iterator[tuple[int, str]] = (_exact_lines(name, raw) if exact else
                                                     enumerate(io.TextIOWrapper(raw, encoding="utf-8-sig"), 1))
                for lineno, line in lines:  # up to the first line that is not a comment
                    s = line.strip()
                    if s and s[0] != cmt:
                        fields = split(s)
                        if header if header is not None else _looks_like_header(fields):
                            try:
                                weight_col, extra, max_fields = _columns(fields)
                            except ValueError as exc:
                                raise ValueError(f"{name}:{lineno}: {exc}") from None
                        else:
                            lines = itertools.chain([(lineno, line)], lines)
                        break
                # One pass per line, kept lean: this loop is most of the reading time.
                for lineno, line in lines:
                    s = line.strip()
                    if not s or s[0] == cmt:
                        continue
                    if delimiter is None:
                        fields = s.split()
                    elif '"' in s or " " in s:
                        fields = split(s)
                    else:
                        fields = s.split(delimiter)
                    n = len(fields)
                    if n < 2 or n > max_fields or not fields[0] or not fields[1]:
                        raise ValueError(f"{name}:{lineno}: expected 'source target [weight]', got {s!r}")
                    if n > weight_col and (text := fields[weight_col]):
                        try:
                            w = float(text)
                        except ValueError:
                            w = math.nan
                        if not 0.0 <= w <= _FLOAT_MAX:  # not a number, not finite, or negative
                            try:
                                _weight(text)
                            except ValueError as exc:
                                raise ValueError(f"{name}:{lineno}: {exc}") from None
                        attrs: Attrs = {"weight": w}
                    else:
                        c.defaulted += 1
                        w = no_weight
                        attrs = {} if default_weight is None else {"weight": default_weight}
                    if extra:
                        for col, attr in extra:
                            if col < n:
                                attrs[attr] = fields[col]
                    src, dst = fields[0], fields[1]
                    try:
                        add(src, dst, attrs, directed, w)
                    except ValueError as exc:
                        raise ValueError(f"{name}:{lineno}: {exc}") from None
        except UnicodeDecodeError:
            if exact:
                raise
            exact = True
            continue
        with _bulk():
            return Loaded(c.build(), directed, c.defaulted, c.merged)


def _columns(header: list[str]) -> tuple[int, tuple[tuple[int, str], ...], int]:
    """weight column, (column, attribute name) of the further columns, and the field count.
    ValueError for a name given twice, which would leave to chance which column it means (the
    weight's above all, which is found whatever its case). Twin of choose_columns in
    cpp/compact/edge_text.cpp."""
    names = [h.lower() for h in header]
    seen: set[str] = set()
    for h, low in zip(header, names):
        if h:
            key = "weight" if h.isascii() and low == "weight" else h
            if key in seen:
                raise ValueError(f"column {h!r}: named twice in the header")
            seen.add(key)
    weight_col = names.index("weight") if "weight" in names[2:] else len(header)
    extra = tuple((i, h) for i, h in enumerate(header) if i >= 2 and i != weight_col and h)
    return weight_col, extra, len(header)


def load(path: Path, *, default_weight: float | None = 1.0, directed: bool | None = None,
         options: ReadOptions | None = None) -> Loaded:
    """Reads a graph with the reader its suffix names: read_graphml for .graphml, .graphmlz,
    .graphml.gz (and, with options, .xml and .xml.gz), read_edgelist for .csv, .tsv, .txt and
    .edges (directed=None reads an edge list as directed). options, a `ReadOptions`, replaces the
    keywords: its format overrides the suffix, and its delimiter and header go to read_edgelist
    (its column choices and id_attr are the compact readers' alone: ValueError here)."""
    if options is not None:
        given = [k for k in ("source", "target", "weight", "id_attr") if getattr(options, k) is not None]
        if given:
            raise ValueError(f"load reads an edge list's first columns and GraphML's weight key; "
                             f"{', '.join(given)} go with tarnis.rank or CompactGraph.read")
        if options.format_of(path) == "graphml":
            options.edge_list_only(_path_str(path))
            return read_graphml(path, default_weight=options.default_weight, directed=options.directed)
        return read_edgelist(path, default_weight=options.default_weight, directed=options.directed is not False,
                             delimiter=options.delimiter, header=options.header, comment=options.comment)
    if _suffix(path, GRAPHML_SUFFIXES):
        return read_graphml(path, default_weight=default_weight, directed=directed)
    if _suffix(path, EDGELIST_SUFFIXES):
        return read_edgelist(path, default_weight=default_weight, directed=directed is not False)
    raise ValueError(f"{os.fspath(path)}: unknown kind of file; use one of "
                     + ", ".join(GRAPHML_SUFFIXES + EDGELIST_SUFFIXES))


# ---- writing ------------------------------------------------------------------------------------

_PLAIN_TYPES = (str, int, float, bool, type(None))
_SCORE_FORMATS = {".csv": "csv", ".tsv": "tsv", ".json": "json", ".parquet": "parquet"}


def _plain_attrs(attrs: Attrs | None, owner: object) -> Attrs:
    """A copy of an attribute dict with names and values that GraphML carries: values of other
    classes as their str(), names as str."""
    out = {}
    for name, value in (attrs or {}).items():
        key = name if type(name) is str else str(name)
        if key in out:
            raise ValueError(f"{owner!r}: attributes {name!r} and another one are both named {key!r} once written")
        out[key] = value if type(value) in _PLAIN_TYPES else str(value)
    return out


def _plain_copy(graph: DiGraph) -> DiGraph:
    copy = DiGraph()
    copy.add_nodes_from([DiNode(str(n), _plain_attrs(graph[n].attr, n)) for n in graph.get_node_list()])
    copy.add_edges_from([DiEdge(str(u), str(v), _plain_attrs(graph[(u, v)].attr, (u, v)))
                         for u, v in graph.get_edge_list()])
    return copy


# A file to write, as _graphio.write_files takes it: its path, the function that writes its bytes
# into a binary file (called again when the file is written in place after all), and its gzip
# level (None: plain).
_Output = tuple[str, Callable[[IO[bytes]], object], int | None]


def _blocks_writer(blocks: list[bytes]) -> Callable[[IO[bytes]], None]:
    def write(f: IO[bytes]) -> None:
        for block in blocks:
            f.write(block)

    return write


def _write_files(outputs: list[_Output]) -> None:
    """Writes the files as save_to_file writes its one: each to a temporary file beside its
    target, all put in place only once every one was written, so that a failure leaves every old
    file as it was and no temporary file behind (a target that must be written in place, such as
    a device or a file with several names, is written so). Inside `writing_together`, the files
    wait for the others of the block."""
    batch = _batch.get()
    if batch is not None:
        batch.outputs.extend(outputs)
        return
    _graphio.write_files(outputs)


class WriteBatch:
    """The files of one `writing_together` block. ``failed`` is the path of the file whose
    writing failed, once one has (None before)."""

    def __init__(self) -> None:
        self.outputs: list[_Output] = []
        self.failed: str | None = None


_batch: contextvars.ContextVar[WriteBatch | None] = contextvars.ContextVar("tarnis_write_batch", default=None)


@contextlib.contextmanager
def writing_together() -> Iterator[WriteBatch]:
    """Inside the block, the writers (write_graphml, write_edgelist, write_scores, save,
    Ranking.write_scores) render their files but put none in place; at its end all are written,
    each to a temporary file beside its target, and put in place only once every one was
    written. A failure, in the block or in the writing, leaves every old file as it was."""
    batch = WriteBatch()
    token = _batch.set(batch)
    try:
        yield batch
    finally:
        _batch.reset(token)
    if not batch.outputs:
        return

    def tagged(entry: _Output) -> _Output:
        name, write, level = entry

        def body(f: IO[bytes]) -> object:
            batch.failed = name
            return write(f)

        return name, body, level

    try:
        _graphio.write_files([tagged(entry) for entry in batch.outputs])
    except OSError as exc:
        if exc.filename in [entry[0] for entry in batch.outputs]:
            batch.failed = exc.filename
        raise


def _graphml_output(graph: DiGraph, path: Path, *, directed: bool = True) -> _Output:
    """write_graphml's file, rendered, for write_files."""
    name = _path_str(path)
    suffix = _suffix(name, GRAPHML_SUFFIXES)
    if suffix is None:
        raise ValueError(f"{name}: a GraphML file name ends in " + ", ".join(GRAPHML_SUFFIXES))
    blocks = _graphio.render_graphml(graph, directed)
    if blocks is None:
        blocks = _graphio.render_graphml(_plain_copy(graph), directed)
        if blocks is None:
            raise RuntimeError("the graph changed while it was being written")
    # Level 6 compresses these documents nearly as well as 9, several times faster.
    return name, _blocks_writer(blocks), None if suffix == ".graphml" else 6


def _saved_output(graph: DiGraph, path: Path) -> _Output | None:
    """The file save_to_file(graph, path, path ends in .graphmlz) writes, for write_files; None
    where only save_to_file itself can write it (values its native writer does not cover)."""
    name = _path_str(path)
    blocks = _graphio.render_saved(graph)
    return None if blocks is None else (name, _blocks_writer(blocks), 9 if name.endswith(".graphmlz") else None)


def _path_str(path: Path) -> str:
    name = os.fspath(path)
    return name if isinstance(name, str) else os.fsdecode(name)


def save(graph: DiGraph, path: Path) -> None:
    """Saves graph in the graph module's own format, as save_to_file(graph, path, path ends in
    .graphmlz) does, replacing the file as it does; inside `writing_together`, with the block's
    other files (a graph whose values only save_to_file itself writes is saved at once)."""
    staged = _saved_output(graph, path)
    if staged is None:
        from tarnis.kestrum import save_to_file

        name = _path_str(path)
        save_to_file(graph, name, name.endswith(".graphmlz"))
        return
    _write_files([staged])


def write_graphml(graph: DiGraph, path: Path, *, directed: bool = True) -> None:
    """Writes graph as a GraphML document that other GraphML readers take: keys typed with the
    standard's names (string, boolean, long, double; a key whose values mix ints and floats is
    double, one that mixes other kinds string), one key per attribute name for nodes and one for
    edges, edgedefault stated. Values of other classes are written as their str(); None values
    are left out, as GraphML has no null. directed=False writes an undirected document, in which
    each pair of opposite edges appears once, with the attributes of the first of the two.

    .graphml is plain text; .graphml.gz and .graphmlz are gzip-compressed. The file is replaced
    as save_to_file replaces one: a graph that cannot be written, or a write that fails, leaves
    the old file as it was.
    """
    _write_files([_graphml_output(graph, path, directed=directed)])


def _edgelist_field(name: object, delimiter: str | None) -> str:
    if not isinstance(name, str) or not name or "\n" in name or "\r" in name:
        raise ValueError(f"node {name!r} cannot be written to an edge list (empty, or a line break in it)")
    if delimiter is None:
        if name.split() != [name] or name[0] == "#":
            raise ValueError(f"node {name!r} cannot be written to a white-space edge list (white space, or a leading #)")
        return name
    if delimiter in name or '"' in name or name[0] == "#" or name != name.strip():
        return '"' + name.replace('"', '""') + '"'
    return name


def _text_output(name: str, text: str) -> _Output:
    data = text.encode("utf-8")
    return name, lambda f: f.write(data), None


def _edgelist_output(graph: DiGraph, path: Path, *, delimiter: str | None = None) -> _Output:
    """write_edgelist's file, rendered, for write_files."""
    name = _path_str(path)
    if delimiter is None:
        delimiter = _delimiter_for(name)
    sep = " " if delimiter is None else delimiter
    lines = [] if delimiter is None else [sep.join(("source", "target", "weight"))]
    for u, v in graph.get_edge_list():
        w = (graph[(u, v)].attr or {}).get("weight")
        lines.append(sep.join((_edgelist_field(u, delimiter), _edgelist_field(v, delimiter),
                               "" if w is None else repr(w))))
    return _text_output(name, "".join(line + "\n" for line in lines))


def write_edgelist(graph: DiGraph, path: Path, *, delimiter: str | None = None) -> None:
    """Writes one line per edge: source, target and weight (the edge's "weight" attribute), in
    edge order. The delimiter is a comma for .csv and a tab for .tsv, with a header line
    source,target,weight and CSV quoting where a name needs it; otherwise a space, without
    header, and names must hold no white space. read_edgelist reads the file back. The file is
    replaced as save_to_file replaces one."""
    _write_files([_edgelist_output(graph, path, delimiter=delimiter)])


def _score_format(name: str, format: str | None) -> str:
    """A score table's format: the one given, or the one its suffix names."""
    if format is None:
        format = next((f for s, f in _SCORE_FORMATS.items() if name.lower().endswith(s)), None)
        if format is None:
            raise ValueError(f"{name}: cannot tell the format from the name; use .csv, .tsv, .json or .parquet, "
                             "or give format")
    if format not in ("csv", "tsv", "json", "parquet"):
        raise ValueError(f"format must be 'csv', 'tsv', 'json' or 'parquet', not {format!r}")
    return format


def _parquet_output(name: str, table: Any) -> _Output:
    """A score table (a pyarrow Table) as a Parquet file, for write_files."""
    pq = importlib.import_module("pyarrow.parquet")  # untyped: taken as Any

    def write(f: Any) -> None:
        pq.write_table(table, f)

    return (name, write, None)


def _scores_output(scores: Mapping[Any, float], path: Path, *, format: str | None = None) -> _Output:
    """write_scores's file, rendered, for write_files."""
    name = _path_str(path)
    format = _score_format(name, format)
    if format == "json":
        return _text_output(name, json.dumps(dict(scores), allow_nan=False, ensure_ascii=False) + "\n")
    if format == "parquet":
        from tarnis._frames import _pyarrow

        pa = _pyarrow()
        return _parquet_output(name, pa.table({"node": pa.array([str(k) for k in scores], type=pa.large_string()),
                                                "score": pa.array(list(scores.values()), type=pa.float64())}))
    text = io.StringIO()
    w = csv.writer(text, delimiter="," if format == "csv" else "\t", lineterminator="\n")
    w.writerow(("node", "score"))
    w.writerows(scores.items())
    return _text_output(name, text.getvalue())


def write_scores(scores: Mapping[Any, float], path: Path, *, format: str | None = None) -> None:
    """Writes {node name: score} as a table with the header node,score (format "csv" or "tsv")
    or as one JSON object ("json"), or as a Parquet table with the columns node (names as str) and
    score ("parquet", needs pyarrow), in the mapping's order. The format follows the suffix (.csv,
    .tsv, .json, .parquet) unless given. Scores are written exactly (shortest round-trip form). The file is
    replaced as save_to_file replaces one."""
    _write_files([_scores_output(scores, path, format=format)])
