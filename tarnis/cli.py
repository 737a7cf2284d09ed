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
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, NoReturn, TextIO

if TYPE_CHECKING:
    from tarnis.compact import CompactGraph
    from tarnis.io import _Output
    from tarnis.kestrum import DiGraph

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
  tarnis rank web.graphml --undirected --output ranked.graphml

FILE is read by its suffix: GraphML (.graphml, .graphml.gz, .graphmlz; from any tool) or an
edge list (.csv, .tsv, .txt, .edges: "source target [weight]" per line, header optional,
# comments). Edge weights are the edges' "weight" values; an edge without one weighs
--default-weight. Edges repeated between the same two nodes count once, their weights added.

The run converges when one iteration changes the scores, summed over all nodes, by less than
--tol (1e-10 unless given; an absolute bound, the same on a graph of any size); a run that does
not converge within --max-iter iterations exits with status 3 and writes nothing, unless
--allow-unconverged. The kernel reports the iterations it ran and the last change.

An edge list (also gzip-compressed: .csv.gz, .tsv.gz, .txt.gz, .edges.gz) ranked without
--output or --show is read into a compact graph: native arrays, no Python object per node or
edge. --source, --target and --weight pick its columns by header name or by position (0 is the
first); --delimiter sets the field separator.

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
                      ".edges (edge lists also .gz)")
    rank.add_argument("--top", type=_count, default=20, metavar="N", help="how many nodes to print (default 20; 0 prints none)")
    rank.add_argument("--show", action="append", default=[], metavar="ATTR",
                      help="a node attribute to print beside each node (repeat for more)")
    rank.add_argument("--personalize", type=_pair, action="append", metavar="NAME=W",
                      help="teleport to these nodes only, in proportion to the weights W (one or more pairs; "
                      "default: all nodes alike)")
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
    rank.add_argument("--scores", metavar="TABLE", help="write every node's score to TABLE (.csv, .tsv or .json), best first")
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
    if args.output is not None:
        suffixes = GRAPHML_SUFFIXES if args.format == "portable" else (".graphml", ".graphmlz")
        if not args.output.lower().endswith(suffixes):
            raise UsageError(f"--output must end in {', '.join(suffixes)} for --format {args.format}: {args.output}")
        _check_directory("--output", args.output)
    if args.delimiter is not None and (len(args.delimiter) != 1 or not args.delimiter.isascii()):
        raise UsageError(f"--delimiter must be one ASCII character: {args.delimiter!r}")
    columns = [o for o, v in (("--source", args.source), ("--target", args.target)) if v is not None]
    if columns and not is_edge_list(args.input):
        raise UsageError(f"{', '.join(columns)} pick columns of an edge list, not of {args.input}")
    if args.id_attr is not None and is_edge_list(args.input):
        raise UsageError(f"--id-attr names GraphML nodes by an attribute; {args.input} is an edge list")
    if args.weight is not None and not is_edge_list(args.input) and not isinstance(args.weight, str):
        raise UsageError(f"--weight names a GraphML key, not a column number: {args.weight}")
    chosen = columns + [o for o, v in (("--weight", args.weight), ("--id-attr", args.id_attr)) if v is not None]
    if chosen and needs_digraph(args):
        raise UsageError(f"{', '.join(chosen)} go with ranking alone, not with --output or --show")
    if args.scores is not None:
        if not args.scores.lower().endswith((".csv", ".tsv", ".json")):
            raise UsageError(f"--scores must end in .csv, .tsv or .json: {args.scores}")
        _check_directory("--scores", args.scores)


def is_edge_list(path: str) -> bool:
    lower = path.lower()
    return lower.removesuffix(".gz").endswith(EDGE_LIST_SUFFIXES)


def needs_digraph(args: argparse.Namespace) -> bool:
    """Whether the run needs the graph as a DiGraph: to save it (--output), to show its node
    attributes (--show), or to read GraphML as it is. Anything else (an edge list; GraphML with
    --weight or --id-attr) runs on a compact graph."""
    if args.output is not None or args.show:
        return True
    return not (is_edge_list(args.input) or args.weight is not None or args.id_attr is not None)


def _check_directory(option: str, path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise UsageError(f"{option} directory does not exist: {os.path.dirname(path) or '.'}")


# ---- convergence ----------------------------------------------------------------------------------


@dataclass
class Convergence:
    converged: bool
    iterations: int  # iterations the run made
    change: float | None  # summed change of its last iteration (None: no iteration ran)
    threshold: float  # the run stops once a change is below it


def convergence(iterations: int, delta: float, max_iter: int, threshold: float) -> Convergence:
    """How a run ended, from what the kernel reports: it stopped early because a change fell
    below the threshold, or ran max_iter iterations, the last of which may have met it too."""
    if iterations == 0:
        return Convergence(False, 0, None, threshold)
    return Convergence(iterations < max_iter or delta < threshold, iterations, delta, threshold)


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
    except MemoryError:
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


def _report(report: Convergence, seconds: float, args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    last = "none ran" if report.change is None else f"last change {report.change:.3g}"
    threshold = f"tol {args.tol:g}"
    if report.converged:
        status = f"converged in {report.iterations} iterations ({last} < {threshold})"
    else:
        status = f"NOT converged in {report.iterations} iterations ({last}, not below {threshold})"
    print(f"ranked in {seconds:.3f} s (alpha {args.alpha:g}): {status}", file=out)
    if not report.converged:
        if not args.allow_unconverged:
            raise Unconverged(f"PageRank did not converge within --max-iter {args.max_iter}; raise --max-iter or "
                              "--tol, or pass --allow-unconverged to use these scores anyway")
        print("tarnis: note: using scores that did not converge (--allow-unconverged)", file=err)


def _rank_compact(args: argparse.Namespace, out: TextIO, err: TextIO, progress: Progress) -> None:
    """An edge list ranked on a compact graph: no Python object per node or edge, the order and
    the score table made natively."""
    import numpy as np

    from tarnis import _compact
    from tarnis.compact import CompactGraph
    from tarnis.io import _path_str, _scores_output

    path = args.input
    with _loading(path, progress) as t0:
        if is_edge_list(path):
            graph = CompactGraph.from_edgelist(
                path, source=args.source, target=args.target, weight=args.weight, delimiter=args.delimiter,
                directed=args.directed is not False, default_weight=args.default_weight,
                progress=progress.meter(f"loading {path}"))
        else:
            graph = CompactGraph.from_graphml(path, weight=args.weight or "weight", id_attr=args.id_attr,
                                              directed=args.directed, default_weight=args.default_weight)
    _loaded_notes(path, graph.num_nodes, graph.num_edges, time.perf_counter() - t0, graph.directed,
                  graph.defaulted_weights, graph.merged_edges, args, out, err)
    _check_personalize(args.personalize, graph)
    with failing_as("rank", path):
        t1 = time.perf_counter()
        with progress.step(f"ranking {graph.num_nodes:,} nodes"):
            ranking = graph._rank(None, args.personalize, None, args.alpha, args.max_iter, args.tol)
        seconds = time.perf_counter() - t1
    _report(convergence(ranking.iterations, ranking.delta, args.max_iter, args.tol), seconds, args, out, err)

    scores = np.ascontiguousarray(ranking.array)
    names = graph.names
    native = graph._core.has_names()  # names in the native table (else a list, as from_graphml's id_attr gives)
    with progress.step(f"ordering {graph.num_nodes:,} scores"):
        if native:
            order = np.frombuffer(_compact.best_first(graph._core, scores), dtype=np.int64)
        else:
            values = scores.tolist()
            order = np.array(sorted(range(len(values)), key=lambda i: (-values[i], names[i])), dtype=np.int64)
    top = [(names[i], float(scores[i])) for i in order[: args.top].tolist()]
    _print_table(top, [], lambda name, attr: "", out)
    if args.scores is not None:
        with failing_as("write", args.scores):
            lower = args.scores.lower()
            if lower.endswith(".json") or not native:
                staged = _scores_output({names[i]: float(scores[i]) for i in order.tolist()}, args.scores)
            else:
                blocks = _compact.score_table(graph._core, scores, order, "\t" if lower.endswith(".tsv") else ",")

                def write(f: IO[bytes]) -> None:
                    for block in blocks:
                        f.write(block)

                staged = (_path_str(args.scores), write, None)
        _write_outputs([("write", args.scores, staged)], progress)
        print(f"wrote {graph.num_nodes:,} scores to {args.scores}", file=out)


def _rank_digraph(args: argparse.Namespace, out: TextIO, err: TextIO, progress: Progress) -> None:
    from tarnis.io import GRAPHML_SUFFIXES, _graphml_output, _saved_output, _scores_output, read_edgelist, read_graphml
    from tarnis.kestrum import save_to_file
    from tarnis.pagerank import _last_outcome, run_pagerank

    path = args.input
    with _loading(path, progress) as t0:
        if is_edge_list(path):
            loaded = read_edgelist(path, default_weight=args.default_weight, directed=args.directed is not False,
                                   delimiter=args.delimiter)
        elif path.lower().endswith(GRAPHML_SUFFIXES + (".xml", ".xml.gz")):
            loaded = read_graphml(path, default_weight=args.default_weight, directed=args.directed)
        else:
            raise ValueError(f"{path}: unknown kind of file; use one of "
                             + ", ".join(GRAPHML_SUFFIXES + (".xml.gz",) + EDGE_LIST_SUFFIXES) + " (edge lists also .gz)")
    graph = loaded.graph
    nodes, edges = len(graph.node_name2idx_map or {}), len(graph.get_edge_list())
    _loaded_notes(path, nodes, edges, time.perf_counter() - t0, loaded.directed, loaded.defaulted_weights,
                  loaded.merged_edges, args, out, err)

    personalization = args.personalize
    _check_personalize(personalization, graph)
    # run_pagerank stops below tol times the node count; the command's bound is absolute.
    tol = args.tol / nodes
    with failing_as("rank", path):
        t1 = time.perf_counter()
        with progress.step(f"ranking {nodes:,} nodes"):
            scores = run_pagerank(graph, personalization=personalization, alpha=args.alpha, max_iter=args.max_iter,
                                  tol=tol)
            iterations, delta = _last_outcome()
        seconds = time.perf_counter() - t1
    _report(convergence(iterations, delta, args.max_iter, nodes * tol), seconds, args, out, err)

    ranked = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))
    _print_table(ranked[: args.top], args.show, lambda name, attr: (graph[name].attr or {}).get(attr, ""), out)

    t3 = time.perf_counter()
    # Every output is written to a temporary file first and all are put in place together, so a
    # failed run leaves every old output as it was.
    outputs: list[tuple[str, str, _Output]] = []  # (what, path, the file for _write_files)
    if args.output is not None:
        for name, score in scores.items():
            graph[name][args.score_attribute] = score
        with failing_as("save", args.output):
            if args.format == "prescribed":
                staged = _saved_output(graph, args.output)
                if staged is None:
                    # Values only save_to_file itself writes: it saves on its own, before the rest.
                    with progress.step(f"saving {args.output}"):
                        save_to_file(graph, args.output, args.output.endswith(".graphmlz"))
            else:
                staged = _graphml_output(graph, args.output, directed=loaded.directed)
        if staged is not None:
            outputs.append(("save", args.output, staged))
    if args.scores is not None:
        with failing_as("write", args.scores):
            outputs.append(("write", args.scores, _scores_output(dict(ranked), args.scores)))
    if outputs:
        _write_outputs(outputs, progress)
    if args.output is not None:
        print(f"\nsaved {args.output} in {time.perf_counter() - t3:.3f} s", file=out)
    if args.scores is not None:
        print(f"wrote {len(ranked):,} scores to {args.scores}", file=out)


def _write_outputs(outputs: list[tuple[str, str, _Output]], progress: Progress) -> None:
    """Writes the outputs together; a failure is reported for the output it came from."""
    from tarnis.io import _write_files

    current = [outputs[0]]

    def tagged(entry: tuple[str, str, _Output]) -> _Output:
        name, write, level = entry[2]

        def body(f: IO[bytes]) -> object:
            current[0] = entry
            return write(f)

        return name, body, level

    try:
        with progress.step("saving " + ", ".join(path for _, path, _ in outputs)):
            _write_files([tagged(entry) for entry in outputs])
    except Exception as exc:
        named = [e for e in outputs if isinstance(exc, OSError) and exc.filename == e[1]]
        what, path, _ = named[0] if named else current[0]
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
