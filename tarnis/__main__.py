"""Command line: python -m tarnis rank INPUT.graphml[z] ..."""
from __future__ import annotations

import argparse
import math
import os
import sys
import time

EPILOG = """\
examples:
  python -m tarnis rank web.graphmlz --top 10
  python -m tarnis rank web.graphml --personalize home=2 about=1 --output ranked.graphmlz

Edge weights come from each edge's "weight" attribute; an edge without one weighs 0.0 and
carries no score.
"""


class CliError(Exception):
    """A bad input, reported as one line on stderr."""


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text}")
    return value


def _personalize_pair(text: str) -> tuple[str, float]:
    name, sep, weight = text.rpartition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=WEIGHT, got {text!r}")
    value = _finite_float(weight)
    if value < 0:
        raise argparse.ArgumentTypeError(f"weight must not be negative: {text}")
    return name, value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tarnis", description="Rank the nodes of a GraphML graph with PageRank.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    rank = sub.add_parser(
        "rank",
        help="load a graph, rank it, print the top nodes, optionally save the scores",
        description="Load INPUT (.graphml, or gzip-compressed .graphmlz), rank its nodes with weighted, "
        "personalised PageRank, print the top nodes and, with --output, save the graph with each "
        "node's score as a node attribute.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    rank.add_argument("input", metavar="INPUT", help="graph to rank: a .graphml or .graphmlz file")
    rank.add_argument("--top", type=_positive_int, default=20, metavar="N", help="how many nodes to print (default 20; 0 prints none)")
    rank.add_argument("--alpha", type=_finite_float, default=0.85, metavar="A", help="damping factor: share of score that follows edges (default 0.85)")
    rank.add_argument("--tol", type=_finite_float, default=1e-6, metavar="T", help="stop when the summed change per iteration is below T times the node count (default 1e-6)")
    rank.add_argument("--max-iter", type=_positive_int, default=100, metavar="N", help="most iterations to run (default 100)")
    rank.add_argument(
        "--personalize",
        type=_personalize_pair,
        nargs="+",
        default=None,
        metavar="NAME=WEIGHT",
        help="teleport to these nodes only, in proportion to their weights (default: all nodes alike)",
    )
    rank.add_argument("--show", nargs="+", default=[], metavar="ATTR", help="node attributes to print beside each node")
    rank.add_argument("--output", metavar="OUT", help="save the graph with the scores to OUT (.graphml, or .graphmlz for gzip)")
    rank.add_argument("--score-attribute", default="pagerank", metavar="NAME", help="node attribute that holds the score in OUT (default 'pagerank')")
    return parser


def _describe(exc: BaseException) -> str:
    text = str(exc) if not isinstance(exc, KeyError) or len(exc.args) != 1 else str(exc.args[0])
    if isinstance(exc, (FileNotFoundError, ValueError)) and text:
        return text
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def rank(args: argparse.Namespace, out=sys.stdout) -> None:
    from tarnis.kestrum import load_from_file, save_to_file
    from tarnis.pagerank import run_pagerank

    if args.output is not None and not args.output.endswith((".graphml", ".graphmlz")):
        raise CliError(f"--output must end in .graphml or .graphmlz: {args.output}")
    if args.output is not None and not os.path.isdir(os.path.dirname(os.path.abspath(args.output))):
        raise CliError(f"--output directory does not exist: {os.path.dirname(args.output) or '.'}")

    t0 = time.perf_counter()
    try:
        graph = load_from_file(args.input)
    except (OSError, ValueError, TypeError, KeyError, EOFError, SyntaxError) as exc:
        # SyntaxError covers xml.etree.ElementTree.ParseError
        raise CliError(f"cannot load {args.input}: {_describe(exc)}") from exc
    t1 = time.perf_counter()
    nodes = graph.get_node_list()
    print(f"loaded {args.input}: {len(nodes):,} nodes, {len(graph.get_edge_list()):,} edges in {t1 - t0:.3f} s", file=out)

    personalization = None
    if args.personalize:
        personalization = {}
        for name, weight in args.personalize:
            if name not in graph:
                raise CliError(f"unknown node in --personalize: {name!r}")
            personalization[name] = weight
        if nodes and sum(personalization.values()) == 0:
            raise CliError("--personalize weights sum to zero")
    try:
        scores = run_pagerank(graph, personalization=personalization, alpha=args.alpha, max_iter=args.max_iter, tol=args.tol)
    except (RuntimeError, ValueError, ZeroDivisionError, OverflowError, MemoryError) as exc:
        raise CliError(f"cannot rank {args.input}: {_describe(exc)}") from exc
    t2 = time.perf_counter()
    print(f"ranked in {t2 - t1:.3f} s (alpha {args.alpha}, tol {args.tol}, at most {args.max_iter} iterations)", file=out)

    top = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))[: args.top]
    if top:
        width = max(len(str(len(top))), 4)
        shown = [[str(graph[name].attr.get(a, "")) for a in args.show] for name, _ in top]
        widths = [max([len(a)] + [len(row[j]) for row in shown]) for j, a in enumerate(args.show)]
        extra = "".join(f"  {a:<{w}}" for a, w in zip(args.show, widths))
        print(f"\n{'rank':>{width}}  {'score':>12}{extra}  node", file=out)
        for i, ((name, score), row) in enumerate(zip(top, shown), 1):
            cells = "".join(f"  {c:<{w}}" for c, w in zip(row, widths))
            print(f"{i:>{width}}  {score:12.8f}{cells}  {name}", file=out)

    if args.output is not None:
        for name, score in scores.items():
            graph[name][args.score_attribute] = score
        try:
            save_to_file(graph, args.output, args.output.endswith(".graphmlz"))
        except (OSError, ValueError, TypeError) as exc:
            raise CliError(f"cannot save {args.output}: {_describe(exc)}") from exc
        print(f"\nsaved {args.output} in {time.perf_counter() - t2:.3f} s", file=out)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        rank(args)
    except CliError as exc:
        print(f"tarnis: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tarnis: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
