"""Compact graphs from data already in columns: pandas DataFrames, pyarrow Tables and record
batches, Parquet files and folders, Arrow IPC (Feather) files.

Each column is handed to the native builder as its buffers (`tarnis._compact.from_pieces`):
Arrow string arrays as offsets and bytes, integer arrays as they are, categoricals and Arrow
dictionaries as codes into their names, object columns as the array of their str objects. No
Python object is made per row. Nodes are numbered as the edge-list reader numbers them (order of
first appearance, source then target, row by row), an integer names the node of its decimal text
and a missing weight takes ``default_weight``: a frame ranks as the same rows written to a CSV
file and read back, bit for bit.

pandas and pyarrow are optional: a call that needs one and does not find it raises ImportError
naming the extra that brings it (``tarnis[pandas]``, ``tarnis[parquet]``).
"""
from __future__ import annotations

import importlib
import os
import warnings
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from tarnis import _compact

__all__ = ["graph_from_pandas", "graph_from_arrow", "graph_from_parquet", "graph_from_ipc",
           "is_frame", "PARQUET_SUFFIXES", "IPC_SUFFIXES"]

PARQUET_SUFFIXES = (".parquet", ".parq", ".pq")
IPC_SUFFIXES = (".arrow", ".feather", ".ipc", ".arrows")
_BATCH = 1 << 16  # rows of a Parquet file read at a time: bigger batches only cost memory


def _pyarrow() -> Any:
    try:
        pyarrow = importlib.import_module("pyarrow")  # untyped: taken as Any
    except ImportError:
        raise ImportError("reading Parquet, Arrow IPC and pyarrow data needs pyarrow: "
                          "pip install 'tarnis[parquet]'") from None
    return pyarrow


def _numpy() -> Any:
    import numpy

    return numpy


# ---- which columns ------------------------------------------------------------------------------

def _choose(names: Sequence[str], source: Any, target: Any, weight: Any, what: str) -> tuple[int, int, int | None]:
    """Column positions of the source, the target and the weight (None: no weights), chosen as
    the edge-list reader chooses them in a file with a header line. Warns of columns left unread
    when no weight column was found nor asked for."""
    names = [str(n) for n in names]

    def pick(spec: Any, fallback: int | None, role: str) -> int | None:
        if spec is None:
            return fallback
        if isinstance(spec, bool):
            raise TypeError(f"{role}= is a column name or position, not {spec!r}")
        if isinstance(spec, int):
            if not 0 <= spec < len(names):
                raise ValueError(f"{what}: {role} column {spec} is past its {len(names)} columns")
            return spec
        try:
            return names.index(str(spec))
        except ValueError:
            raise ValueError(f"{what}: no column {spec!r} (its columns: {', '.join(names)})") from None

    if len(names) < 2 and (source is None or target is None):
        raise ValueError(f"{what}: a source and a target column are needed, it has {len(names)}")
    wcol: int | None = None
    if any(n.lower() == "weight" for n in names[2:]):
        wcol = next(j for j, n in enumerate(names) if n.lower() == "weight")
    s = pick(source, 0, "source")
    t = pick(target, 1, "target")
    if weight is False:
        w = None
    else:
        w = pick(weight, wcol, "weight")
        if weight is None and w is None and len(names) > 2:
            warn_unused(what, [n for j, n in enumerate(names) if j not in (s, t)], stacklevel=5)
    assert s is not None and t is not None
    return s, t, w


def warn_unused(what: str, unused: Sequence[str], stacklevel: int) -> None:
    """The warning for columns left unread because none is named weight and weight= was not
    given: the caller likely meant one of them as the weights."""
    warnings.warn(f"{what}: column{'s' if len(unused) > 1 else ''} {', '.join(map(repr, unused))} "
                  "unused: no column is named 'weight'; give weight= to read one as the weights "
                  "(weight=False to say there are none)", UserWarning, stacklevel=stacklevel)


# ---- columns as the native builder takes them -----------------------------------------------------

class _Tokens:
    """Numbers the dictionaries of one side, so that the builder keeps a dictionary's nodes across
    pieces that share it. The last dictionary is held, so its buffers cannot be freed and their
    addresses taken by another one while its number is in use."""

    def __init__(self) -> None:
        self.last: Any = None
        self.key: Any = None
        self.token = 0

    def of(self, dictionary: Any, key: Any) -> int:
        if self.last is None or key != self.key:
            self.token += 1
            self.last, self.key = dictionary, key
        return self.token


def _object_column(arr: Any, length: int | None = None) -> tuple[Any, ...]:
    np = _numpy()
    arr = np.asarray(arr, dtype=object)
    if arr.ndim != 1:
        arr = np.ascontiguousarray(arr).reshape(-1)
    address = arr.__array_interface__["data"][0]
    head: tuple[Any, ...] = ("obj", address, arr.strides[0] if len(arr) else 8, arr)
    return head if length is None else head + (length,)


def _int_column(arr: Any, mask: Any = None) -> tuple[Any, ...]:
    np = _numpy()
    arr = np.ascontiguousarray(arr)
    return ("int", arr, arr.dtype.itemsize, arr.dtype.kind == "i", 0, None,
            None if mask is None else np.ascontiguousarray(mask, dtype=np.bool_))


def _arrow_column(chunk: Any, tokens: _Tokens, what: str) -> tuple[Any, ...]:
    """A pyarrow Array (one chunk) as a column tuple."""
    pa = _pyarrow()
    t = chunk.type
    if pa.types.is_dictionary(t):
        indices, dictionary = chunk.indices, chunk.dictionary
        if not (pa.types.is_string(dictionary.type) or pa.types.is_large_string(dictionary.type)):
            dictionary = _as_strings(dictionary, what)
        ib = indices.buffers()
        width = indices.type.bit_width // 8
        desc = _utf8(dictionary)
        key = (len(dictionary), tuple(b.address if b is not None else 0 for b in dictionary.buffers()))
        return ("dict", ib[1], width, pa.types.is_signed_integer(indices.type), indices.offset, ib[0],
                desc + (len(dictionary),), tokens.of(dictionary, key))
    if pa.types.is_integer(t):
        b = chunk.buffers()
        return ("int", b[1], t.bit_width // 8, pa.types.is_signed_integer(t), chunk.offset, b[0], None)
    if not (pa.types.is_string(t) or pa.types.is_large_string(t)):
        chunk = _as_strings(chunk, what)
    return _utf8(chunk)


def _as_strings(arr: Any, what: str) -> Any:
    pa = _pyarrow()
    t = arr.type
    if pa.types.is_string_view(t) if hasattr(pa.types, "is_string_view") else False:
        return arr.cast(pa.large_string())
    if pa.types.is_null(t) and len(arr):
        return arr.cast(pa.string())  # every row missing: refused as the first row's
    if pa.types.is_integer(t) or pa.types.is_null(t):
        return arr.cast(pa.string())
    raise TypeError(f"{what} holds {t}: node names are strings, integers or categories of them")


def _utf8(arr: Any) -> tuple[Any, ...]:
    pa = _pyarrow()
    b = arr.buffers()
    data = b[2] if b[2] is not None else b""
    return ("utf8", b[1], data, pa.types.is_large_string(arr.type), arr.offset, b[0])


def _weights(arr: Any, what: str) -> Any:
    """float64 weights, NaN where one is missing."""
    np = _numpy()
    if hasattr(arr, "type"):  # pyarrow
        pa = _pyarrow()
        if not (pa.types.is_floating(arr.type) or pa.types.is_integer(arr.type) or pa.types.is_decimal(arr.type)
                or pa.types.is_null(arr.type)):
            raise TypeError(f"{what} holds {arr.type}: weights are numbers")
        out = arr.cast(pa.float64()).to_numpy(zero_copy_only=False)
    else:
        try:
            out = arr.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            raise TypeError(f"{what} holds {arr.dtype}: weights are numbers") from None
    return np.ascontiguousarray(out, dtype=np.float64)


# ---- pieces -----------------------------------------------------------------------------------

def _aligned(columns: Sequence[Any]) -> Iterator[tuple[int, list[Any]]]:
    """Pieces of rows cut where any of the chunked arrays starts a chunk: (rows, one Array each)."""
    iters = [iter(c.chunks) for c in columns]
    heads: list[Any] = [None] * len(columns)
    while True:
        for k, it in enumerate(iters):
            while heads[k] is None or len(heads[k]) == 0:
                nxt = next(it, None)
                if nxt is None:
                    return
                heads[k] = nxt
        n = min(len(h) for h in heads)
        yield n, [h.slice(0, n) for h in heads]
        heads = [h.slice(n) for h in heads]


def _arrow_pieces(batches: Iterable[Any], cols: tuple[int, int, int | None], names: Sequence[str],
                  what: str) -> Iterator[tuple[Any, ...]]:
    pa = _pyarrow()
    s, t, w = cols
    tokens = (_Tokens(), _Tokens())
    for batch in batches:
        columns = [batch.column(s), batch.column(t)] + ([] if w is None else [batch.column(w)])
        columns = [c if isinstance(c, pa.ChunkedArray) else pa.chunked_array([c], type=c.type) for c in columns]
        for rows, parts in _aligned(columns):
            yield (rows, _arrow_column(parts[0], tokens[0], f"column {names[s]!r}"),
                   _arrow_column(parts[1], tokens[1], f"column {names[t]!r}"),
                   None if w is None else _weights(parts[2], f"column {names[w]!r}"))


def _pandas_column(col: Any, what: str) -> tuple[str, Any]:
    """("arrow", ChunkedArray) or ("desc", a column tuple covering every row)."""
    np = _numpy()
    pd = importlib.import_module("pandas")

    dtype = col.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        cats = col.cat.categories
        if cats.dtype.kind in "iu":
            names = np.asarray([str(c) for c in cats.tolist()], dtype=object)
        elif cats.dtype == object or isinstance(cats.dtype, pd.StringDtype):
            names = cats.to_numpy(dtype=object)
        else:
            raise TypeError(f"{what} holds categories of {cats.dtype}: node names are strings, integers or "
                            "categories of them")
        codes = np.ascontiguousarray(col.cat.codes.to_numpy())
        return "desc", ("dict", codes, codes.dtype.itemsize, True, 0, None, _object_column(names, len(names)), 0)
    arrow = getattr(col.array, "__arrow_array__", None)
    storage = getattr(dtype, "storage", None)
    if arrow is not None and (storage in ("pyarrow", "pyarrow_numpy") or type(dtype).__name__ == "ArrowDtype"):
        pa = _pyarrow()
        arr = arrow()
        if not isinstance(arr, pa.ChunkedArray):
            arr = pa.chunked_array([arr], type=arr.type)
        if arr.num_chunks > 1 and len(arr) < arr.num_chunks * 65536:
            arr = pa.chunked_array([arr.combine_chunks()])  # small chunks cost more to cut than to join
        return "arrow", arr
    if isinstance(dtype, np.dtype) and dtype.kind in "iu":
        return "desc", _int_column(col.to_numpy())
    kind = str(getattr(dtype, "kind", ""))
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and kind and kind in "iu" and hasattr(dtype, "numpy_dtype"):
        mask = col.isna().to_numpy()
        values = col.to_numpy(dtype=dtype.numpy_dtype, na_value=0)
        return "desc", _int_column(values, mask if mask.any() else None)
    if dtype == object or isinstance(dtype, pd.StringDtype):
        held = getattr(col.array, "_ndarray", None)  # a python-backed string array's own objects
        arr = held if isinstance(held, np.ndarray) and held.dtype == object else col.to_numpy(dtype=object)
        return "desc", _object_column(arr)
    raise TypeError(f"{what} holds {dtype}: node names are strings, integers or categories of them")


def _pandas_pieces(df: Any, cols: tuple[int, int, int | None], names: Sequence[str]) -> Iterator[tuple[Any, ...]]:
    s, t, w = cols
    src = _pandas_column(df.iloc[:, s], f"column {names[s]!r}")
    dst = _pandas_column(df.iloc[:, t], f"column {names[t]!r}")
    weights = None if w is None else _weights(df.iloc[:, w], f"column {names[w]!r}")
    rows = len(df)
    if src[0] == "desc" and dst[0] == "desc":
        yield (rows, src[1], dst[1], weights)
        return
    # An Arrow-backed column comes in chunks; the other side is cut to match.
    tokens = (_Tokens(), _Tokens())
    bounds = {0, rows}
    for side in (src, dst):
        if side[0] == "arrow":
            at = 0
            for chunk in side[1].chunks:
                at += len(chunk)
                bounds.add(at)
    cuts = sorted(bounds)
    for lo, hi in zip(cuts, cuts[1:]):
        parts = []
        for k, side in enumerate((src, dst)):
            if side[0] == "arrow":
                # Within one chunk, since every chunk's start is a cut.
                chunk = next(c for c in side[1].slice(lo, hi - lo).chunks if len(c))
                parts.append(_arrow_column(chunk, tokens[k], f"column {names[cols[0] if k == 0 else cols[1]]!r}"))
            else:
                parts.append(_slice_desc(side[1], lo, hi))
        yield (hi - lo, parts[0], parts[1], None if weights is None else weights[lo:hi])


def _slice_desc(desc: tuple[Any, ...], lo: int, hi: int) -> tuple[Any, ...]:
    """Rows lo to hi of a column tuple made by _pandas_column."""
    kind = desc[0]
    if kind == "obj":
        return ("obj", desc[1] + lo * desc[2], desc[2], desc[3])
    if kind == "int":
        return ("int", desc[1], desc[2], desc[3], desc[4] + lo, None,
                None if desc[6] is None else desc[6][lo:hi])
    # dict
    return ("dict", desc[1], desc[2], desc[3], desc[4] + lo, None, desc[6], desc[7])


# ---- the calls --------------------------------------------------------------------------------

def _build(pieces: Iterator[tuple[Any, ...]], names: Sequence[str], cols: tuple[int, int, int | None],
           directed: bool, default_weight: float | None, what: str, labels: Any = None) -> tuple[Any, int]:
    from tarnis.io import _default_weight

    checked = _default_weight(default_weight)
    fallback = 0.0 if checked is None else float(checked)
    try:
        core, _rows, defaulted = _compact.from_pieces(pieces, bool(directed), fallback)
    except (ValueError, TypeError) as exc:
        raise _row_error(exc, names, cols, what, labels) from None
    return core, int(defaulted)


def rows_of(pieces: Iterator[tuple[Any, ...]], names: Sequence[str], cols: tuple[int, int, int | None],
            directed: bool, default_weight: float, what: str, labels: Any = None) -> tuple[Any, ...]:
    """The rows _build reads of the pieces, left as rows rather than built into a graph (a cluster
    worker routes them): ((offsets, bytes) of the names, src, dst, weight, rows, defaulted)."""
    try:
        return tuple(_compact.rows_from_pieces(pieces, bool(directed), float(default_weight)))
    except (ValueError, TypeError) as exc:
        raise _row_error(exc, names, cols, what, labels) from None


def _row_error(exc: Exception, names: Sequence[str], cols: tuple[int, int, int | None], what: str,
               labels: Any) -> Exception:
    args = exc.args
    if len(args) == 4 and isinstance(args[0], int) and isinstance(args[1], str) and isinstance(args[2], int):
        row, kind, side, message = args
        at = cols[side]
        col = names[at] if at is not None else "weight"
        where = f"row {row}"
        if labels is not None:
            try:
                label = labels[row]
            except (IndexError, KeyError):
                label = None
            label = getattr(label, "item", lambda: label)()  # a numpy scalar as the plain value
            if label is not None and label != row:
                where += f" (index {label!r})"
        if kind == "weight":
            return ValueError(f"{what}: column {col!r}, {where}: the weight {message}")
        return type(exc)(f"{what}: column {col!r}, {where}: {message}")
    if len(args) == 4 and args[1] == "sum":
        return ValueError(f"{what}: node {args[2]!r}: {args[3]}")
    return exc


def is_frame(obj: Any) -> bool:
    """Whether `obj` is a pandas DataFrame or a pyarrow Table, RecordBatch or RecordBatchReader."""
    module = type(obj).__module__
    return (module.startswith("pandas") and hasattr(obj, "columns") and hasattr(obj, "iloc")) or \
        (module.startswith("pyarrow") and type(obj).__name__ in ("Table", "RecordBatch", "RecordBatchReader"))


def graph_from_pandas(df: Any, *, source: Any = None, target: Any = None, weight: Any = None, directed: bool = True,
                      default_weight: float | None = 1.0) -> tuple[Any, int]:
    names = [str(c) for c in df.columns]
    cols = _choose(names, source, target, weight, "the DataFrame")
    pd = importlib.import_module("pandas")

    labels = None if isinstance(df.index, pd.RangeIndex) and df.index.start == 0 and df.index.step == 1 else df.index
    return _build(_pandas_pieces(df, cols, names), names, cols, directed, default_weight, "the DataFrame", labels)


def graph_from_arrow(data: Any, *, source: Any = None, target: Any = None, weight: Any = None, directed: bool = True,
                     default_weight: float | None = 1.0, what: str = "the table") -> tuple[Any, int]:
    pa = _pyarrow()
    schema = data.schema
    names = list(schema.names)
    cols = _choose(names, source, target, weight, what)
    if isinstance(data, (pa.Table, pa.RecordBatch)):
        batches: Iterable[Any] = [data]
    else:
        batches = data  # a RecordBatchReader or any iterable of batches of the schema
    return _build(_arrow_pieces(batches, cols, names, what), names, cols, directed, default_weight, what)


def parquet_files(path: str | os.PathLike[str]) -> list[str]:
    """The Parquet files of `path`: itself, or a folder's files (in every sub-folder) in path
    order, leaving out names starting with '.' or '_' (markers and metadata files)."""
    name = os.fspath(path)
    if not os.path.isdir(name):
        return [name]
    found: list[str] = []
    for root, dirs, files in os.walk(name):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "_")))
        found.extend(os.path.join(root, f) for f in files if not f.startswith((".", "_")))
    found.sort()
    if not found:
        raise ValueError(f"{name}: a folder without Parquet files")
    return found


def graph_from_parquet(path: str | os.PathLike[str], *, source: Any = None, target: Any = None, weight: Any = None,
                       directed: bool = True, default_weight: float | None = 1.0) -> tuple[Any, int]:
    _pyarrow()
    pq = importlib.import_module("pyarrow.parquet")

    files = parquet_files(path)
    what = os.fspath(path)
    schema = pq.read_schema(files[0])
    names = list(schema.names)
    cols = _choose(names, source, target, weight, what)
    wanted = [names[c] for c in cols if c is not None]
    picked = {names[c]: k for k, c in enumerate(cols) if c is not None}

    pool = _pyarrow().default_memory_pool()

    def batches() -> Iterator[Any]:
        # Column chunks are streamed (buffer_size) rather than read whole, and Arrow's memory pool
        # is asked now and then to give back what it keeps of the batches read.
        for f in files:
            with pq.ParquetFile(f, buffer_size=1 << 20) as pf:
                got = pf.schema_arrow.names
                if [n for n in wanted if n not in got]:
                    raise ValueError(f"{f}: no column {[n for n in wanted if n not in got][0]!r}")
                for k, batch in enumerate(pf.iter_batches(batch_size=_BATCH, columns=wanted, use_threads=False)):
                    yield batch
                    if k % 16 == 15:
                        pool.release_unused()
        pool.release_unused()

    # The batches hold only the wanted columns, in the order asked for.
    order = [picked[n] for n in wanted]
    sub = (order.index(0), order.index(1), None if cols[2] is None else order.index(2))
    return _build(_arrow_pieces(batches(), sub, wanted, what), wanted, sub, directed, default_weight, what)


def graph_from_ipc(path: str | os.PathLike[str], *, source: Any = None, target: Any = None, weight: Any = None,
                   directed: bool = True, default_weight: float | None = 1.0) -> tuple[Any, int]:
    pa = _pyarrow()
    what = os.fspath(path)
    with pa.memory_map(what, "r") as source_file:
        try:
            reader: Any = pa.ipc.open_file(source_file)
            batches: Iterable[Any] = (reader.get_batch(i) for i in range(reader.num_record_batches))
        except pa.ArrowInvalid:
            source_file.seek(0)
            reader = pa.ipc.open_stream(source_file)
            batches = reader
        names = list(reader.schema.names)
        cols = _choose(names, source, target, weight, what)
        return _build(_arrow_pieces(batches, cols, names, what), names, cols, directed, default_weight, what)
