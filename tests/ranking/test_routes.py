"""Every ranking route above run_pagerank over one table of small graphs: tarnis.rank on a CSV
path, a GraphML path, a DataFrame, a networkx graph, a DiGraph and arrays; CompactGraph.pagerank;
the command's score file; tarnis.dask.rank with blocks=1 on a local cluster. Each finds the same
scores bit for bit (the numbering is shared: isolated nodes first, then order of first
appearance), the same iterations and converged, and the same top-k order (score, then name);
an input with no nodes is refused alike. Then the rules every route shares: argument checks,
vectors, unknown names, reading options."""

from __future__ import annotations

import contextlib
import csv
import math
import re
import warnings
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pytest

import tarnis
from tarnis import cli
from tarnis.compact import CompactGraph
from tarnis.io import ReadOptions, read_graphml

pd = pytest.importorskip("pandas")
nx = pytest.importorskip("networkx")


@dataclass
class Case:
    edges: list[tuple[str, str, float | None]]
    nodes: list[str] = field(default_factory=list)  # isolated nodes, numbered first
    directed: bool = True
    default_weight: float = 1.0
    personalization: dict[str, float] | None = None
    max_iter: int = 1000


CASES = {
    "empty": Case([]),
    "one-node": Case([], nodes=["a"]),
    "self-loop-only": Case([("a", "a", 1.0)]),
    "all-dangling": Case([("a", "b", 0.0), ("b", "c", 0.0), ("c", "a", 0.0)]),
    "ties": Case([("x", "b", 1.0), ("x", "c", 1.0), ("x", "a", 1.0), ("b", "x", 1.0)]),
    "repeated-edges": Case([("a", "b", 1.0), ("b", "a", 1.0), ("a", "b", 2.5), ("a", "c", 1.0), ("a", "b", 0.5)]),
    "personalisation": Case([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 1.0)],
                            personalization={"d": 2.0, "b": 1.0}),
    "undirected": Case([("a", "b", 1.0), ("b", "c", 3.0), ("c", "c", 1.0), ("d", "a", None)], directed=False),
    "zero-default-weight": Case([("a", "b", None), ("a", "c", 2.0), ("b", "c", None), ("c", "a", 1.0)],
                                default_weight=0.0),
    "not-converged": Case([(f"n{i}", f"n{(i * i + 1) % 40}", 1.0 + i % 3) for i in range(40)]
                          + [(f"n{i}", f"n{(3 * i) % 40}", 0.5) for i in range(0, 40, 3)], max_iter=4),
}


# ---- the inputs, written out -------------------------------------------------------------------------


def write_csv(case: Case, path) -> str:
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["source", "target", "weight"])
        for u, v, wt in case.edges:
            w.writerow([u, v, "" if wt is None else repr(wt)])
    return str(path)


def write_graphml(case: Case, path) -> str:
    # Only the isolated nodes are declared: the endpoints follow in order of first appearance.
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<graphml xmlns="http://graphml.graphdrawing.org/xmlns">',
             '<key id="w" for="edge" attr.name="weight" attr.type="double"/>',
             f'<graph edgedefault="{"directed" if case.directed else "undirected"}">']
    lines += [f'<node id="{n}"/>' for n in case.nodes]
    for u, v, wt in case.edges:
        data = "" if wt is None else f'<data key="w">{wt!r}</data>'
        lines.append(f'<edge source="{u}" target="{v}">{data}</edge>')
    lines += ["</graph>", "</graphml>"]
    path.write_text("\n".join(lines))
    return str(path)


def frame_of(case: Case) -> Any:
    return pd.DataFrame({"source": pd.Series([e[0] for e in case.edges], dtype=object),
                         "target": pd.Series([e[1] for e in case.edges], dtype=object),
                         "weight": pd.Series([np.nan if e[2] is None else e[2] for e in case.edges], dtype=float)})


def networkx_of(case: Case) -> Any:
    g = nx.MultiDiGraph() if case.directed else nx.MultiGraph()
    g.add_nodes_from(case.nodes)
    for u, v, wt in case.edges:
        g.add_edge(u, v, **({} if wt is None else {"weight": wt}))
    return g


def arrays_of(case: Case) -> tuple[Any, ...]:
    src = np.array([e[0] for e in case.edges], dtype=str)
    dst = np.array([e[1] for e in case.edges], dtype=str)
    return src, dst, np.array([case.default_weight if e[2] is None else e[2] for e in case.edges])


def keywords(case: Case) -> dict[str, Any]:
    return {"personalization": case.personalization, "max_iter": case.max_iter}


def options(case: Case) -> dict[str, Any]:
    return {"directed": case.directed, "default_weight": case.default_weight}


# ---- the routes: each returns (scores by name, iterations, converged, best-first names) ---------------


def from_ranking(r) -> tuple[dict, int, bool, list]:
    return dict(zip(r.names, r.array.tolist())), r.iterations, r.converged, [n for n, _ in r.top(len(r))]


def route_csv(case, tmp_path, client):
    if case.nodes:
        return None  # an edge list holds no isolated node
    return from_ranking(tarnis.rank(write_csv(case, tmp_path / "g.csv"), **keywords(case), **options(case)))


def route_graphml(case, tmp_path, client):
    return from_ranking(tarnis.rank(write_graphml(case, tmp_path / "g.graphml"), **keywords(case),
                                    default_weight=case.default_weight))


def route_dataframe(case, tmp_path, client):
    if case.nodes:
        return None
    return from_ranking(tarnis.rank(frame_of(case), **keywords(case), **options(case)))


def route_networkx(case, tmp_path, client):
    return from_ranking(tarnis.rank(networkx_of(case), **keywords(case), default_weight=case.default_weight))


def route_digraph(case, tmp_path, client):
    path = write_graphml(case, tmp_path / "d.graphml")
    return from_ranking(tarnis.rank(read_graphml(path, default_weight=case.default_weight).graph, **keywords(case)))


def route_arrays(case, tmp_path, client):
    if case.nodes:
        return None
    return from_ranking(tarnis.rank(arrays_of(case), directed=case.directed, **keywords(case)))


def route_compact(case, tmp_path, client):
    path = write_graphml(case, tmp_path / "c.graphml")
    graph = CompactGraph.read(path, ReadOptions(default_weight=case.default_weight))
    return from_ranking(graph.pagerank(**keywords(case)))


def route_command(case, tmp_path, client):
    path = write_graphml(case, tmp_path / "cmd.graphml")
    table = tmp_path / "scores.csv"
    argv = ["rank", path, "--scores", str(table), "--allow-unconverged", "--max-iter", str(case.max_iter),
            "--default-weight", repr(case.default_weight)]
    for name, w in (case.personalization or {}).items():
        argv += ["--personalize", f"{name}={w!r}"]
    out, err = _capture(argv)
    if "holds no nodes" in err:
        raise ValueError(err)
    found = re.search(r"(NOT )?converged in (\d+) iterations", out)
    assert found, out + err
    with open(table, newline="") as f:
        rows = list(csv.reader(f))[1:]
    return {n: float(s) for n, s in rows}, int(found[2]), found[1] is None, [n for n, _ in rows]


def route_dask(case, tmp_path, client):
    if case.nodes:
        return None
    from tarnis import dask as tdask

    path = write_csv(case, tmp_path / "dask.csv")
    return from_ranking(tdask.rank(path, client, blocks=1, **keywords(case), **options(case)))


def _capture(argv: list[str]) -> tuple[str, str]:
    import io

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        cli.main(argv)
    return out.getvalue(), err.getvalue()


ROUTES = {name[len("route_"):]: fn for name, fn in globals().items() if name.startswith("route_")}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_every_route_ranks_alike(case, tmp_path, client):
    results = {}
    for name, route in ROUTES.items():
        if case.edges or case.nodes:
            results[name] = route(case, tmp_path, client)
        else:
            with pytest.raises(ValueError, match="holds no nodes: nothing to rank"):
                route(case, tmp_path, client)
    results = {k: v for k, v in results.items() if v is not None}
    if not results:
        return
    want_scores, want_iterations, want_converged, want_order = results["graphml"]
    assert math.isclose(sum(want_scores.values()), 1.0, rel_tol=1e-9)
    assert want_converged == (case.max_iter == 1000)
    # ties are ordered by name, whatever the node order
    ordered = sorted(want_scores, key=lambda n: (-want_scores[n], n))
    assert want_order == ordered
    for name, (scores, iterations, converged, order) in results.items():
        assert scores == want_scores, name
        assert (iterations, converged) == (want_iterations, want_converged), name
        assert order == want_order, name


# ---- the shared rules ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("rules") / "g.csv"
    return write_csv(CASES["personalisation"], path)


def rankers(client, path):
    from tarnis import dask as tdask

    graph = CompactGraph.read(path)
    return {
        "rank": lambda **kw: tarnis.rank(path, **kw),
        "pagerank": lambda **kw: graph.pagerank(**kw),
        "dask": lambda **kw: tdask.rank(path, client, blocks=1, **kw),
    }


@pytest.mark.parametrize(
    "kw, error, fragment",
    [
        ({"alpha": 1.5}, ValueError, "alpha must be between 0 and 1"),
        ({"alpha": float("nan")}, ValueError, "alpha must be between 0 and 1"),
        ({"max_iter": -1}, ValueError, "max_iter must be between 0"),
        ({"max_iter": 2.5}, TypeError, "interpreted as an integer"),
        ({"tol": -1e-9}, ValueError, "tol must be a finite number"),
        ({"tol": float("inf")}, ValueError, "tol must be a finite number"),
        ({"personalization": {}}, ValueError, "personalization is empty"),
        ({"personalization": {"a": 0, "b": 0.0}}, ValueError, "personalization sums to 0.0"),
        ({"personalization": {"a": -1.0, "b": 2.0}}, ValueError, "must be finite and not negative"),
        ({"init_score": {"a": float("nan")}}, ValueError, "must be finite and not negative"),
        ({"dangling_weight": {"a": 1, "zz": 1}}, KeyError, "dangling_weight names 'zz'"),
        ({"personalization": {"nobody": 1}}, KeyError, "personalization names 'nobody'"),
    ],
)
def test_every_route_checks_its_arguments_alike(client, small_csv, kw, error, fragment):
    for name, ranker in rankers(client, small_csv).items():
        with pytest.raises(error, match=re.escape(fragment)):
            ranker(**kw)


@pytest.mark.parametrize(
    "option, error, fragment",
    [
        ({"source": 2**70}, ValueError, "no line has it"),
        ({"target": 2**40}, ValueError, "no line has it"),
        ({"source": -1}, ValueError, "must not be negative"),
        ({"weight": 1.5}, TypeError, "a column is a name (str) or a number (int)"),
        ({"delimiter": "é"}, ValueError, "delimiter must be one ASCII character"),
        ({"comment": "//"}, ValueError, "comment must be one ASCII character"),
    ],
)
def test_every_reader_of_edge_text_refuses_its_options_alike(client, small_csv, option, error, fragment):
    from tarnis import dask as tdask

    readers = {
        "rank": lambda: tarnis.rank(small_csv, options=ReadOptions(**option)),
        "read": lambda: CompactGraph.read(small_csv, ReadOptions(**option)),
        "dask": lambda: tdask.rank(small_csv, client, blocks=1, options=ReadOptions(**option)),
    }
    for name, read in readers.items():
        with pytest.raises(error, match=re.escape(fragment)):
            read()


@pytest.mark.parametrize("values", [np.zeros(4), np.array([1.0, np.nan, 0, 0]), np.array([1.0, -1.0, 1, 1])])
def test_arrays_that_sum_to_nothing_are_refused(small_csv, values):
    graph = CompactGraph.read(small_csv)
    with pytest.raises(ValueError, match="personalization"):
        graph.pagerank(personalization=values)


def test_the_source_keyword_and_reading_options(tmp_path):
    path = tmp_path / "cols.csv"
    path.write_text("w,from,to\n2,b,a\n1,a,c\n")
    r = tarnis.rank(path, source="from", target="to", weight="w")
    same = tarnis.rank(path, options=ReadOptions(source=1, target=2, weight=0))
    assert list(r.names) == ["b", "a", "c"] and list(same.names) == ["b", "a", "c"]
    assert r.array.tolist() == same.array.tolist()
    unknown = tmp_path / "g.dot"
    unknown.write_text("a,b\n")
    with pytest.raises(ValueError, match=r"unknown kind of file; use one of .*\.graphml.*\.csv.*format="):
        tarnis.rank(unknown)
    assert list(tarnis.rank(unknown, format="edgelist", delimiter=",").names) == ["a", "b"]


@pytest.mark.parametrize(
    "frame, error, fragment",
    [
        ({"s": ["a", None, "c"], "t": ["b", "c", "a"]}, ValueError, "column 's', row 1: missing value"),
        ({"s": ["a", "b", "c"], "t": ["b", float("nan"), "a"]}, ValueError, "column 't', row 1: missing value"),
        ({"s": ["a", 2, "c"], "t": ["b", "c", "a"]}, TypeError, "column 's', row 1: holds a int"),
    ],
)
def test_dataframe_names_must_be_present_and_of_one_kind(frame, error, fragment):
    with pytest.raises(error, match=re.escape(fragment)):
        tarnis.rank(pd.DataFrame(frame))


@pytest.mark.parametrize("default_weight", [0.0, None])
def test_a_zero_default_weight_is_honoured_on_every_kind_of_source(tmp_path, default_weight):
    # Without weights, a->b weighs nothing: a is dangling and b gets no share along the edge.
    frame = pd.DataFrame({"source": ["a", "c"], "target": ["b", "b"]})
    g = nx.DiGraph([("a", "b"), ("c", "b")])
    path = tmp_path / "g.csv"
    path.write_text("a,b\nc,b\n")
    sources = [frame, g, path, (np.array(["a", "c"]), np.array(["b", "b"]))]
    got = [tarnis.rank(s, default_weight=default_weight).array.tolist() for s in sources]
    assert all(x == pytest.approx([1 / 3] * 3, rel=1e-12) for x in got), got
    assert tarnis.rank(frame, default_weight=1.0).array[1] > 0.5


@pytest.mark.parametrize(
    "text",
    [
        # names the single machine reads as names, with the white space around them dropped
        "source,target,weight\n a ,NA,1\nNA,null,\nNone, a ,2\nnull,None,0.5\n",
        # weights as float() reads them
        "source,target,weight\na,b,1_0\nb,c, 2.5e0\nc,a,\n",
    ],
    ids=["names", "weights"],
)
def test_the_cluster_reads_a_file_as_the_single_machine_does(client, tmp_path, text):
    from tarnis import dask as tdask

    path = tmp_path / "g.csv"
    path.write_text(text)
    want = tarnis.rank(path)
    got = tdask.rank(str(path), client, blocks=1)
    assert list(got.names) == list(want.names) and got.array.tolist() == want.array.tolist()


def test_the_cluster_takes_boolean_weights_and_refuses_bad_defaults(client, tmp_path):
    from tarnis import dask as tdask

    frame = pd.DataFrame({"source": ["a", "b", "c"], "target": ["b", "c", "a"], "weight": [True, False, True]})
    want = tarnis.rank(frame)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import dask.dataframe as dd
    got = tdask.rank(dd.from_pandas(frame, npartitions=1), client, blocks=1)
    assert got.array.tolist() == want.array.tolist()
    path = tmp_path / "g.csv"
    path.write_text("source,target\na,b\n")
    with pytest.raises(ValueError, match="delimiter: not read on the cluster route"):
        tdask.rank(str(path), client, options=ReadOptions(delimiter=";"))
    for bad in (-1.0, float("nan")):
        for ranker in (lambda: tarnis.rank(path, default_weight=bad),
                       lambda: tdask.rank(str(path), client, default_weight=bad)):
            with pytest.raises(ValueError, match="default_weight"):
                ranker()


@pytest.mark.parametrize("seed", range(4))
def test_every_way_of_ordering_best_first_agrees(seed):
    """Ranking's order (natively for a compact graph's names, by numpy for whole-number names,
    else sorted in Python) and top(k) against one plain sort: score descending, then name."""
    from tarnis.ranking import Ranking

    rng = np.random.default_rng(seed)
    n = 300
    scores = rng.integers(0, 6, n) / 7.0  # many ties
    text = [f"n{i}" for i in rng.permutation(n)]
    graph = CompactGraph.from_arrays(np.array(text), np.array(text[1:] + text[:1]))
    native = Ranking(graph.names, scores, 1, 0.0, True)
    native._core = graph._core
    for ranking in (Ranking(range(n), scores, 1, 0.0, True), Ranking(rng.permutation(n).tolist(), scores, 1, 0.0, True),
                    Ranking(list(graph.names), scores, 1, 0.0, True), native):
        names = list(ranking.names)
        plain = sorted(range(n), key=lambda i: (-scores[i], names[i]))
        assert ranking._order().tolist() == plain
        for k in (1, 10, n):
            assert [x for x, _ in ranking.top(k)] == [names[i] for i in plain[:k]]


def test_a_nan_score_sorts_last():
    from tarnis.ranking import Ranking

    r = Ranking(["a", "b", "c"], [float("nan"), 0.5, 0.25], 1, 0.0, True)
    assert [n for n, _ in r.top(2)] == ["b", "c"] and [n for n, _ in r.top(3)][:2] == ["b", "c"]
    assert r._order().tolist() == [1, 2, 0]


@pytest.mark.parametrize(
    "text, comment",
    [
        ("source,target,weight\n# a note\na,b,1\n  #b,c,2\nc,a,1\n", "#"),
        ("source,target,weight\n% a note\n#a,b,1\nb,#a,2\n", "%"),
        ("source,target,weight\n#a,b,1\nb,#a,2\n", None),
    ],
    ids=["hash", "percent", "none"],
)
def test_comment_lines_are_skipped_alike_by_every_reader(client, tmp_path, text, comment):
    from tarnis import dask as tdask
    from tarnis.io import read_edgelist

    path = tmp_path / "g.csv"
    path.write_text(text)
    want = tarnis.rank(path, comment=comment)
    loaded = read_edgelist(path, comment=comment).graph
    assert list(want.names) == loaded.get_node_list()
    got = tdask.rank(str(path), client, blocks=1, options=ReadOptions(comment=comment))
    assert list(got.names) == list(want.names) and got.array.tolist() == want.array.tolist()
    with pytest.raises(ValueError, match="comment must be one ASCII character"):
        ReadOptions(comment="##")


def test_comment_lines_in_a_file_read_on_several_threads(tmp_path, monkeypatch):
    from tarnis.io import read_edgelist

    rng = np.random.default_rng(3)
    lines = ["source,target,weight"]
    for i in range(60_000):
        lines.append(f"% note {i}" if i % 7 == 0 else f"#{rng.integers(0, 900)},n{rng.integers(0, 900)},{i % 5}")
    path = tmp_path / "big.csv"
    path.write_text("\n".join(lines) + "\n")
    want = read_edgelist(path, comment="%").graph.get_node_list()
    for threads in ("1", "3"):
        monkeypatch.setenv("TARNIS_THREADS", threads)
        assert list(CompactGraph.from_edgelist(path, comment="%").names) == want
