"""Graphs from frames and columnar files (tarnis._frames): every route ranks as the CSV file of the
same rows does, bit for bit, and refuses what it cannot read by column and row."""
from __future__ import annotations

import gzip
import math
import os
import random
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tarnis
from tarnis.compact import CompactGraph
from tarnis.io import ReadOptions

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402


def edge_set(seed: int, ints: bool) -> tuple[list, list, list]:
    """Rows with repeats, self-loops, names that need more than ASCII and missing weights."""
    rng = random.Random(seed)
    n = rng.randint(1, 40)
    if ints:
        pool = [rng.randint(-5, 2**31 - 1) for _ in range(n)]
    else:
        pool = [f"https://h{rng.randint(0, 9)}.example/{rng.randint(0, 99)}" + rng.choice(["", "é", "/ü", "x" * 30])
                for _ in range(n)]
    m = rng.randint(1, 120)
    src = [rng.choice(pool) for _ in range(m)]
    dst = [rng.choice(pool) if rng.random() > 0.1 else src[i] for i in range(m)]
    weights = [math.nan if rng.random() < 0.1 else rng.choice([0.0, 1.0, rng.random() * 10, rng.expovariate(0.01)])
               for _ in range(m)]
    return src, dst, weights


def csv_text(src: list, dst: list, weights: list) -> str:
    lines = ["source,target,weight"]
    lines += [f"{s},{d},{'' if math.isnan(w) else repr(w)}" for s, d, w in zip(src, dst, weights)]
    return "\n".join(lines) + "\n"


def bits(graph: CompactGraph) -> tuple:
    r = graph.pagerank(tol=1e-12)
    return list(r.names), r.array.view(np.uint64).tolist(), graph.defaulted_weights, graph.merged_edges


def chunked(values: list, cuts: list[int], type_: object) -> object:
    pieces = [values[a:b] for a, b in zip([0] + cuts, cuts + [len(values)])]
    return pa.chunked_array([pa.array(p, type=type_) for p in pieces], type=type_)


def routes(src: list, dst: list, weights: list, ints: bool, tmp: str) -> dict:
    """Every way in for the same rows, each a function of directed= giving a CompactGraph."""
    df = pd.DataFrame({"source": src, "target": dst, "weight": weights})
    table = pa.Table.from_pandas(df, preserve_index=False)
    m = len(src)
    made: dict = {}
    csv = os.path.join(tmp, "e.csv")
    with open(csv, "w", encoding="utf-8") as f:
        f.write(csv_text(src, dst, weights))
    with gzip.open(os.path.join(tmp, "e.csv.gz"), "wt", encoding="utf-8") as f:
        f.write(csv_text(src, dst, weights))
    pq.write_table(table, os.path.join(tmp, "e.parquet"), row_group_size=7)
    os.mkdir(os.path.join(tmp, "parts"))
    for k, lo in enumerate(range(0, m, 13)):  # part-10 after part-09: path order, not numbers
        pq.write_table(table.slice(lo, 13), os.path.join(tmp, "parts", f"part-{k:02d}.parquet"))
    open(os.path.join(tmp, "parts", "_SUCCESS"), "w").close()
    with pa.OSFile(os.path.join(tmp, "e.arrow"), "wb") as sink, pa.ipc.new_file(sink, table.schema) as w:
        for batch in table.to_batches(max_chunksize=5):
            w.write_batch(batch)
    with pa.OSFile(os.path.join(tmp, "e.arrows"), "wb") as sink, pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)

    made["csv"] = lambda d: CompactGraph.from_edgelist(csv, directed=d)
    made["gzip csv"] = lambda d: CompactGraph.from_edgelist(os.path.join(tmp, "e.csv.gz"), delimiter=",", directed=d)
    made["parquet"] = lambda d: CompactGraph.from_parquet(os.path.join(tmp, "e.parquet"), directed=d)
    made["parquet folder"] = lambda d: CompactGraph.from_parquet(os.path.join(tmp, "parts"), directed=d)
    made["arrow ipc file"] = lambda d: CompactGraph.from_ipc(os.path.join(tmp, "e.arrow"), directed=d)
    made["arrow ipc stream"] = lambda d: CompactGraph.from_ipc(os.path.join(tmp, "e.arrows"), directed=d)
    # The front door reads the same by suffix (a folder as Parquet files) and by kind.
    for path in ("e.parquet", "parts", "e.arrow", "e.arrows"):
        made[f"CompactGraph.read {path}"] = lambda d, p=os.path.join(tmp, path): CompactGraph.read(
            p, ReadOptions(directed=d))
    made["CompactGraph.read pyarrow table"] = lambda d: CompactGraph.read(table, ReadOptions(directed=d))
    made["CompactGraph.read DataFrame"] = lambda d: CompactGraph.read(df, ReadOptions(directed=d))
    made["pyarrow table"] = lambda d: CompactGraph.from_arrow(table, directed=d)
    made["pyarrow record batch"] = lambda d: CompactGraph.from_arrow(table.combine_chunks().to_batches()[0]
                                                                     if m else table, directed=d)
    cuts_s, cuts_d = sorted({m // 3, m // 2}), sorted({m // 4, (3 * m) // 4})
    kinds = [pa.int64(), pa.int32()] if ints else [pa.string(), pa.large_string()]
    for kind in kinds:
        t = pa.table({"source": chunked(src, cuts_s, kind), "target": chunked(dst, cuts_d, kind),
                      "weight": chunked(weights, [m // 5], pa.float64())})
        made[f"pyarrow {kind}, chunks apart"] = lambda d, t=t: CompactGraph.from_arrow(t, directed=d)
    enc = pa.table({"source": table["source"].dictionary_encode(), "target": table["target"].dictionary_encode(),
                    "weight": table["weight"]})
    made["pyarrow dictionary"] = lambda d: CompactGraph.from_arrow(enc, directed=d)
    if ints:
        dtypes = ["int64", "uint64" if min(src + dst) >= 0 else "int64", "Int64", "category"]
    else:
        dtypes = ["object", "string[python]", "string[pyarrow]", "category", "large_string[pyarrow]"]
    for dt in dtypes:
        frame = df.astype({"source": dt, "target": dt})
        made[f"pandas {dt}"] = lambda d, f=frame: CompactGraph.from_pandas(f, directed=d)
    if not ints:
        chunky = pd.DataFrame({"source": pd.array(chunked(src, cuts_s, pa.string()), dtype="string[pyarrow]"),
                               "target": dst, "weight": weights})
        made["pandas Arrow-backed in chunks beside objects"] = lambda d: CompactGraph.from_pandas(chunky, directed=d)
    return made


@pytest.mark.parametrize("ints", [False, True], ids=["names", "integers"])
@pytest.mark.parametrize("seed", range(6))
def test_every_route_ranks_as_the_csv_file(tmp_path, seed, ints):
    src, dst, weights = edge_set(seed, ints)
    made = routes(src, dst, weights, ints, str(tmp_path))
    for directed in (True, False):
        want = bits(made["csv"](directed))
        for name, make in made.items():
            assert bits(make(directed)) == want, (name, directed)


MISSING = {
    "object None": lambda: pd.Series(["a", None, "c"], dtype=object),
    "object NaN": lambda: pd.Series(["a", float("nan"), "c"], dtype=object),
    "string[python]": lambda: pd.Series(["a", None, "c"], dtype="string[python]"),
    "string[pyarrow]": lambda: pd.Series(["a", None, "c"], dtype="string[pyarrow]"),
    "category": lambda: pd.Series(["a", None, "c"], dtype="category"),
    "Int64": lambda: pd.Series([1, None, 3], dtype="Int64"),
}


@pytest.mark.parametrize("kind", list(MISSING))
def test_a_missing_name_is_refused_by_column_and_row(kind):
    df = pd.DataFrame({"src": MISSING[kind]().array, "dst": ["x", "y", "z"]}, index=[10, 20, 30])
    with pytest.raises(ValueError, match=r"column 'src', row 1 \(index 20\): missing value"):
        CompactGraph.from_pandas(df)


@pytest.mark.parametrize("column", [
    pa.array(["a", None, "c"]),
    pa.array(["a", None, "c"]).dictionary_encode(),
    pa.array([1, None, 3]),
])
def test_a_missing_arrow_value_is_refused_by_column_and_row(column):
    with pytest.raises(ValueError, match=r"column 'dst', row 1: missing value"):
        CompactGraph.from_arrow(pa.table({"src": ["x", "y", "z"], "dst": column}))


@pytest.mark.parametrize("frame, error, message", [
    (lambda: pd.DataFrame({"s": ["a", 3], "t": ["b", "c"]}), TypeError, r"column 's', row 1: holds a int"),
    (lambda: pd.DataFrame({"s": [0.5, 1.5], "t": ["b", "c"]}), TypeError, r"column 's' holds float64"),
    (lambda: pd.DataFrame({"s": ["a", "b"], "t": ["b", "c"], "weight": [1.0, -2.0]}), ValueError,
     r"column 'weight', row 1: the weight is negative"),
    (lambda: pd.DataFrame({"s": ["a", "b"], "t": ["b", "c"], "weight": [1.0, math.inf]}), ValueError,
     r"row 1: the weight is not a finite number"),
    (lambda: pd.DataFrame({"s": ["a", "b"], "t": ["b", "c"], "weight": ["1", "heavy"]}), TypeError, r"weights are numbers"),
    (lambda: pd.DataFrame({"s": ["a", "b"], "t": ["b", "c"]}), ValueError, r"no column 'w'"),
])
def test_what_a_frame_cannot_hold_is_refused(frame, error, message):
    kwargs = {"weight": "w"} if "'w'" in message else {}
    with pytest.raises(error, match=message):
        CompactGraph.from_pandas(frame(), **kwargs)


def test_columns_are_chosen_as_in_a_file_and_an_unused_one_is_named():
    df = pd.DataFrame({"when": [1, 2], "a": ["x", "y"], "b": ["y", "z"], "Weight": [2.0, 3.0]})
    g = CompactGraph.from_pandas(df, source="a", target=2)
    assert list(g.names) == ["x", "y", "z"] and g.defaulted_weights == 0
    with pytest.warns(UserWarning, match=r"column 'cost' unused: .*weight="):
        CompactGraph.from_pandas(pd.DataFrame({"a": ["x"], "b": ["y"], "cost": [2.0]}))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert CompactGraph.from_pandas(pd.DataFrame({"a": ["x"], "b": ["y"], "cost": [2.0]}),
                                        weight=False).defaulted_weights == 1


def test_without_pyarrow_the_error_names_the_extra(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match=r"tarnis\[parquet\]"):
        CompactGraph.from_parquet(tmp_path / "e.parquet")


def test_scores_go_out_as_arrow_and_parquet(tmp_path):
    df = pd.DataFrame({"source": ["a", "b", "c", "a", "d"], "target": ["b", "c", "a", "c", "a"]})
    ranking = tarnis.rank(df)
    table = ranking.to_arrow()
    assert table.column_names == ["node", "score"]
    assert table.column("node").to_pylist() == list(ranking.names)
    assert table.column("score").to_numpy().tobytes() == ranking.array.tobytes()
    path = tmp_path / "scores.parquet"
    ranking.write_scores(path)
    back = pq.read_table(path)
    assert list(zip(back.column("node").to_pylist(), back.column("score").to_pylist())) == ranking.top(len(ranking))
    # A ranking without a native name table, and the plain writer of a mapping, write the same.
    from tarnis.io import write_scores

    write_scores(dict(ranking.top(len(ranking))), tmp_path / "plain.parquet")
    assert pq.read_table(tmp_path / "plain.parquet").to_pylist() == back.to_pylist()


def test_the_command_reads_and_writes_parquet(tmp_path, capsys):
    from tarnis.cli import main

    pq.write_table(pa.table({"from": ["a", "b", "c"], "to": ["b", "c", "a"], "w": [1.0, 2.0, 3.0]}), tmp_path / "e.parquet")
    assert main(["rank", str(tmp_path / "e.parquet"), "--weight", "w", "--scores", str(tmp_path / "s.parquet")]) == 0
    want = tarnis.rank(str(tmp_path / "e.parquet"), weight="w")
    assert pq.read_table(tmp_path / "s.parquet").to_pylist() == [{"node": n, "score": v} for n, v in want.top(3)]
    capsys.readouterr()
    assert main(["rank", str(tmp_path / "e.parquet"), "--output", str(tmp_path / "g.graphml")]) == 2
    assert "need an edge list or GraphML" in capsys.readouterr().err


def test_a_series_indexed_by_name_is_the_mapping_it_holds():
    df = pd.DataFrame({"source": ["a", "b", "c", "d"], "target": ["b", "c", "a", "a"]})
    weights = {"c": 3, "a": 0.25, "d": 1e-3}
    series = pd.Series(weights)
    for key in ("personalization", "init_score", "dangling_weight"):
        want = tarnis.rank(df, **{key: weights})
        got = tarnis.rank(df, **{key: series})
        assert got.array.tobytes() == want.array.tobytes(), key
    with pytest.raises(KeyError, match="'zed'"):
        tarnis.rank(df, personalization=pd.Series({"zed": 1.0}))


@pytest.mark.parametrize("route", ["csv", "pandas", "parquet"])
def test_a_third_column_not_named_weight_is_named_in_a_warning(tmp_path, route):
    df = pd.DataFrame({"a": ["x", "x", "y"], "b": ["y", "z", "z"], "cost": [2.0, 1.0, 3.0]})
    path = tmp_path / "e.csv"
    df.to_csv(path, index=False)
    df.to_parquet(tmp_path / "e.parquet")
    source = {"csv": str(path), "pandas": df, "parquet": str(tmp_path / "e.parquet")}[route]
    with pytest.warns(UserWarning, match=r"column 'cost' unused: no column is named 'weight'; give weight="):
        tarnis.rank(source)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tarnis.rank(source, weight="cost").array.tobytes() != tarnis.rank(source, weight=False).array.tobytes()


def run_command(args: list[str], stdin: bytes = b"", cwd: str | None = None) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "tarnis", "rank", *args], input=stdin, capture_output=True,
                          cwd=cwd, env=env)


def test_the_command_notes_unused_columns_and_reads_standard_input(tmp_path):
    text = b"a,b,cost\nx,y,2\ny,z,3\nz,x,1\n"
    (tmp_path / "e.csv").write_bytes(text)
    done = run_command([str(tmp_path / "e.csv"), "--top", "1"])
    assert done.returncode == 0 and b"tarnis: note: " in done.stderr and b"column 'cost' unused" in done.stderr
    assert b"--weight COL" in done.stderr
    # Standard input, its kind said by --input-format; the same table as the file's.
    for kind, data in (("csv", text), ("tsv", text.replace(b",", b"\t"))):
        piped = run_command(["-", "--input-format", kind, "--weight", "cost", "--scores", str(tmp_path / f"{kind}.csv")],
                            stdin=data)
        assert piped.returncode == 0, piped.stderr
    run_command([str(tmp_path / "e.csv"), "--weight", "cost", "--scores", str(tmp_path / "file.csv")])
    assert (tmp_path / "csv.csv").read_bytes() == (tmp_path / "tsv.csv").read_bytes() == \
        (tmp_path / "file.csv").read_bytes()
    refused = run_command(["-", "--input-format", "parquet"], stdin=b"")
    assert refused.returncode == 2 and b"standard input is read as an edge list" in refused.stderr


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
def test_progress_true_shows_the_command_lines_on_a_terminal(tmp_path):
    (tmp_path / "e.csv").write_text("source,target\na,b\nb,c\nc,a\n")
    code = "import tarnis; tarnis.rank('e.csv', progress=True)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    leader, follower = os.openpty()
    try:
        subprocess.run([sys.executable, "-c", code], stderr=follower, cwd=tmp_path, env=env, check=True)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
    assert b"tarnis: loading e.csv ..." in shown and b"tarnis: ranking 3 nodes ..." in shown
    piped = subprocess.run([sys.executable, "-c", code], capture_output=True, cwd=tmp_path, env=env, check=True)
    assert piped.stderr == b""
