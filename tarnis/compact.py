"""Ranking big graphs: `CompactGraph`, an immutable graph made for PageRank, and `rank`, which
ranks a file, a graph or arrays in one call.

A CompactGraph holds its node names in one native string table and its edges, ready for the
rounds, in native arrays: about 16 bytes per edge, 24 per node and the names' own bytes, and no
Python object per node or edge unless a caller asks for one. Its scores are those of
`tarnis.pagerank.run_pagerank` on the DiGraph that `tarnis.io.load` makes of the same file, bit
for bit: the same node numbering (order of first appearance), the same folding of repeated edges
(weights added in file order) and the same sums in the same order.
"""
from __future__ import annotations

import gzip
import io
import os
import shutil
import sys
import tempfile
import threading
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import IO, Any

from tarnis import _compact
from tarnis._streams import GZIP_ERRORS, GZIP_MAGIC, Rejoined, not_gzip
from tarnis.ranking import ALPHA, MAX_ITER, TOL, Ranking, _checked_array, _checked_run, _nothing_to_rank, _outcome, _shares
from tarnis.rankings import Rankings, is_many, rank_many

__all__ = ["CompactGraph", "rank"]

Path = str | os.PathLike[str]
Progress = Callable[[int, int | None], None]

_PIECE = 1 << 22  # bytes read at a time
Sequence.register(_compact.Names)
_KEPT_IN_MEMORY = 1 << 26  # bytes of a pipe kept in memory for a second reader; a file past that


class _Keeping:
    """A stream that can be read only once, whose bytes are kept in `kept` as they are read, so
    that a second reader can start from them where the first one gives up."""

    def __init__(self, stream: IO[bytes], kept: IO[bytes]) -> None:
        self._stream, self._kept = stream, kept

    def read(self, size: int = -1) -> bytes:
        data = self._stream.read(size)
        self._kept.write(data)
        return data


def _open(source: Path | IO[bytes]) -> tuple[str, IO[bytes], IO[bytes], bool]:
    """(name, the byte stream to parse, the raw stream under it, whether we opened it). The source
    is opened once and its first bytes are peeked at, so pipes and standard input work."""
    raw: Any
    if hasattr(source, "read"):
        name = str(getattr(source, "name", "<stream>"))
        raw = source
        owned = False
    else:
        name = os.fspath(source)
        raw = sys.stdin.buffer if name == "-" else open(name, "rb")
        owned = name != "-"
    head = raw.peek(2)[:2] if hasattr(raw, "peek") else b""
    if len(head) < 2:
        # A stream that cannot peek, or a pipe that has handed over less so far: its first bytes
        # are read, then handed on first.
        head = raw.read(2)
        while 0 < len(head) < 2:  # a stream may hand over one byte at a time
            more = raw.read(2 - len(head))
            if not more:
                break
            head += more
        raw = Rejoined(head, raw, owns_rest=owned)
    stream: Any = gzip.GzipFile(fileobj=raw, mode="rb") if head == GZIP_MAGIC else raw
    return name, stream, raw, owned


class _Feeding:
    """Feeds a reader on a thread of its own, a part at a time, while the caller inflates the next
    part of a gzip stream: the two overlap instead of taking turns."""

    def __init__(self, reader: Any) -> None:
        self._reader = reader
        self._thread: threading.Thread | None = None
        self._error: BaseException | None = None

    def _run(self, part: memoryview) -> None:
        try:
            self._reader.feed(part)
        except BaseException as exc:  # handed to the caller by wait()
            self._error = exc

    def feed(self, part: memoryview) -> None:
        try:
            self._thread = threading.Thread(target=self._run, args=(part,), name="tarnis-feed", daemon=True)
            self._thread.start()
        except RuntimeError:  # no thread to be had (the interpreter is ending): on this one
            self._thread = None
            self._reader.feed(part)

    def wait(self) -> None:
        """Waits for the part being fed; raises what feeding it raised."""
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._error is not None:
            error, self._error = self._error, None
            raise error


def _size_of(raw: IO[bytes]) -> int | None:
    try:
        st = os.fstat(raw.fileno())
    except (OSError, AttributeError, io.UnsupportedOperation):
        return None
    import stat

    return st.st_size if stat.S_ISREG(st.st_mode) else None


def _line_error(name: str, exc: ValueError, names: Sequence[Any] | None = None) -> ValueError:
    """The reader's ValueError((line, kind, text, message)) worded with the file's name."""
    if len(exc.args) != 4 or not isinstance(exc.args[1], str):
        return exc
    line, kind, text, message = exc.args
    if kind == "fields":
        return ValueError(f"{name}:{line}: expected 'source target [weight]', got {text!r}")
    if kind == "weight":
        return ValueError(f"{name}:{line}: weight {text!r} {message}")
    if kind == "utf8":
        return ValueError(f"{name}:{line}: not UTF-8 text")
    if kind == "sum" and line is not None:
        return ValueError(f"{name}:{line}: the out-weights of node {text!r} {message}")
    if kind == "column":
        return ValueError(f"{name}:{line}: column {text!r}: {message}")
    if kind == "sum":
        node = names[text] if names is not None and isinstance(text, int) and text < len(names) else text
        return ValueError(f"{name}: node {node!r}: {message}")
    return ValueError(f"{name}:{line}: {message}")


def _built(make: Callable[..., Any], *args: Any, keys: Sequence[Any] | None = None) -> Any:
    """make(*args), a native graph; its refusal of a node whose out-weights sum to infinity
    names the node."""
    try:
        return make(*args)
    except ValueError as exc:
        if len(exc.args) == 4 and exc.args[1] == "sum":
            node = exc.args[2]
            if keys is not None and isinstance(node, int):
                node = keys[node]
            raise ValueError(f"node {node!r}: {exc.args[3]}") from None
        raise


class CompactGraph:
    """An immutable graph for ranking: node names in one native string table, in-edges in native
    arrays ready for PageRank. Make one with a ``from_*`` class method.

    ``names`` is the node names in node order (a sequence; each name is made when it is read),
    ``directed`` whether the input's edges were read one way, ``defaulted_weights`` how many had
    no weight and took ``default_weight``, ``merged_edges`` how many repeated an earlier edge and
    were folded into it (weights added).
    """

    __slots__ = ("_core", "_keys", "_index", "directed", "defaulted_weights", "merged_edges")
    _core: _compact.Graph
    _keys: Sequence[Any] | None
    _index: dict[Any, int] | None
    directed: bool
    defaulted_weights: int
    merged_edges: int

    def __init__(self) -> None:
        raise TypeError("make a CompactGraph with CompactGraph.from_edgelist, from_arrays, from_digraph or "
                        "from_networkx")

    @classmethod
    def _make(cls, core: Any, keys: Sequence[Any] | None, directed: bool, defaulted: int = 0) -> CompactGraph:
        self = object.__new__(cls)
        self._core = core
        self._keys = keys
        self._index = None
        self.directed = directed
        self.defaulted_weights = defaulted
        self.merged_edges = core.merged()
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        # Saved as held (the normalised in-edges, not the edges as read), so a pickled graph ranks
        # to the same bits; copy and deepcopy go the same way.
        return (_restored, (_compact.graph_state(self._core), self._keys, self.directed, self.defaulted_weights,
                            self.merged_edges))

    # ---- making one -----------------------------------------------------------------------------

    @classmethod
    def from_edgelist(cls, path: Path | IO[bytes], *, source: str | int | None = None, target: str | int | None = None,
                      weight: str | int | bool | None = None, delimiter: str | None = None, header: bool | None = None,
                      directed: bool = True, default_weight: float | None = 1.0,
                      progress: Progress | None = None, comment: str | None = "#") -> CompactGraph:
        """Reads an edge list as `tarnis.io.read_edgelist` reads it, into native arrays.

        path is a file name ("-" for standard input) or a binary file object; a gzip stream is
        recognised by its first bytes and read as such. The delimiter is a comma for .csv, a tab
        for .tsv and any run of white space otherwise, unless given (CSV quoting is understood).
        Blank lines and lines starting with `comment` ("#"; None: none) are skipped. header=None takes the first line as a
        header when its third field is no number, or when its two fields are column names such as
        source,target. The source and target are columns 0 and 1, the weight the column named
        "weight" (any case; after the first two) with a header and column 2 without, unless
        source=, target= or weight= name a header column (str) or a position (int); weight=False
        reads no weights. An edge without a weight weighs default_weight (None: 0.0). A weight must
        be a finite number, not negative. directed=False reads each line as an edge both ways.

        The text is read on TARNIS_THREADS threads (every core by default), the same graph, bit
        for bit, at every count; a gzip stream is inflated on this thread meanwhile. progress(bytes read, total bytes or None) is called after each
        piece read (4 MiB).
        Raises ValueError naming the file and the line for anything it cannot read; nothing is
        kept of a graph that fails.
        """
        if delimiter is None and not hasattr(path, "read"):
            from tarnis.io import _delimiter_for

            delimiter = _delimiter_for(path)
        from tarnis.io import _check_delimiter, _comment_char, _default_weight

        _check_delimiter(str(getattr(path, "name", "<stream>")) if hasattr(path, "read") else os.fspath(path),
                         delimiter)

        default_weight = _default_weight(default_weight)
        reader = _compact.Reader(delimiter, header, source, target, weight, bool(directed),
                                 None if default_weight is None else float(default_weight),
                                 _comment_char(comment) or None)
        name, stream, raw, owned = _open(path)
        # A gzip stream is inflated on this thread while the reader's threads read the part before.
        feeding = _Feeding(reader) if stream is not raw and reader.threads > 1 else None
        try:
            total = _size_of(raw)
            done = 0
            readinto = getattr(stream, "readinto", None)
            piece = bytearray(_PIECE)
            view = memoryview(piece)
            # Fed from two buffers in turn: one is inflated into while the other is read.
            other = memoryview(bytearray(_PIECE)) if feeding is not None else view
            while True:
                if feeding is not None:
                    view, other = other, view
                    try:
                        count = stream.readinto(view)
                    finally:
                        feeding.wait()  # a bad line in the part before is told first, as in turns
                    if not count:
                        break
                    feeding.feed(view[:count])
                elif readinto is not None:
                    count = readinto(piece)
                    if not count:
                        break
                    reader.feed(view[:count])
                else:
                    chunk = stream.read(_PIECE)
                    if not chunk:
                        break
                    reader.feed(chunk)
                if progress is not None:
                    try:
                        done = raw.tell()
                    except (OSError, AttributeError):
                        done += _PIECE
                    progress(done, total)
            view.release()
            other.release()
            unused = reader.unused
            core, _lines, defaulted = reader.finish()
        except ValueError as exc:
            raise _line_error(name, exc) from None
        except GZIP_ERRORS as exc:
            # A bad line before the stream broke off is told first, as one thread tells it (the
            # threads read lines a batch at a time).
            try:
                reader.drain()
            except ValueError as line:
                raise _line_error(name, line) from None
            raise not_gzip(name, exc) from None
        finally:
            if feeding is not None:
                try:
                    feeding.wait()
                except BaseException:  # a failure that another one already ends the call with
                    pass
            if stream is not raw:
                stream.close()
            if owned:
                raw.close()
        if unused:
            from tarnis._frames import warn_unused

            warn_unused(name, unused, stacklevel=3)
        return cls._make(core, None, bool(directed), defaulted)

    @classmethod
    def from_arrays(cls, src: Any, dst: Any, weight: Any = None, names: Sequence[Hashable] | None = None, *,
                    directed: bool = True) -> CompactGraph:
        """A graph of the edges src[i] -> dst[i] weighing weight[i] (1.0 each without weights).

        src and dst are numpy arrays or any buffers or sequences: of ints, which number the nodes
        0 to n-1 (n = len(names) when names are given, else the largest number plus one; the
        nodes' names are `names`, or the numbers themselves), or of str names, numbered in order
        of first appearance (source, then target, edge by edge). Repeated edges fold into one, their
        weights added; directed=False counts each edge both ways. Weights must be finite and not
        negative (ValueError).
        """
        import numpy as np

        s, d = np.asarray(src), np.asarray(dst)
        if s.ndim != 1 or d.ndim != 1:
            raise ValueError("src and dst must be one-dimensional")
        w = None if weight is None else np.ascontiguousarray(weight, dtype=np.float64)
        if s.dtype.kind in "iub" and d.dtype.kind in "iub" or (len(s) == 0 and len(d) == 0 and s.dtype.kind != "U"):
            s64 = np.ascontiguousarray(s, dtype=np.int64)
            d64 = np.ascontiguousarray(d, dtype=np.int64)
            if names is not None:
                keys: Sequence[Any] = names if isinstance(names, Sequence) else list(names)
                n = len(keys)
            else:
                n = int(max(s64.max(initial=-1), d64.max(initial=-1))) + 1
                keys = range(n)
            core = _built(_compact.from_index_arrays, n, s64, d64, w, bool(directed), keys=keys)
            graph = cls._make(core, keys, bool(directed))
            if names is not None and len(graph._key_index()) != n:
                raise ValueError("names must be distinct")
            return graph
        if names is not None:
            raise TypeError("names= goes with integer src and dst; these arrays hold the names")
        # Names given as a sequence go as they are: numpy's str arrays drop trailing NULs ("a\0").
        core = _built(_compact.from_name_lists, s.tolist() if isinstance(src, np.ndarray) else list(src),
                      d.tolist() if isinstance(dst, np.ndarray) else list(dst), w, bool(directed))
        return cls._make(core, None, bool(directed))

    @classmethod
    def from_pandas(cls, df: Any, *, source: str | int | None = None, target: str | int | None = None,
                    weight: str | int | bool | None = None, directed: bool = True,
                    default_weight: float | None = 1.0) -> CompactGraph:
        """The graph of a pandas DataFrame's rows, read as `from_edgelist` reads the same rows
        written to a CSV file: columns chosen by the same rules (source and target columns 0 and
        1, the weight the column named "weight" after them, or as source=, target=, weight= say),
        nodes numbered in order of first appearance, an integer naming the node of its decimal
        text (names are str), a missing weight weighing default_weight; the scores are the file's,
        bit for bit.

        Name columns may be of object (str items), string (Python or Arrow-backed), categorical
        or integer dtype; they are read from the frame's own buffers, without a Python object per
        row. A missing name raises ValueError naming the column and the row; a third column that
        is no weight column, with weight= not given, draws a warning naming it.
        """
        from tarnis._frames import graph_from_pandas

        core, defaulted = graph_from_pandas(df, source=source, target=target, weight=weight, directed=directed,
                                            default_weight=default_weight)
        return cls._make(core, None, bool(directed), defaulted)

    @classmethod
    def from_arrow(cls, data: Any, *, source: str | int | None = None, target: str | int | None = None,
                   weight: str | int | bool | None = None, directed: bool = True,
                   default_weight: float | None = 1.0) -> CompactGraph:
        """The graph of a pyarrow Table, RecordBatch or RecordBatchReader, as `from_pandas` reads
        a frame: string, large string, integer and dictionary columns, read from their buffers."""
        from tarnis._frames import graph_from_arrow

        core, defaulted = graph_from_arrow(data, source=source, target=target, weight=weight, directed=directed,
                                           default_weight=default_weight)
        return cls._make(core, None, bool(directed), defaulted)

    @classmethod
    def from_parquet(cls, path: Path, *, source: str | int | None = None, target: str | int | None = None,
                     weight: str | int | bool | None = None, directed: bool = True,
                     default_weight: float | None = 1.0) -> CompactGraph:
        """The graph of a Parquet file, or of a folder's Parquet files taken in path order, read
        as `from_arrow` reads a table, 65,536 rows at a time (only the chosen columns). Needs
        pyarrow (``tarnis[parquet]``)."""
        from tarnis._frames import graph_from_parquet

        core, defaulted = graph_from_parquet(path, source=source, target=target, weight=weight, directed=directed,
                                             default_weight=default_weight)
        return cls._make(core, None, bool(directed), defaulted)

    @classmethod
    def from_ipc(cls, path: Path, *, source: str | int | None = None, target: str | int | None = None,
                 weight: str | int | bool | None = None, directed: bool = True,
                 default_weight: float | None = 1.0) -> CompactGraph:
        """The graph of an Arrow IPC file (Feather) or stream, mapped from disk and read batch by
        batch as `from_arrow` reads a table. Needs pyarrow (``tarnis[parquet]``)."""
        from tarnis._frames import graph_from_ipc

        core, defaulted = graph_from_ipc(path, source=source, target=target, weight=weight, directed=directed,
                                         default_weight=default_weight)
        return cls._make(core, None, bool(directed), defaulted)

    @classmethod
    def from_graphml(cls, path: Path, *, weight: str = "weight", id_attr: str | None = None,
                     directed: bool | None = None, default_weight: float | None = 1.0) -> CompactGraph:
        """A graph read from GraphML as `tarnis.io.read_graphml` reads it (the graph module's own
        files and other tools', plain or gzip: .graphml, .graphml.gz, .graphmlz, graph-tool's
        .xml.gz), then made compact; its scores are those of run_pagerank on that DiGraph.

        weight names the edges' weight key (an edge without it weighs default_weight; with a key
        other than "weight", repeated edges keep the first one's value). id_attr names a node
        attribute that names the nodes instead of their ids (a node without it keeps its id);
        the names must stay distinct (ValueError). Without id_attr, a document whose every text
        reads plainly (numbers under number keys, true/false) is read natively, without a Python
        object per node or edge; anything else goes through a DiGraph.
        """
        from tarnis.io import _bulk, _default_weight, _open_input, _parse_graphml, read_graphml

        general_weight = default_weight if weight == "weight" else None
        if id_attr is None:
            # The native builder, for the documents it covers; None sends the rest the general way,
            # from the same opened file: a regular file from its start again, a pipe from the
            # bytes the builder took (kept as it read them) and then the rest.
            # A regular file is read by the plain scanner first (several times expat's speed), and
            # again from its start through expat where that one refuses; a pipe by expat alone.
            name = os.fspath(path)
            checked = _default_weight(default_weight)
            regular = os.path.isfile(name)
            try:
                with _open_input(name) as f, tempfile.SpooledTemporaryFile(_KEPT_IN_MEMORY) as kept:
                    made = _compact.from_graphml(f if regular else _Keeping(f, kept), name, weight, directed, checked,
                                                 _compact.SCAN_PLAIN_FIRST if regular else _compact.SCAN_EXPAT)
                    if made is not None:
                        core, was_directed, defaulted = made
                        return cls._make(core, None, bool(was_directed), int(defaulted))
                    if regular:
                        f.seek(0)
                    else:
                        shutil.copyfileobj(f, kept, _PIECE)
                        kept.seek(0)
                    with _bulk():
                        loaded = _parse_graphml(name, f if regular else kept, _default_weight(general_weight),
                                                directed)
            except GZIP_ERRORS as exc:
                raise not_gzip(name, exc) from None
        else:
            loaded = read_graphml(path, default_weight=general_weight, directed=directed)
        g = loaded.graph
        if weight == "weight" and id_attr is None:
            graph = cls.from_digraph(g)
        else:
            nodes = g.get_node_list()
            index = {n: i for i, n in enumerate(nodes)}
            edges = g.get_edge_list()
            fallback = 0.0 if default_weight is None else float(default_weight)
            w = [float((g[e].attr or {}).get(weight, fallback)) for e in edges]
            names = nodes if id_attr is None else [str((g[n].attr or {}).get(id_attr, n)) for n in nodes]
            graph = cls.from_arrays([index[u] for u, _ in edges], [index[v] for _, v in edges], w, names=names)
        graph.directed = loaded.directed
        graph.defaulted_weights = loaded.defaulted_weights
        graph.merged_edges = loaded.merged_edges
        return graph

    @classmethod
    def from_digraph(cls, graph: Any) -> CompactGraph:
        """The graph of a `tarnis.kestrum.DiGraph`: its nodes in slot order, its edges with their
        weights. Ranks as run_pagerank ranks the DiGraph, bit for bit. Weights must be finite and
        not negative (ValueError)."""
        return cls._make(_built(_compact.from_digraph, graph), None, True)

    @classmethod
    def from_networkx(cls, G: Any, weight: str | None = "weight", *, default_weight: float = 1.0) -> CompactGraph:
        """The graph of a networkx graph: its nodes (any hashable keys, kept as the names) in G's
        order, each edge weighing its `weight` attribute (default_weight without one; weight=None
        weighs every edge default_weight). An undirected graph counts each edge both ways; a
        multigraph's parallel edges fold into one, their weights added."""

        keys = list(G)
        index = {k: i for i, k in enumerate(keys)}
        multi = bool(G.is_multigraph())
        # The adjacency dicts themselves, walked natively: an undirected graph lists each edge under
        # both its ends (a self-loop once), which is each edge both ways.
        core = _built(_compact.from_adjacency, G.adjacency(), index, weight,
                      float(default_weight), multi, keys=keys)
        directed = bool(G.is_directed())
        graph = cls._make(core, keys, directed)
        get = index.__getitem__
        if multi and not directed:  # the native build counted each folded edge once per direction
            graph.merged_edges = sum(len(keyed) - 1 for u, nbrs in G.adjacency() for v, keyed in nbrs.items()
                                     if get(u) <= get(v))
        graph._index = index
        return graph

    # ---- what it holds --------------------------------------------------------------------------

    @property
    def names(self) -> Sequence[Any]:
        """Node names in node order."""
        if self._keys is not None:
            return self._keys
        names = self._core.names()
        assert names is not None  # a graph without keys has its native name table
        return names

    @property
    def num_nodes(self) -> int:
        return int(self._core.num_nodes())

    @property
    def num_edges(self) -> int:
        """Edges after folding (an undirected input's edge counts once per direction)."""
        return int(self._core.num_edges())

    @property
    def nbytes(self) -> int:
        """Bytes of native memory the graph holds (arrays and name table)."""
        return int(self._core.nbytes())

    def __len__(self) -> int:
        return self.num_nodes

    def __contains__(self, name: object) -> bool:
        return self._find(name) >= 0

    def __repr__(self) -> str:
        return f"<CompactGraph of {self.num_nodes:,} nodes, {self.num_edges:,} edges>"

    def _key_index(self) -> dict[Any, int]:
        if self._index is None:
            self._index = {k: i for i, k in enumerate(self._keys or ())}
        return self._index

    def _find(self, name: object) -> int:
        if self._keys is None:
            return int(self._core.index(name))
        try:
            return self._key_index().get(name, -1)
        except TypeError:
            return -1

    def index(self, name: Hashable) -> int:
        """The node number of `name`; KeyError for a name the graph does not hold."""
        i = self._find(name)
        if i < 0:
            raise KeyError(name)
        return i

    # ---- ranking --------------------------------------------------------------------------------

    def _vector(self, values: Any, what: str) -> Any:
        """A node-aligned float64 vector: a mapping's (or a pandas Series's, by its index) values
        divided by their sum (Python's sum() of the values, each quotient as run_pagerank computes
        it), or an array's values divided by its sum. Unknown names raise KeyError; an empty mapping, or weights that are negative,
        not finite or sum to 0, ValueError."""
        import numpy as np

        n = self.num_nodes
        if _module_of(values).startswith("pandas") and type(values).__name__ == "Series":
            # A Series is indexed by name: the mapping of its index to its values, in its order.
            values = dict(zip(values.index.tolist(), values.tolist()))
        if isinstance(values, Mapping):
            names, shares = _shares(values, what)
            out = np.zeros(n, dtype=np.float64)
            for name, share in zip(names, shares):
                i = self._find(name)
                if i < 0:
                    raise KeyError(f"{what} names {name!r}, which is no node of the graph")
                out[i] = share
            return out
        return _checked_array(values, n, what)

    def _rank(self, init_score: Any, personalization: Any, dangling_weight: Any, alpha: float, max_iter: int,
              tol: float, what: str | None = None) -> Ranking | Rankings:
        """The one ranking step of every route on a compact graph: the arguments checked, the
        vectors made, the rounds run until a round's summed change is below tol (absolute) or
        max_iter rounds, and the outcome decided by `tarnis.ranking._outcome`. `what` names the
        input in the error for one with no nodes."""
        import numpy as np

        if is_many(personalization):
            return rank_many(self, init_score, personalization, dangling_weight, alpha, max_iter, tol, what)
        alpha, max_iter, tol = _checked_run(alpha, max_iter, tol)
        n = self.num_nodes
        if n == 0:
            raise _nothing_to_rank(what)
        uniform: Any = None
        if init_score is None or personalization is None:
            uniform = np.full(n, 1.0 / n)
        init = uniform if init_score is None else self._vector(init_score, "init_score")
        pers = uniform if personalization is None else self._vector(personalization, "personalization")
        dang = pers if dangling_weight is None else self._vector(dangling_weight, "dangling_weight")
        raw, iterations, delta = self._core.rank(init, pers, dang, alpha, max_iter, tol)
        ranking = Ranking(self.names, np.frombuffer(raw, dtype=np.float64), *_outcome(iterations, delta, tol))
        ranking._core = self._core
        return ranking

    def pagerank(self, init_score: Any = None, personalization: Any = None, dangling_weight: Any = None,
                 alpha: float = ALPHA, max_iter: int = MAX_ITER, tol: float = TOL) -> Ranking | Rankings:
        """PageRank with run_pagerank's meaning, as a `tarnis.Ranking`; the run stops as every
        route above run_pagerank stops (`tarnis.rank`, the cluster route, the command): once a
        round changes the scores, summed over all nodes, by less than tol (absolute, the same on
        a graph of any size), or after max_iter rounds. run_pagerank's own rule is a summed change
        below tol times the node count, so pagerank(tol=t / n) stops where run_pagerank(tol=t)
        does on a graph of n nodes, with the same scores bit for bit.

        init_score, personalization and dangling_weight are mappings from node name to weight
        (divided by their sum), or arrays aligned with `names`; a name the graph does not hold
        raises KeyError, an empty mapping or weights that sum to 0 ValueError. None: every node
        alike (dangling_weight: as personalization). A graph with no nodes raises ValueError.

        Several personalization vectors (a list of mappings or arrays, an n x k array, one per
        column, a dict of labelled vectors, or a DataFrame of set, node, weight rows) give a
        `tarnis.Rankings`, one run per vector made in one pass; init_score and dangling_weight are
        then one vector for all, or one per run given the same way.
        """
        return self._rank(init_score, personalization, dangling_weight, alpha, max_iter, tol)

    @classmethod
    def read(cls, source: Any, options: Any = None, *, progress: Progress | None = None) -> CompactGraph:
        """The graph of `source`, read as `tarnis.rank` reads it (a path by its suffix, a binary
        file object, a DiGraph, a networkx graph, a pandas DataFrame, a (src, dst[, weight])
        tuple of arrays), with a `tarnis.io.ReadOptions`."""
        from tarnis.io import ReadOptions

        graph = _as_compact(source, options if options is not None else ReadOptions(), progress)
        if graph is None:
            raise TypeError("a Dask DataFrame is ranked on its cluster (tarnis.dask.rank), not read into one graph")
        return graph


# ---- the front door ------------------------------------------------------------------------------
# What tarnis.rank takes, one row per kind of source: (does it take this source, how it reads it
# into a CompactGraph with the ReadOptions and the progress callback). The first row that takes a
# source reads it; a Dask DataFrame is ranked on its cluster instead (see rank).


def _is_path(source: Any) -> bool:
    return isinstance(source, (str, os.PathLike))


def _read_path(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    name = os.fspath(source)
    if opts.format_of(name) == "graphml":
        opts.edge_list_only(name)
        weight = "weight" if opts.weight is None else opts.weight
        if not isinstance(weight, str):
            raise ValueError(f"weight names a GraphML key, not a column: {weight!r}")
        return CompactGraph.from_graphml(source, weight=weight, id_attr=opts.id_attr, directed=opts.directed,
                                         default_weight=opts.default_weight)
    kind = opts.format_of(name)
    if kind in ("parquet", "arrow"):
        opts.edge_list_only_columns(name)
        read = CompactGraph.from_parquet if kind == "parquet" else CompactGraph.from_ipc
        return read(source, source=opts.source, target=opts.target, weight=opts.weight,
                    directed=opts.directed is not False, default_weight=opts.default_weight)
    return _read_edgelist(source, opts, progress)


def _read_edgelist(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    if opts.id_attr is not None:
        raise ValueError("id_attr names GraphML nodes by an attribute; an edge list has none")
    if opts.format == "graphml":
        raise ValueError("GraphML is read from a path; a file object is read as an edge list")
    return CompactGraph.from_edgelist(source, source=opts.source, target=opts.target, weight=opts.weight,
                                      delimiter=opts.delimiter, header=opts.header, directed=opts.directed is not False,
                                      default_weight=opts.default_weight, progress=progress, comment=opts.comment)


def _read_arrays(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    from tarnis.io import _default_weight

    fallback = _default_weight(opts.default_weight)
    if len(source) == 2 and fallback != 1.0:
        import numpy as np

        source = (*source, np.full(len(source[0]), 0.0 if fallback is None else fallback))
    return CompactGraph.from_arrays(*source, directed=opts.directed is not False)


def _read_digraph(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    return CompactGraph.from_digraph(source)


def _is_digraph(source: Any) -> bool:
    from tarnis.kestrum import DiGraph

    return isinstance(source, DiGraph)


def _module_of(source: Any) -> str:
    return str(getattr(type(source), "__module__", "") or "")


def _is_networkx(source: Any) -> bool:
    return _module_of(source).startswith("networkx")


def _read_networkx(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    from tarnis.io import _default_weight

    weight = opts.weight
    if weight is not None and weight is not False and not isinstance(weight, str):
        raise ValueError(f"weight names a networkx edge attribute, not a column: {weight!r}")
    fallback = _default_weight(opts.default_weight)
    return CompactGraph.from_networkx(source, None if weight is False else (weight or "weight"),
                                      default_weight=0.0 if fallback is None else fallback)


def _is_pandas(source: Any) -> bool:
    return _module_of(source).startswith("pandas") and hasattr(source, "columns")


def _read_pandas(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    return CompactGraph.from_pandas(source, source=opts.source, target=opts.target, weight=opts.weight,
                                    directed=opts.directed is not False, default_weight=opts.default_weight)


def _is_arrow(source: Any) -> bool:
    return _module_of(source).startswith("pyarrow") and type(source).__name__ in ("Table", "RecordBatch",
                                                                                 "RecordBatchReader")


def _read_arrow(source: Any, opts: Any, progress: Progress | None) -> CompactGraph:
    opts.edge_list_only_columns("a pyarrow table")
    return CompactGraph.from_arrow(source, source=opts.source, target=opts.target, weight=opts.weight,
                                   directed=opts.directed is not False, default_weight=opts.default_weight)


def _is_dask(source: Any) -> bool:
    return _module_of(source).startswith("dask") and hasattr(source, "to_delayed")


def _has_read(source: Any) -> bool:
    return hasattr(source, "read")


def _is_arrays(source: Any) -> bool:
    return isinstance(source, tuple) and len(source) in (2, 3)


def _is_compact(source: Any) -> bool:
    return isinstance(source, CompactGraph)


_SOURCES: list[tuple[Callable[[Any], bool], Callable[[Any, Any, Progress | None], CompactGraph]]] = [
    (_is_compact, lambda source, opts, progress: source),
    (_is_path, _read_path),
    (_has_read, _read_edgelist),
    (_is_arrays, _read_arrays),
    (_is_digraph, _read_digraph),
    (_is_networkx, _read_networkx),
    (_is_pandas, _read_pandas),
    (_is_arrow, _read_arrow),
]
_KINDS = ("a path, a binary file object, a CompactGraph, a DiGraph, a networkx graph, a pandas or Dask DataFrame, "
          "a pyarrow Table or a (src, dst[, weight]) tuple of arrays")


def _restored(state: tuple[Any, ...], keys: Sequence[Any] | None, directed: bool, defaulted: int,
              merged: int) -> CompactGraph:
    """A CompactGraph made again from CompactGraph.__reduce__'s state."""
    graph = CompactGraph._make(_compact.from_state(*state), keys, directed, defaulted)
    graph.merged_edges = merged
    return graph


def _as_compact(source: Any, opts: Any, progress: Progress | None = None) -> CompactGraph | None:
    """The CompactGraph of `source` by the first row of _SOURCES that takes it; None for a Dask
    DataFrame, which is ranked on its cluster."""
    for takes, read in _SOURCES:
        if takes(source):
            return read(source, opts, progress)
    if _is_dask(source):
        return None
    raise TypeError(f"cannot rank a {type(source).__name__}: give {_KINDS}")


def _source_name(source: Any) -> str | None:
    if _is_path(source):
        return os.fspath(source) if isinstance(os.fspath(source), str) else os.fsdecode(os.fspath(source))
    if _has_read(source):
        return str(getattr(source, "name", "<stream>"))
    return None


def rank(data: Any, /, *, init_score: Any = None, personalization: Any = None, dangling_weight: Any = None,
         alpha: float = ALPHA, max_iter: int = MAX_ITER, tol: float = TOL, options: Any = None,
         progress: Progress | bool | None = None, client: Any = None, blocks: int | None = None,
         **read: Any) -> Ranking | Rankings:
    """Ranks `data` with weighted, personalised PageRank and returns a `tarnis.Ranking`.

    data is a path (read by its suffix: an edge list .csv, .tsv, .txt, .edges, also .gz; GraphML
    .graphml, .graphml.gz, .graphmlz, .xml, .xml.gz; Parquet .parquet, or a folder of Parquet
    files; Arrow IPC .arrow, .arrows, .feather, .ipc; format= overrides the suffix), a binary file
    object (an edge list), a CompactGraph, a tarnis.kestrum.DiGraph, a networkx graph, a pandas
    DataFrame, a pyarrow Table, RecordBatch or RecordBatchReader, a (src, dst[, weight]) tuple of
    arrays, or a Dask DataFrame (ranked on its cluster
    by `tarnis.dask.rank`, with client= and blocks=). How it is read is `options`, a
    `tarnis.io.ReadOptions`, or its fields as keywords: source, target, weight, default_weight,
    delimiter, header, directed, id_attr, format. progress(bytes read, total or None) is called
    as an edge list is read; progress=True shows the command's progress lines on standard error
    when it is a terminal (what is loading, how much is read and how fast, each step's time).

    The run stops once a round changes the scores, summed over all nodes, by less than tol in
    absolute terms (not multiplied by the node count, so the stop means the same on any size),
    or after max_iter rounds; the Ranking says which (``converged``, ``iterations``, ``delta``).
    alpha, max_iter and tol are checked before anything is read (ValueError). An input with no
    nodes raises ValueError; a name in init_score, personalization or dangling_weight that the
    graph does not hold, KeyError. Several personalization vectors give a `tarnis.Rankings`, as
    CompactGraph.pagerank says (not on the cluster route).
    """
    from dataclasses import replace

    from tarnis.io import ReadOptions

    alpha, max_iter, tol = _checked_run(alpha, max_iter, tol)
    opts = options if options is not None else ReadOptions()
    if read:
        opts = replace(opts, **read)
    if progress is True:
        return _rank_showing(data, opts, init_score, personalization, dangling_weight, alpha, max_iter, tol)
    graph = _as_compact(data, opts, progress or None)
    if graph is None:
        from tarnis import dask as tdask

        if is_many(personalization):
            raise ValueError("several personalization vectors are ranked on one machine: rank the Dask "
                             "DataFrame once per vector, or read it into a CompactGraph")
        return tdask.rank(data, client, options=opts, init_score=init_score, personalization=personalization,
                          dangling_weight=dangling_weight, alpha=alpha, max_iter=max_iter, tol=tol, blocks=blocks)
    return graph._rank(init_score, personalization, dangling_weight, alpha, max_iter, tol, _source_name(data))


def _rank_showing(data: Any, opts: Any, init_score: Any, personalization: Any, dangling_weight: Any, alpha: float,
                  max_iter: int, tol: float) -> Ranking | Rankings:
    """rank(progress=True): the steps shown as the command shows them, on a terminal only."""
    from tarnis.cli import Progress as Shown

    shown = Shown(sys.stderr, sys.stderr.isatty())
    name = _source_name(data) or f"a {type(data).__name__}"
    with shown.step(f"loading {name}"):
        graph = _as_compact(data, opts, shown.meter(f"loading {name}"))
    if graph is None:
        raise TypeError("progress=True shows the steps of one machine; a Dask DataFrame is ranked on its cluster")
    with shown.step(f"ranking {graph.num_nodes:,} nodes"):
        return graph._rank(init_score, personalization, dangling_weight, alpha, max_iter, tol, _source_name(data))
