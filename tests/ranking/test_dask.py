"""tarnis.dask against a real local cluster (two worker processes, one thread each): scores agree
with the single-machine route on random graphs, bad input fails before any round, a worker killed
mid-run ends in the right scores or a clear error, and results can stay on the cluster."""

from __future__ import annotations

import math
import os
import re
import signal
import subprocess
import sys
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")
with warnings.catch_warnings():
    warnings.simplefilter("ignore", FutureWarning)
    import dask.dataframe as dd

import tarnis
from tarnis import _blocks
from tarnis import dask as tdask
from tarnis.dask import _worker
from tarnis.io import read_edgelist
from tarnis.pagerank import run_pagerank

from cluster import local_cluster


def random_edges(seed: int, m: int = 1500, n: int = 300) -> pd.DataFrame:
    """Repeated pairs, self-loops, nodes without out-edges (names ending in 7), some missing weights."""
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n, m)
    src = np.where(src % 10 == 7, src + 1, src)
    dst = np.where(rng.random(m) < 0.2, rng.integers(0, 12, m), rng.integers(0, n, m))
    dst[:20] = src[:20]  # self-loops
    w = rng.random(m) * 3
    w[rng.random(m) < 0.05] = np.nan
    return pd.DataFrame({"source": [f"v{x}" for x in src], "target": [f"v{x}" for x in dst], "weight": w})


def single_machine(path: str, directed: bool, max_iter: int, **dicts) -> dict:
    """run_pagerank on the graph tarnis.io reads from the file, with max_iter rounds and no early stop."""
    g = read_edgelist(path, directed=directed).graph
    return run_pagerank(g, max_iter=max_iter, tol=0.0, **dicts)


def reference(path: str, directed: bool, tol: float, **dicts) -> tuple[dict, int]:
    """Scores and rounds of the single-machine route, tarnis.rank, on the same file."""
    r = tarnis.rank(path, directed=directed, tol=tol, **dicts)
    return r.scores, r.iterations


CASES = [
    # id, directed, blocks, input form, dicts
    ("directed-frame", True, None, "frame", {}),
    ("one-block-csv", True, 1, "csv", {}),
    ("undirected-parquet", False, 3, "parquet", {}),
    ("personalised", True, 5, "frame", {"personalization": {"v3": 1.0, "v11": 3, "v5": 0.5}}),
    # Names kept in Arrow by pandas: read from their buffers in place.
    ("arrow-strings-frame", True, 2, "arrow-frame", {}),
    ("all-dicts", False, 2, "csv", {"personalization": {"v3": 1.0, "v40": 2.0},
                                    "dangling_weight": {"v8": 1.0, "v1": 1.0},
                                    "init_score": {"v2": 5.0, "v9": 1.0}}),
    # The file cut into parts of 2 KB, each read on a worker: with one block, the single
    # machine's numbering and sums all the same.
    ("csv-in-parts-one-block", True, 1, "csv-parts", {}),
    ("undirected-csv-in-parts-no-header", False, 3, "csv-parts-bare", {"personalization": {"v3": 1.0, "v4": 2.0}}),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_scores_agree_with_the_single_machine_route(client, tmp_path, case):
    name, directed, blocks, form, dicts = case
    df = random_edges(seed=len(name))
    small = {}
    csv = tmp_path / "edges.csv"
    df.to_csv(csv, index=False, header=form != "csv-parts-bare")
    if form == "frame":
        edges = dd.from_pandas(df, npartitions=3)
    elif form == "arrow-frame":
        typed = df.astype({"source": "string[pyarrow]", "target": "string[pyarrow]"})
        edges = dd.from_pandas(typed, npartitions=3)
    elif form.startswith("csv"):
        if form != "csv":
            small = {"_part_bytes": 2048}
        edges = str(csv)
    else:
        (tmp_path / "edges").mkdir()
        for i, cut in enumerate(np.array_split(np.arange(len(df)), 3)):
            df.iloc[cut].to_parquet(tmp_path / "edges" / f"part-{i}.parquet")
        edges = str(tmp_path / "edges")  # a directory of Parquet files
    got = tdask.rank(edges, client, directed=directed, blocks=blocks, **dicts, **small)
    want, rounds = reference(str(csv), directed, 1e-10, **dicts)
    assert got.converged and got.iterations == rounds
    assert got.delta < 1e-10
    scores = got.scores
    assert scores.keys() == want.keys()
    worst = max(abs(scores[k] - want[k]) for k in want)
    assert worst <= 1e-12
    if blocks == 1:
        # One block: the single machine's numbering and every sum in its order.
        same = single_machine(str(csv), directed, got.iterations, **dicts)
        assert list(got.names) == list(same)
        assert got.array.tolist() == list(same.values())


def test_results_stay_on_the_cluster_until_asked(client, tmp_path):
    df = random_edges(seed=7)
    got = tdask.rank(dd.from_pandas(df, npartitions=2), client, max_iter=5)
    assert len(got) == len(set(df.source) | set(df.target))
    assert (got.iterations, got.converged) == (5, False)
    series = got.to_dask().compute()
    assert series.name == "pagerank" and series.index.name == "node"
    assert series.to_dict() == got.scores
    out = tmp_path / "scores"
    out.mkdir()
    (out / "stale.txt").write_text("replaced whole")
    got.write_parquet(out)
    back = pd.read_parquet(out)
    assert sorted(os.listdir(out)) == sorted(p for p in os.listdir(out) if p.endswith(".parquet"))
    assert dict(zip(back["node"], back["pagerank"])) == got.scores
    assert got.top(3) == sorted(got.scores.items(), key=lambda kv: -kv[1])[:3]


def test_no_rounds_give_the_start(client):
    df = pd.DataFrame({"source": ["a", "b"], "target": ["b", "c"], "weight": [1.0, 2.0]})
    got = tdask.rank(dd.from_pandas(df, npartitions=1), client, max_iter=0, init_score={"a": 2, "b": 6})
    assert got.scores == {"a": 0.25, "b": 0.75, "c": 0.0}
    assert got.iterations == 0 and math.isnan(got.delta) and not got.converged


BAD = [
    ("no-target", pd.DataFrame({"source": ["a"], "dst": ["b"]}), {"target": "target"}, ValueError,
     "no column 'target'"),
    ("no-named-weight", pd.DataFrame({"source": ["a"], "target": ["b"]}), {"weight": "w"}, ValueError, "no column 'w'"),
    ("text-weight", pd.DataFrame({"source": ["a", "b"], "target": ["b", "a"], "weight": ["1", "heavy"]}), {},
     TypeError, r"column 'weight' holds \w+: weights are numbers"),
    ("negative-weight", pd.DataFrame({"source": ["a", "b"], "target": ["b", "a"], "weight": [1.0, -2.0]}), {},
     ValueError, r"partition 1 of 1\): column 'weight', row 1: the weight is negative"),
    ("infinite-weight", pd.DataFrame({"source": ["a", "b"], "target": ["b", "a"], "weight": [np.inf, 1.0]}), {},
     ValueError, "row 0: the weight is not a finite number"),
    ("missing-name", pd.DataFrame({"source": ["a", None], "target": ["b", "a"], "weight": [1.0, 1.0]}), {},
     ValueError, "column 'source', row 1: missing value"),
    ("out-weights-sum-to-infinity", pd.DataFrame({"source": ["a", "a"], "target": ["b", "c"], "weight": [1e308, 1e308]}),
     {}, ValueError, "the out-weights of node 'a' sum to infinity"),
    ("unknown-key", pd.DataFrame({"source": ["a"], "target": ["b"]}), {"personalization": {"zed": 1.0}},
     KeyError, "zed"),
    ("no-edges", pd.DataFrame({"source": pd.Series([], dtype=str), "target": pd.Series([], dtype=str)}), {},
     ValueError, "holds no nodes: nothing to rank"),
]


@pytest.mark.parametrize("case", BAD, ids=[c[0] for c in BAD])
def test_bad_input_fails_before_any_round(client, case):
    _, df, kwargs, error, text = case
    rounds = []
    with pytest.raises(error, match=text):
        tdask.rank(dd.from_pandas(df, npartitions=1), client, _on_round=rounds.append, **kwargs)
    assert rounds == []


@pytest.mark.parametrize("part", [0, 3])
def test_a_bad_line_of_a_file_is_named_by_its_part(client, tmp_path, part):
    """A line the native reader refuses, in the file's first part or a later one, stops the run
    before any round and names the file, the part and the line."""
    lines = ["source,target,weight"] + [f"a{i},b{i},1.5" for i in range(400)]
    bad = 1 if part == 0 else 300
    lines[bad] = "a,b,heavy"
    csv = tmp_path / "edges.csv"
    csv.write_text("\n".join(lines) + "\n")
    rounds = []
    with pytest.raises(ValueError) as info:
        tdask.rank(str(csv), client, _part_bytes=1024, _on_round=rounds.append)
    text = str(info.value)
    assert "edges.csv" in text and "weight 'heavy' is not a number" in text
    if part == 0:
        assert "edges.csv:2:" in text
    else:
        # Which part, and the line counted in it: the line itself is found by the two.
        where = text.split("part ")[1]
        number, line = int(where.split(",")[0]), int(text.split("):")[1].split(":")[0])
        assert number > 1 and line >= 1
    assert rounds == []


@pytest.mark.parametrize("form", ["parquet", "frame"])
def test_a_bad_value_in_a_later_partition_is_named_by_its_place(client, tmp_path, form):
    """A row the frame reader refuses, in the last of three Parquet files or DataFrame partitions,
    stops the run before any round and names the file (or partition), the column and the row."""
    df = random_edges(seed=5).fillna(1.0)
    df.loc[1200, "weight"] = -2.0
    if form == "parquet":
        (tmp_path / "edges").mkdir()
        for i, cut in enumerate(np.array_split(np.arange(len(df)), 3)):
            df.iloc[cut].to_parquet(tmp_path / "edges" / f"part-{i}.parquet")
        edges, where = str(tmp_path / "edges"), "part-2.parquet: column 'weight', row 200: "
    else:
        edges, where = dd.from_pandas(df, npartitions=3), "(partition 3 of 3): column 'weight', row 200 (index 1200): "
    rounds = []
    with pytest.raises(ValueError, match=re.escape(where + "the weight is negative")):
        tdask.rank(edges, client, _on_round=rounds.append)
    assert rounds == []


def test_a_worker_killed_mid_run_gives_the_right_scores_or_a_clear_error(tmp_path):
    # A cluster of its own: a restarted worker may take long to come back on a loaded machine (or
    # under the sanitizers), and the other tests must not wait for it.
    with local_cluster() as client:
        _kill_a_worker_mid_run(client, tmp_path)


def _kill_a_worker_mid_run(client, tmp_path):
    df = random_edges(seed=11, m=20000, n=3000)
    csv = tmp_path / "edges.csv"
    df.to_csv(csv, index=False)
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    seen = []

    def kill_at_round(r):
        seen.append(r)
        if r == 4:
            os.kill(pids[victim], signal.SIGKILL)

    try:
        got = tdask.rank(str(csv), client, max_iter=30, tol=0.0, _on_round=kill_at_round)
    except distributed.KilledWorker as exc:
        assert "tarnis-" in str(exc)  # names the task whose worker was lost
    else:
        want = single_machine(str(csv), True, 30)
        assert got.iterations == 30 and not got.converged
        assert max(abs(got.scores[k] - want[k]) for k in want) <= 1e-12
    assert 4 in seen


def test_importing_without_dask_names_the_install_command():
    code = "import sys; sys.modules['distributed'] = None; import tarnis.dask"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr and "pip install tarnis[dask]" in proc.stderr


def _block_arrays():
    edges = np.zeros(2, dtype=_worker.EDGE)
    edges["src"] = [0, 5]
    return np.array([0, 1, 2], dtype=np.int64), edges, np.ones(2)


def _build(dst, src, indptr_len=3):
    return _blocks.build(np.array([dst], np.int64), np.array([src], np.int64), np.ones(1), 0, 2, 4,
                         np.empty(indptr_len, np.int64), np.empty(1, _worker.EDGE))


MISFITS = [
    ("destination-outside-block", lambda ip, e, o: _build(3, 0), IndexError, "destination"),
    ("source-outside-graph", lambda ip, e, o: _build(1, 9), IndexError, "source"),
    ("indptr-too-short", lambda ip, e, o: _build(1, 0, indptr_len=2), ValueError, "indptr"),
    ("running-too-short", lambda ip, e, o: _blocks.add_out_weights(ip, e, np.zeros(4)), ValueError, "running"),
    ("out-sums-too-short", lambda ip, e, o: _blocks.normalise(ip, e.copy(), np.ones(4)), ValueError, "out_sums"),
    ("score-too-short", lambda ip, e, o: _blocks.run_round(ip, e, np.ones(4), 0, o, o, o, 0.85, 0.0, np.empty(2)),
     ValueError, "score"),
    ("block-past-score", lambda ip, e, o: _blocks.run_round(ip, e, np.ones(8), 7, o, o, o, 0.85, 0.0, np.empty(2)),
     ValueError, "block's nodes"),
    ("indptr-past-edges", lambda ip, e, o: _blocks.run_round(np.array([0, 1, 3], np.int64), e, np.ones(8), 0, o, o, o,
                                                             0.85, 0.0, np.empty(2)), ValueError, "indptr does not fit"),
    ("scores-shorter-than-sums", lambda ip, e, o: _blocks.dangling_total(o, np.ones(1)), ValueError, "score"),
    ("edges-of-another-size", lambda ip, e, o: _blocks.add_out_weights(ip, np.zeros(2), np.zeros(8)), ValueError,
     "16 bytes"),
]


@pytest.mark.parametrize("case", MISFITS, ids=[c[0] for c in MISFITS])
def test_block_functions_refuse_arrays_that_do_not_fit(case):
    """The native side reads only what the buffers hold: numbers outside them raise, never read."""
    _, call, error, text = case
    with pytest.raises(error, match=text):
        call(*_block_arrays())


def test_a_block_round_by_hand():
    indptr, edges, ones = _block_arrays()
    edges["src"] = [1, 0]
    edges["weight"] = [1.0, 0.5]
    out = np.empty(2)
    diff, dangling = _blocks.run_round(indptr, edges, np.array([0.5, 0.25]), 0, np.array([1.0, 0.0]), ones, ones,
                                       0.5, 0.25, out)
    # node 0: 0.25 * 1 + 0.5 * 1 + 0.5 * (0.25 * 1.0); node 1 (dangling): 0.25 + 0.5 + 0.5 * (0.5 * 0.5)
    assert out.tolist() == [0.875, 0.875]
    assert diff == 0.375 + 0.625 and dangling == 0.875


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_block_built_from_parts_is_the_block_of_the_rows_laid_end_to_end(seed):
    """build_parts reads the routed parts where they are; the lists are build()'s of their
    concatenation, repeated pairs folded in arrival order across the parts."""
    rng = np.random.default_rng(seed)
    m, lo, n, n_total = 400, 5, 20, 40
    dst = rng.integers(lo, lo + n, m)
    src = rng.integers(0, 8, m)  # few sources: many repeated pairs, spread over the parts
    w = rng.random(m) * 10.0 ** rng.integers(-8, 8, m)
    cuts = np.sort(rng.choice(np.arange(1, m), 4, replace=False))
    parts = [(d, s, x) for d, s, x in zip(np.split(dst, cuts), np.split(src, cuts), np.split(w, cuts))]
    want_ip, want_e = np.empty(n + 1, np.int64), np.empty(m, _worker.EDGE)
    got_ip, got_e = np.empty(n + 1, np.int64), np.empty(m, _worker.EDGE)
    k = _blocks.build(dst, src, w, lo, n, n_total, want_ip, want_e)
    assert _blocks.build_parts(parts, lo, n, n_total, got_ip, got_e) == k
    assert got_ip.tolist() == want_ip.tolist()
    assert got_e[:k].tobytes() == want_e[:k].tobytes()
