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
from array import array
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, NoReturn, TextIO

if TYPE_CHECKING:
    from tarnis.io import _Output
    from tarnis.kestrum import DiGraph

Scores = dict[str, float]

EXIT_FAILED, EXIT_USAGE, EXIT_UNCONVERGED, EXIT_INTERRUPTED = 1, 2, 3, 130
INT32_MAX = 2**31 - 1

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
tol times the node count; a run that does not converge within --max-iter iterations exits
with status 3 and writes nothing, unless --allow-unconverged. To report the iterations and the
last change exactly, the command re-runs the ranking a few times with fewer iterations, which
takes a few times as long as the ranking itself.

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
    rank.add_argument("input", metavar="FILE", help="the graph: .graphml, .graphml.gz, .graphmlz, .csv, .tsv, .txt or .edges")
    rank.add_argument("--top", type=_count, default=20, metavar="N", help="how many nodes to print (default 20; 0 prints none)")
    rank.add_argument("--show", action="append", default=[], metavar="ATTR",
                      help="a node attribute to print beside each node (repeat for more)")
    rank.add_argument("--personalize", type=_pair, action="append", metavar="NAME=W",
                      help="teleport to these nodes only, in proportion to the weights W (one or more pairs; "
                      "default: all nodes alike)")
    rank.add_argument("--alpha", type=_alpha, default=0.85, metavar="A",
                      help="damping factor in [0, 1]: share of score that follows edges (default 0.85)")
    rank.add_argument("--tol", type=_non_negative, default=1e-6, metavar="T",
                      help="converged once an iteration changes the scores by less than T times the node count "
                      "(default 1e-6)")
    rank.add_argument("--max-iter", type=_iterations, default=100, metavar="N", help="most iterations to run (default 100)")
    rank.add_argument("--allow-unconverged", action="store_true",
                      help="use the scores even when the run did not converge (else: exit status 3, nothing written)")
    direction = rank.add_mutually_exclusive_group()
    direction.add_argument("--undirected", dest="directed", action="store_false", default=None,
                           help="read every edge as undirected: it ranks both ways")
    direction.add_argument("--directed", dest="directed", action="store_true",
                           help="read every edge as directed, whatever the file says")
    rank.add_argument("--default-weight", type=_non_negative, default=1.0, metavar="W",
                      help="weight of an edge that has none (default 1.0)")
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
    if args.scores is not None:
        if not args.scores.lower().endswith((".csv", ".tsv", ".json")):
            raise UsageError(f"--scores must end in .csv, .tsv or .json: {args.scores}")
        _check_directory("--scores", args.scores)


def _check_directory(option: str, path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise UsageError(f"{option} directory does not exist: {os.path.dirname(path) or '.'}")


# ---- convergence ----------------------------------------------------------------------------------


@dataclass
class Convergence:
    converged: bool
    iterations: int  # iterations the run made
    change: float | None  # L1 change of its last iteration (None: no iteration ran)
    threshold: float  # tol times the node count: the run stops once a change is below it


def check_convergence(run: Callable[[int], Scores], order: list[str], final: Scores, max_iter: int,
                      tol: float) -> Convergence:
    """How the run that gave `final` ended. run(k) must give the scores of the same run stopped
    after at most k iterations, which is what run_pagerank with max_iter=k returns, bit for bit.

    run_pagerank does not say when it stopped, so this finds out from its results: the run after
    k iterations equals the final one exactly when it had stopped by then, or was at a fixed
    point. A binary search over k finds the first such k, a few runs of at most as many
    iterations as the real one made; the change of the last iteration is then summed over the
    nodes in slot order, as the iteration sums it (the node `order`)."""
    threshold = float(len(order)) * tol
    if max_iter <= 0:
        return Convergence(False, 0, None, threshold)
    vectors = {max_iter: array("d", map(final.__getitem__, order))}

    def at(k: int) -> array[float]:
        if k not in vectors:
            vectors[k] = array("d", map(run(k).__getitem__, order))
        return vectors[k]

    def change(k: int) -> float:
        total = 0.0
        for new, old in zip(at(k), at(k - 1)):
            total += abs(new - old)
        return total

    final_bytes = vectors[max_iter].tobytes()
    lo, hi = 0, max_iter
    while lo < hi:
        mid = (lo + hi) // 2
        if at(mid).tobytes() == final_bytes:
            hi = mid
        else:
            lo = mid + 1
    if lo == max_iter:
        last = change(max_iter)
        return Convergence(last < threshold, max_iter, last, threshold)
    if lo >= 1:
        last = change(lo)
        if last < threshold:
            return Convergence(True, lo, last, threshold)
    # Iteration lo + 1 changed nothing at all: the run stopped there, unless a tolerance of zero
    # let it go on to the limit.
    if 0.0 < threshold:
        return Convergence(True, lo + 1, 0.0, threshold)
    return Convergence(False, max_iter, 0.0, threshold)


def slot_order(graph: DiGraph) -> list[str]:
    """Node names in the order of their store slots, the order in which the iteration sums."""
    index = graph.node_name2idx_map or {}
    names, slots = list(index), list(index.values())
    if all(a < b for a, b in zip(slots, slots[1:])):
        return names
    return [name for _, name in sorted(zip(slots, names))]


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
    from tarnis.io import _graphml_output, _saved_output, _scores_output, load
    from tarnis.kestrum import save_to_file
    from tarnis.pagerank import run_pagerank

    progress = Progress(err, err.isatty())
    path = args.input
    if not os.path.exists(path):
        raise CliError(f"{path} does not exist")
    with failing_as("load", path):
        size = os.path.getsize(path)
        t0 = time.perf_counter()
        with progress.step(f"loading {path} ({_size(size)})"):
            loaded = load(path, default_weight=args.default_weight, directed=args.directed)
    graph = loaded.graph
    nodes, edges = len(graph.node_name2idx_map or {}), len(graph.get_edge_list())
    how = "edges directed" if loaded.directed else "edges undirected, each ranks both ways"
    print(f"loaded {path}: {nodes:,} nodes, {edges:,} edges in {time.perf_counter() - t0:.3f} s ({how})", file=out)
    if loaded.defaulted_weights:
        print(f"tarnis: note: {loaded.defaulted_weights:,} edges of {path} had no weight and weigh "
              f"{args.default_weight!r} (--default-weight)", file=err)
    if loaded.merged_edges:
        print(f"tarnis: note: {loaded.merged_edges:,} edges of {path} repeated an earlier edge and were added to it",
              file=err)
    if nodes == 0:
        raise CliError(f"{path} holds no nodes: nothing to rank")

    personalization = args.personalize
    if personalization:
        for name in personalization:
            if name not in graph:
                raise CliError(f"unknown node in --personalize: {name!r}")

    def run(max_iter: int) -> Scores:
        return run_pagerank(graph, personalization=personalization, alpha=args.alpha, max_iter=max_iter, tol=args.tol)

    with failing_as("rank", path):
        t1 = time.perf_counter()
        with progress.step(f"ranking {nodes:,} nodes"):
            scores = run(args.max_iter)
        t2 = time.perf_counter()
        with progress.step("checking convergence (a few shorter runs)"):
            report = check_convergence(run, slot_order(graph), scores, args.max_iter, args.tol)
    threshold = f"tol*N = {args.tol:g}*{nodes:,} = {report.threshold:.3g}"
    last = "none ran" if report.change is None else f"last change {report.change:.3g}"
    if report.converged:
        status = f"converged in {report.iterations} iterations ({last} < {threshold})"
    else:
        status = f"NOT converged in {report.iterations} iterations ({last}, not below {threshold})"
    print(f"ranked in {t2 - t1:.3f} s, checked in {time.perf_counter() - t2:.3f} s (alpha {args.alpha:g}): {status}",
          file=out)
    if not report.converged:
        if not args.allow_unconverged:
            raise Unconverged(f"PageRank did not converge within --max-iter {args.max_iter}; raise --max-iter or "
                              "--tol, or pass --allow-unconverged to use these scores anyway")
        print("tarnis: note: using scores that did not converge (--allow-unconverged)", file=err)

    ranked = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))
    _print_table(graph, ranked[: args.top], args.show, out)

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


def _print_table(graph: DiGraph, top: list[tuple[str, float]], show: list[str], out: TextIO) -> None:
    if not top:
        return
    width = max(len(str(len(top))), 4)
    shown = [[str((graph[name].attr or {}).get(a, "")) for a in show] for name, _ in top]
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
