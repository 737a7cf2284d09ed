"""The tarnis command: tarnis rank FILE [options], also run as python -m tarnis rank.

Exit status: 0 done; 1 the run failed (one line on stderr says why); 2 a usage error; 3 PageRank
did not converge (without --allow-unconverged); 130 interrupted.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, NoReturn, TextIO

if TYPE_CHECKING:
    from tarnis.compact import CompactGraph
    from tarnis.io import ReadOptions
    from tarnis.kestrum import DiGraph
    from tarnis.ranking import Ranking

Scores = dict[str, float]

EXIT_FAILED, EXIT_USAGE, EXIT_UNCONVERGED, EXIT_INTERRUPTED = 1, 2, 3, 130
INT32_MAX = 2**31 - 1
# The stop of tarnis.rank: an absolute bound on a round's summed change.
DEFAULT_TOL, DEFAULT_MAX_ITER = 1e-10, 1000
EDGE_LIST_SUFFIXES = (".csv", ".tsv", ".txt", ".edges")

EPILOG = """\
examples:
  tarnis rank web.graphml.gz --top 10
  tarnis rank links.csv --personalize home=2 about=1 --scores scores.csv
  tarnis rank links.csv --personalize-file seeds.csv --scores scores.csv
  tarnis rank web.graphml --undirected --output ranked.graphml

FILE is read by its suffix: GraphML (.graphml, .graphml.gz, .graphmlz, .xml.gz; from any tool)
or an edge list (.csv, .tsv, .txt, .edges: "source target [weight]" per line, header optional,
# comments). Edge weights are the edges' "weight" values; an edge without one weighs
--default-weight. Edges repeated between the same two nodes count once, their weights added.

The run converges when one iteration changes the scores, summed over all nodes, by less than
--tol (1e-10 unless given; an absolute bound, the same on a graph of any size); a run that does
not converge within --max-iter iterations exits with status 3 and writes nothing, unless
--allow-unconverged. The ranking reports the iterations it ran and the last change. Equal
scores are listed, and written, in name order.

A file ranked without --output or --show is read into a compact graph: native arrays, no Python
object per node or edge (edge lists also gzip-compressed: .csv.gz, .tsv.gz, .txt.gz,
.edges.gz). --source, --target and --weight pick an edge list's columns by header name or by
position (0 is the first); --delimiter sets the field separator.

--personalize-file SEEDS ranks once per seed set, all in one pass: SEEDS is a .csv or .tsv of
"set,node[,weight]" rows (weight 1 when left out; header line set,node,weight optional; blank
lines and # comments skipped); --scores then writes one score column per set, rows in node
order, and --top prints each set's best nodes.

Exit status: 0 done, 1 failed, 2 bad command line, 3 not converged, 130 interrupted.
"""


class CliError(Exception):
    """A failure, reported as one line on stderr."""


class UsageError(CliError):
    """A bad command line; `prog` is the command whose --help to suggest."""

    def __init__(self, message: str, prog: str | None = None):
        super().__init__(message)
        self.prog = prog


class Unconverged(CliError):
    """PageRank stopped at --max-iter without meeting the tolerance."""


# ---- arguments ----------------------------------------------------------------------------------


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _iterations(text: str) -> int:
    value = _count(text)
    if value > INT32_MAX:
        raise argparse.ArgumentTypeError(f"at most {INT32_MAX}: {text}")
    return value


def _alpha(text: str) -> float:
    value = _number(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1: {text}")
    return value


def _non_negative(text: str) -> float:
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _column(text: str) -> str | int:
    return int(text) if text.isdigit() else text


def _pair(text: str) -> tuple[str, float]:
    name, sep, weight = text.rpartition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=WEIGHT, got {text!r}")
    try:
        return name, _non_negative(weight)
    except argparse.ArgumentTypeError as exc:
        raise argparse.ArgumentTypeError(f"{text}: weight {exc}") from None


def _is_pair(text: str) -> bool:
    if text.startswith("-"):
        return False
    name, sep, weight = text.rpartition("=")
    try:
        float(weight)
    except ValueError:
        return False
    return bool(sep and name)


def split_personalize(argv: list[str]) -> list[str]:
    """--personalize takes one NAME=WEIGHT and then every following argument that reads as one,
    so that the input file after it is never taken for a pair: the list is rewritten as one
    --personalize per pair."""
    out: list[str] = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        out.append(arg)
        i += 1
        if arg == "--":
            out.extend(argv[i:])
            break
        if arg == "--personalize" or arg.startswith("--personalize="):
            if arg == "--personalize" and i < len(argv):
                out.append(argv[i])
                i += 1
            while i < len(argv) and _is_pair(argv[i]):
                out += ["--personalize", argv[i]]
                i += 1
    return out


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self.prog)


def _version() -> str:
    import tarnis

    return str(tarnis.__version__)


def build_parser(prog: str = "tarnis") -> argparse.ArgumentParser:
    parser = _Parser(prog=prog, allow_abbrev=False,
                     description="Rank the nodes of a graph file with weighted, personalised PageRank.")
    parser.add_argument("--version", action="version", version=f"tarnis {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)
    rank = sub.add_parser(
        "rank",
        allow_abbrev=False,
        help="load a graph, rank it, print the top nodes, optionally save the graph or the scores",
        description="Load FILE, rank its nodes with weighted, personalised PageRank, print the top nodes "
        "and, on request, save the graph with each node's score as an attribute (--output) or the scores "
        "as a table (--scores).",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    rank.add_argument("input", metavar="FILE", help="the graph: .graphml, .graphml.gz, .graphmlz, .xml.gz, .csv, .tsv, .txt or "
                      ".edges (edge lists also .gz), - for an edge list on standard input; with pyarrow also "
                      ".parquet (or a folder of Parquet files), .arrow, .feather")
    rank.add_argument("--input-format", choices=tuple(INPUT_FORMATS), metavar="KIND",
                      help="FILE's kind, whatever its name says: edgelist (fields split at white space), csv, tsv, "
                      "graphml, parquet or arrow; standard input (-) is an edge list, csv or tsv (default: edgelist)")
    rank.add_argument("--top", type=_count, default=20, metavar="N", help="how many nodes to print (default 20; 0 prints none)")
    rank.add_argument("--show", action="append", default=[], metavar="ATTR",
                      help="a node attribute to print beside each node (repeat for more)")
    rank.add_argument("--personalize", type=_pair, action="append", metavar="NAME=W",
                      help="teleport to these nodes only, in proportion to the weights W (one or more pairs; "
                      "default: all nodes alike)")
    rank.add_argument("--personalize-file", metavar="SEEDS",
                      help="rank once per seed set of SEEDS (.csv or .tsv rows set,node[,weight]), all in one "
                      "pass; --scores gets one column per set")
    rank.add_argument("--alpha", type=_alpha, default=0.85, metavar="A",
                      help="damping factor in [0, 1]: share of score that follows edges (default 0.85)")
    rank.add_argument("--tol", type=_non_negative, default=DEFAULT_TOL, metavar="T",
                      help="converged once an iteration changes the scores, summed over all nodes, by less than T "
                      f"(default {DEFAULT_TOL:g})")
    rank.add_argument("--max-iter", type=_iterations, default=DEFAULT_MAX_ITER, metavar="N",
                      help=f"most iterations to run (default {DEFAULT_MAX_ITER})")
    rank.add_argument("--allow-unconverged", action="store_true",
                      help="use the scores even when the run did not converge (else: exit status 3, nothing written)")
    direction = rank.add_mutually_exclusive_group()
    direction.add_argument("--undirected", dest="directed", action="store_false", default=None,
                           help="read every edge as undirected: it ranks both ways")
    direction.add_argument("--directed", dest="directed", action="store_true",
                           help="read every edge as directed, whatever the file says")
    rank.add_argument("--default-weight", type=_non_negative, default=1.0, metavar="W",
                      help="weight of an edge that has none (default 1.0)")
    rank.add_argument("--delimiter", metavar="C", help="an edge list's field separator (default: ',' for .csv, a tab "
                      "for .tsv, runs of white space otherwise)")
    rank.add_argument("--source", type=_column, metavar="COL",
                      help="an edge list's source column: a header name, or a position from 0 (default 0)")
    rank.add_argument("--target", type=_column, metavar="COL",
                      help="an edge list's target column: a header name, or a position from 0 (default 1)")
    rank.add_argument("--weight", type=_column, metavar="COL",
                      help="an edge list's weight column: a header name, or a position from 0 (default: the column "
                      "named weight, or the third one without a header); for GraphML, the edges' weight key")
    rank.add_argument("--id-attr", metavar="KEY",
                      help="GraphML: name the nodes by this node attribute instead of their ids")
    rank.add_argument("--output", metavar="OUT",
                      help="save the graph with the scores to OUT (.graphml, or gzip-compressed .graphml.gz or .graphmlz)")
    rank.add_argument("--format", choices=("portable", "prescribed"), default="portable",
                      help="OUT's format: portable GraphML that other tools read (default), or the graph module's "
                      "own format (as save_to_file writes it; .graphml or .graphmlz)")
    rank.add_argument("--score-attribute", default="pagerank", metavar="NAME",
                      help="node attribute that holds the score in OUT (default 'pagerank')")
    rank.add_argument("--scores", metavar="TABLE",
                      help="write every node's score to TABLE (.csv, .tsv, .json, or .parquet with pyarrow), best first")
    return parser


def parse_args(argv: list[str], prog: str = "tarnis") -> argparse.Namespace:
    args = build_parser(prog).parse_args(split_personalize(argv))
    check_args(args)
    return args


def check_args(args: argparse.Namespace) -> None:
    """What argparse cannot check one option at a time, before anything is read."""
    from tarnis.io import GRAPHML_SUFFIXES

    if args.personalize:
        weights: dict[str, float] = {}
        for name, weight in args.personalize:
            if name in weights:
                raise UsageError(f"--personalize names {name!r} twice")
            weights[name] = weight
        total = sum(weights.values())
        if not math.isfinite(total):
            raise UsageError("--personalize weights must have a finite sum")
        if total == 0:
            raise UsageError("--personalize weights sum to zero")
        args.personalize = weights
    if args.personalize_file is not None:
        if args.personalize:
            raise UsageError("--personalize and --personalize-file: give one or the other")
        if needs_digraph(args):
            raise UsageError("--personalize-file goes with --scores and --top, not with --output or --show")
        if args.scores is not None and args.scores.lower().endswith(".json"):
            raise UsageError(f"--personalize-file writes its scores as a table (.csv or .tsv): {args.scores}")
        args.seeds = read_seeds(args.personalize_file)
    if args.output is not None:
        suffixes = GRAPHML_SUFFIXES if args.format == "portable" else (".graphml", ".graphmlz")
        if not args.output.lower().endswith(suffixes):
            raise UsageError(f"--output must end in {', '.join(suffixes)} for --format {args.format}: {args.output}")
        _check_directory("--output", args.output)
    if args.delimiter is not None and (len(args.delimiter) != 1 or not args.delimiter.isascii()):
        raise UsageError(f"--delimiter must be one ASCII character: {args.delimiter!r}")
    columns = [o for o, v in (("--source", args.source), ("--target", args.target)) if v is not None]
    kind = input_kind(args)
    if kind in ("parquet", "arrow"):
        if needs_digraph(args):
            raise UsageError(f"--output and --show need an edge list or GraphML, not {args.input}")
        if args.id_attr is not None or args.delimiter is not None:
            raise UsageError(f"--id-attr and --delimiter go with text files and GraphML, not with {args.input}")
    elif columns and kind != "edgelist":
        raise UsageError(f"{', '.join(columns)} pick columns of an edge list, not of {args.input}")
    if args.id_attr is not None and kind == "edgelist":
        raise UsageError(f"--id-attr names GraphML nodes by an attribute; {args.input} is an edge list")
    if args.weight is not None and kind == "graphml" and not isinstance(args.weight, str):
        raise UsageError(f"--weight names a GraphML key, not a column number: {args.weight}")
    chosen = columns + [o for o, v in (("--weight", args.weight), ("--id-attr", args.id_attr)) if v is not None]
    if chosen and needs_digraph(args):
        raise UsageError(f"{', '.join(chosen)} go with ranking alone, not with --output or --show")
    if args.scores is not None:
        if not args.scores.lower().endswith((".csv", ".tsv", ".json", ".parquet")):
            raise UsageError(f"--scores must end in .csv, .tsv, .json or .parquet: {args.scores}")
        _check_directory("--scores", args.scores)


def read_seeds(path: str) -> dict[str, dict[str, float]]:
    """The seed sets of a --personalize-file: {set: {node: weight}}, sets and nodes in file order.
    A row is set,node[,weight] (tab-separated in a .tsv); a weight is a finite number not below 0
    (1 when left out); a set's weights must sum above 0. A row that breaks this is refused as
    FILE:LINE."""
    import csv

    if not os.path.isfile(path):
        raise UsageError(f"--personalize-file {path} does not exist")
    delimiter = "\t" if path.lower().endswith(".tsv") else ","
    sets: dict[str, dict[str, float]] = {}
    lines: dict[str, int] = {}
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = csv.reader(f, delimiter=delimiter)
            first = True
            for row in rows:
                line = rows.line_num
                if not row or not "".join(row).strip() or row[0].lstrip().startswith("#"):
                    continue
                # Names are taken as written, spaces included, as the edge-list reader takes them.
                fields = row
                if first and [x.strip().lower() for x in fields[:2]] == ["set", "node"]:
                    first = False
                    continue
                first = False
                if len(fields) not in (2, 3) or not fields[0].strip() or not fields[1].strip():
                    raise UsageError(f"{path}:{line}: expected 'set,node[,weight]', got {delimiter.join(row)!r}")
                label, node = fields[0], fields[1]
                weight = 1.0
                if len(fields) == 3:
                    try:
                        weight = float(fields[2])
                    except ValueError:
                        raise UsageError(f"{path}:{line}: weight {fields[2]!r} is not a number") from None
                    if not math.isfinite(weight) or weight < 0:
                        raise UsageError(f"{path}:{line}: weight {fields[2]!r} must be finite and not negative")
                seeds = sets.setdefault(label, {})
                if node in seeds:
                    raise UsageError(f"{path}:{line}: set {label!r} names node {node!r} twice")
                seeds[node] = weight
                lines[label] = line
    except UnicodeDecodeError:
        raise UsageError(f"{path}: not UTF-8 text") from None
    except csv.Error as exc:
        raise UsageError(f"{path}:{rows.line_num}: {exc}") from None
    if not sets:
        raise UsageError(f"{path} holds no seed rows")
    for label, seeds in sets.items():
        total = sum(seeds.values())
        if not (math.isfinite(total) and total > 0):
            raise UsageError(f"{path}:{lines[label]}: the weights of set {label!r} sum to {total!r}, not above 0")
    return sets


# --input-format: FILE's kind as ReadOptions.format names it, and a text table's delimiter.
INPUT_FORMATS = {"edgelist": ("edgelist", None), "csv": ("edgelist", ","), "tsv": ("edgelist", "\t"),
                 "graphml": ("graphml", None), "parquet": ("parquet", None), "arrow": ("arrow", None)}


def input_kind(args: argparse.Namespace) -> str:
    """"edgelist", "graphml", "parquet" or "arrow": what --input-format says, or FILE's suffix
    (standard input, -, is an edge list). Sets the delimiter that csv and tsv name."""
    if args.input_format is not None:
        kind, delimiter = INPUT_FORMATS[args.input_format]
        if args.input == "-" and kind != "edgelist":
            raise UsageError(f"standard input is read as an edge list (--input-format edgelist, csv or tsv), "
                             f"not {args.input_format}")
        if delimiter is not None and args.delimiter is None:
            args.delimiter = delimiter
        return kind
    if args.input == "-" or is_edge_list(args.input):
        return "edgelist"
    if is_table(args.input):
        from tarnis.io import RANK_ARROW_SUFFIXES

        return "arrow" if args.input.lower().endswith(RANK_ARROW_SUFFIXES) else "parquet"
    return "graphml"


def is_edge_list(path: str) -> bool:
    lower = path.lower()
    return lower.removesuffix(".gz").endswith(EDGE_LIST_SUFFIXES)


def is_table(path: str) -> bool:
    """Whether `path` is a Parquet or Arrow IPC file, or a folder (of Parquet files)."""
    from tarnis.io import RANK_ARROW_SUFFIXES, RANK_PARQUET_SUFFIXES

    return path.lower().endswith(RANK_PARQUET_SUFFIXES + RANK_ARROW_SUFFIXES) or os.path.isdir(path)


def needs_digraph(args: argparse.Namespace) -> bool:
    """Whether the run needs the graph as a DiGraph: to save it (--output) or to show its node
    attributes (--show). Anything else runs on a compact graph."""
    return args.output is not None or bool(args.show)


def _check_directory(option: str, path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise UsageError(f"{option} directory does not exist: {os.path.dirname(path) or '.'}")


# ---- the run ----------------------------------------------------------------------------------------


def _size(nbytes: int) -> str:
    if nbytes < 1000:
        return f"{nbytes} bytes"
    value = nbytes / 1000
    for unit in ("KB", "MB"):
        if value < 1000:
            return f"{value:.1f} {unit}"
        value /= 1000
    return f"{value:.1f} GB"


class Progress:
    """On a terminal, a line on stderr before each step that may take a while, and its time."""

    def __init__(self, stream: TextIO, enabled: bool):
        self.stream = stream
        self.enabled = enabled

    @contextmanager
    def step(self, text: str) -> Iterator[None]:
        start = time.perf_counter()
        if self.enabled:
            self.stream.write(f"tarnis: {text} ...")
            self.stream.flush()
        try:
            yield
        except BaseException:
            if self.enabled:
                self.stream.write("\n")
            raise
        if self.enabled:
            self.stream.write(f" {time.perf_counter() - start:.1f} s\n")
            self.stream.flush()

    def meter(self, text: str) -> Callable[[int, int | None], None] | None:
        """A reader's progress callback (bytes read, total or None) that, on a terminal, rewrites
        the step's line with the bytes read of the total and the rate, once the step has taken
        a second, a few times a second."""
        if not self.enabled:
            return None
        start = time.perf_counter()
        shown = [start]

        def show(done: int, total: int | None) -> None:
            now = time.perf_counter()
            if now - start < 1.0 or now - shown[0] < 0.25:
                return
            shown[0] = now
            of = f" of {_size(total)}" if total else ""
            rate = _size(int(done / (now - start)))
            self.stream.write(f"\r\x1b[Ktarnis: {text}: {_size(done)}{of} ({rate}/s) ...")
            self.stream.flush()

        return show


def _describe(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    text = str(exc.args[0]) if isinstance(exc, KeyError) and len(exc.args) == 1 else str(exc)
    if isinstance(exc, ValueError) and text:
        return text
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


@contextmanager
def failing_as(what: str, path: str) -> Iterator[None]:
    """Turns any exception of the step into a CliError that says what failed, on what."""
    try:
        yield
    except (CliError, KeyboardInterrupt):
        raise
    except MemoryError as exc:
        if str(exc):
            raise CliError(f"cannot {what} {path}: {exc}") from None
        raise CliError(f"out of memory while trying to {what} {path}") from None
    except Exception as exc:
        text = _describe(exc)
        raise CliError(f"cannot {what} {text}" if text.startswith(path) else f"cannot {what} {path}: {text}") from exc


def rank(args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    progress = Progress(err, err.isatty())
    path = args.input
    if path != "-" and not os.path.exists(path):
        raise CliError(f"{path} does not exist")
    if needs_digraph(args):
        _rank_digraph(args, out, err, progress)
    else:
        _rank_compact(args, out, err, progress)


@contextmanager
def _loading(path: str, progress: Progress) -> Iterator[float]:
    """The load step of either route: a failure said as one to load `path`, its size shown while
    it loads; gives the time the step began."""
    with failing_as("load", path):
        t0 = time.perf_counter()
        size = f" ({_size(os.path.getsize(path))})" if path != "-" else ""
        with progress.step(f"loading {path}{size}"):
            yield t0


def _check_personalize(weights: dict[str, float] | None, graph: CompactGraph | DiGraph) -> None:
    for name in weights or ():
        if name not in graph:
            raise CliError(f"unknown node in --personalize: {name!r}")


def _loaded_notes(path: str, nodes: int, edges: int, seconds: float, directed: bool, defaulted: int, merged: int,
                  args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    how = "edges directed" if directed else "edges undirected, each ranks both ways"
    print(f"loaded {path}: {nodes:,} nodes, {edges:,} edges in {seconds:.3f} s ({how})", file=out)
    if defaulted:
        print(f"tarnis: note: {defaulted:,} edges of {path} had no weight and weigh "
              f"{args.default_weight!r} (--default-weight)", file=err)
    if merged:
        print(f"tarnis: note: {merged:,} edges of {path} repeated an earlier edge and were added to it", file=err)
    if nodes == 0:
        raise CliError(f"{path} holds no nodes: nothing to rank")


def _report(ranking: Ranking, seconds: float, args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    last = "none ran" if ranking.iterations == 0 else f"last change {ranking.delta:.3g}"
    threshold = f"tol {args.tol:g}"
    if ranking.converged:
        status = f"converged in {ranking.iterations} iterations ({last} < {threshold})"
    else:
        status = f"NOT converged in {ranking.iterations} iterations ({last}, not below {threshold})"
    print(f"ranked in {seconds:.3f} s (alpha {args.alpha:g}): {status}", file=out)
    if not ranking.converged:
        if not args.allow_unconverged:
            raise Unconverged(f"PageRank did not converge within --max-iter {args.max_iter}; raise --max-iter or "
                              "--tol, or pass --allow-unconverged to use these scores anyway")
        print("tarnis: note: using scores that did not converge (--allow-unconverged)", file=err)


def _options(args: argparse.Namespace) -> ReadOptions:
    from tarnis.io import ReadOptions

    return ReadOptions(source=args.source, target=args.target, weight=args.weight, default_weight=args.default_weight,
                       delimiter=args.delimiter, directed=args.directed, id_attr=args.id_attr,
                       format=None if args.input_format is None else INPUT_FORMATS[args.input_format][0])


def _ranked(graph: CompactGraph, path: str, args: argparse.Namespace, out: TextIO, err: TextIO,
            progress: Progress) -> Ranking:
    _check_personalize(args.personalize, graph)
    with failing_as("rank", path):
        t1 = time.perf_counter()
        with progress.step(f"ranking {graph.num_nodes:,} nodes"):
            ranking = graph.pagerank(personalization=args.personalize, alpha=args.alpha, max_iter=args.max_iter,
                                     tol=args.tol)
        seconds = time.perf_counter() - t1
    _report(ranking, seconds, args, out, err)
    return ranking


def _rank_compact(args: argparse.Namespace, out: TextIO, err: TextIO, progress: Progress) -> None:
    """A graph ranked on a compact graph: no Python object per node or edge (edge lists, and
    GraphML the native builder covers), the order and the score table made natively."""
    from tarnis.compact import CompactGraph

    path = args.input
    with _loading(path, progress) as t0, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        graph = CompactGraph.read(path, _options(args), progress=progress.meter(f"loading {path}"))
    for warning in caught:  # such as columns left unread: one note line each
        text = str(warning.message).replace("give weight= to read one as the weights (weight=False to say there are "
                                            "none)", "give --weight COL to read one as the weights")
        print(f"tarnis: note: {_one_line(text)}", file=err)
    _loaded_notes(path, graph.num_nodes, graph.num_edges, time.perf_counter() - t0, graph.directed,
                  graph.defaulted_weights, graph.merged_edges, args, out, err)
    if args.personalize_file is not None:
        _rank_seed_sets(graph, path, args, out, err, progress)
        return
    ranking = _ranked(graph, path, args, out, err, progress)
    with progress.step(f"ordering {graph.num_nodes:,} scores"):
        top = ranking.top(args.top)
    _print_table(top, [], lambda name, attr: "", out)
    if args.scores is not None:
        _write_outputs(args, [("write", args.scores, lambda: ranking.write_scores(args.scores))], progress)
        print(f"wrote {graph.num_nodes:,} scores to {args.scores}", file=out)


def _rank_seed_sets(graph: CompactGraph, path: str, args: argparse.Namespace, out: TextIO, err: TextIO,
                    progress: Progress) -> None:
    """One run per seed set of --personalize-file, in one pass; each set's top nodes, and the
    scores as one column per set."""
    import tarnis

    seeds: dict[str, dict[str, float]] = args.seeds
    where = _seed_lines(args.personalize_file)
    for label, nodes in seeds.items():
        for node in nodes:
            if node not in graph:
                raise CliError(f"{args.personalize_file}:{where.get((label, node), '?')}: set {label!r} names "
                               f"{node!r}, which is no node of {path}")
    with failing_as("rank", path):
        t1 = time.perf_counter()
        with progress.step(f"ranking {graph.num_nodes:,} nodes for {len(seeds):,} seed sets"):
            rankings = graph.pagerank(personalization=seeds, alpha=args.alpha, max_iter=args.max_iter, tol=args.tol)
        seconds = time.perf_counter() - t1
    assert isinstance(rankings, tarnis.Rankings)
    done = sum(rankings.converged)
    rounds = f"{min(rankings.iterations)} to {max(rankings.iterations)}"
    print(f"ranked {len(rankings):,} seed sets in {seconds:.3f} s (alpha {args.alpha:g}): {done:,} converged, "
          f"{rounds} iterations (tol {args.tol:g})", file=out)
    if done < len(rankings):
        late = [str(label) for label, ok in zip(rankings.labels, rankings.converged) if not ok]
        shown = ", ".join(late[:5]) + (", ..." if len(late) > 5 else "")
        if not args.allow_unconverged:
            raise Unconverged(f"PageRank did not converge within --max-iter {args.max_iter} for {len(late):,} seed "
                              f"sets ({shown}); raise --max-iter or --tol, or pass --allow-unconverged")
        print(f"tarnis: note: using scores that did not converge for {shown} (--allow-unconverged)", file=err)
    if args.top:
        for label, ranking in zip(rankings.labels, rankings):
            print(f"\nset {label}:", file=out)
            _print_table(ranking.top(args.top), [], lambda name, attr: "", out)
    if args.scores is not None:
        _write_outputs(args, [("write", args.scores, lambda: rankings.write_scores(args.scores))], progress)
        print(f"wrote {graph.num_nodes:,} scores for each of {len(rankings):,} seed sets to {args.scores}", file=out)


def _seed_lines(path: str) -> dict[tuple[str, str], int]:
    """The line of each (set, node) row of a seed file read by read_seeds, for messages."""
    import csv

    where: dict[tuple[str, str], int] = {}
    with open(path, newline="", encoding="utf-8") as f:
        rows = csv.reader(f, delimiter="\t" if path.lower().endswith(".tsv") else ",")
        for row in rows:
            if len(row) >= 2:
                where.setdefault((row[0], row[1]), rows.line_num)
    return where


def _rank_digraph(args: argparse.Namespace, out: TextIO, err: TextIO, progress: Progress) -> None:
    from tarnis.compact import CompactGraph
    from tarnis.io import read_edgelist, read_graphml, save, write_graphml

    path = args.input
    opts = _options(args)
    with _loading(path, progress) as t0:
        if opts.format_of(path) == "edgelist":
            loaded = read_edgelist(path, default_weight=args.default_weight, directed=args.directed is not False,
                                   delimiter=args.delimiter)
        else:
            loaded = read_graphml(path, default_weight=args.default_weight, directed=args.directed)
    graph = loaded.graph
    nodes, edges = len(graph.node_name2idx_map or {}), len(graph.get_edge_list())
    _loaded_notes(path, nodes, edges, time.perf_counter() - t0, loaded.directed, loaded.defaulted_weights,
                  loaded.merged_edges, args, out, err)
    # The DiGraph's compact twin ranks it as run_pagerank would, bit for bit, under the one rule.
    with failing_as("rank", path):
        compact = CompactGraph.from_digraph(graph)
    ranking = _ranked(compact, path, args, out, err, progress)
    top = ranking.top(args.top)
    _print_table(top, args.show, lambda name, attr: (graph[name].attr or {}).get(attr, ""), out)

    t3 = time.perf_counter()
    # Every output is rendered first and all are put in place together, so a failed run leaves
    # every old output as it was.
    writes: list[tuple[str, str, Callable[[], object]]] = []
    if args.output is not None:
        for name, score in ranking.scores.items():
            graph[name][args.score_attribute] = score
        if args.format == "prescribed":
            writes.append(("save", args.output, lambda: save(graph, args.output)))
        else:
            writes.append(("save", args.output, lambda: write_graphml(graph, args.output, directed=loaded.directed)))
    if args.scores is not None:
        writes.append(("write", args.scores, lambda: ranking.write_scores(args.scores)))
    if writes:
        _write_outputs(args, writes, progress)
    if args.output is not None:
        print(f"\nsaved {args.output} in {time.perf_counter() - t3:.3f} s", file=out)
    if args.scores is not None:
        print(f"wrote {len(ranking):,} scores to {args.scores}", file=out)


def _write_outputs(args: argparse.Namespace, writes: list[tuple[str, str, Callable[[], object]]],
                   progress: Progress) -> None:
    """Renders the outputs and writes them together; a failure is reported for the output it
    came from."""
    from tarnis.io import writing_together

    what, path = writes[0][0], writes[0][1]
    batch = None
    try:
        with progress.step("saving " + ", ".join(p for _, p, _ in writes)):
            with writing_together() as batch:
                for what, path, render in writes:
                    render()
                what, path = writes[0][0], writes[0][1]
    except Exception as exc:
        if batch is not None and batch.failed is not None:
            what, path = next((w, p) for w, p, _ in writes if p == batch.failed)
        with failing_as(what, path):
            raise exc from None


def _print_table(top: list[tuple[str, float]], show: list[str], attr: Callable[[str, str], object],
                 out: TextIO) -> None:
    if not top:
        return
    width = max(len(str(len(top))), 4)
    shown = [[str(attr(name, a)) for a in show] for name, _ in top]
    widths = [max([len(a)] + [len(row[j]) for row in shown]) for j, a in enumerate(show)]
    extra = "".join(f"  {a:<{w}}" for a, w in zip(show, widths))
    print(f"\n{'rank':>{width}}  {'score':>12}{extra}  node", file=out)
    for i, ((name, score), row) in enumerate(zip(top, shown), 1):
        cells = "".join(f"  {c:<{w}}" for c, w in zip(row, widths))
        print(f"{i:>{width}}  {score:12.8f}{cells}  {name}", file=out)


def _one_line(text: str) -> str:
    return " ".join(text.split("\n"))


def main(argv: list[str] | None = None, prog: str = "tarnis") -> int:
    out, err = sys.stdout, sys.stderr
    status = 0
    message = None
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv, prog)
        rank(args, out, err)
    except UsageError as exc:
        status, message = EXIT_USAGE, f"error: {exc} (see '{exc.prog or prog + ' rank'} --help')"
    except Unconverged as exc:
        status, message = EXIT_UNCONVERGED, str(exc)
    except CliError as exc:
        status, message = EXIT_FAILED, str(exc)
    except KeyboardInterrupt:
        status, message = EXIT_INTERRUPTED, "interrupted"
    except BrokenPipeError:
        # The reader of our output went away (| head): nothing left to say to anyone.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED
    except MemoryError:
        status, message = EXIT_FAILED, "out of memory"
    except Exception as exc:  # a fault of ours: still one line
        status, message = EXIT_FAILED, f"internal error: {type(exc).__name__}: {exc}"
    if message is not None:
        try:
            out.flush()
        except (BrokenPipeError, ValueError):
            pass
        print(f"tarnis: {_one_line(message)}", file=err)
    return status
