"""python -m tarnis rank: the happy path, and one clear line for every bad input."""
import gzip
import os
import subprocess
import sys

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file


def run(*args):
    return subprocess.run([sys.executable, "-m", "tarnis", *args], capture_output=True, text=True)


@pytest.fixture
def ring(tmp_path):
    g = DiGraph()
    g.add_node(DiNode("hub", {"kind": "centre"}))
    for i in range(5):
        g.add_edge(DiEdge(f"n{i}", "hub", {"weight": 1.0}))
        g.add_edge(DiEdge("hub", f"n{i}", {"weight": float(i + 1)}))
    path = str(tmp_path / "ring.graphmlz")
    save_to_file(g, path, True)
    return path


def test_rank_prints_table_and_saves_scores(ring, tmp_path):
    out = str(tmp_path / "ranked.graphml")
    r = run("rank", ring, "--top", "3", "--show", "kind", "--personalize", "n4=2", "n0=1", "--output", out)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f"loaded {ring}: 6 nodes, 10 edges in ")
    assert lines[1].startswith("ranked in ")
    table = [l.split() for l in lines[3:7]]
    assert table[0] == ["rank", "score", "kind", "node"]
    assert table[1][0] == "1" and table[1][-2:] == ["centre", "hub"]
    assert len(table) == 4 and r.stdout.rstrip().splitlines()[-1].startswith(f"saved {out} in ")
    g = load_from_file(out)
    scores = {n: g[n]["pagerank"] for n in g.get_node_list()}
    assert abs(sum(scores.values()) - 1) < 1e-6 and scores["n4"] > scores["n1"]
    assert g["hub"]["kind"] == "centre"


def test_help_explains_every_option():
    r = run("rank", "--help")
    assert r.returncode == 0
    for option in ("--top", "--alpha", "--tol", "--max-iter", "--personalize", "--output", "--score-attribute", "--show"):
        assert option in r.stdout


def make_bad_files(tmp_path):
    (tmp_path / "bad.graphml").write_text("<graphml><node")
    (tmp_path / "nons.graphml").write_text("<graphml/>")
    (tmp_path / "plain.graphmlz").write_text("not gzip")
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "undeclared.graphml").write_text(
        '<graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph>'
        '<node id="a"><data key="d9">1</data></node></graph></graphml>'
    )
    with gzip.open(tmp_path / "dup.graphmlz", "wt") as f:
        f.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph><node id="a"/><node id="a"/></graph></graphml>')


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["missing.graphml"], "does not exist"),
        (["notes.txt"], "Unsupported file format"),
        (["bad.graphml"], "cannot load"),
        (["nons.graphml"], "Invalid file format"),
        (["plain.graphmlz"], "cannot load"),
        (["undeclared.graphml"], "d9"),
        (["dup.graphmlz"], "already exists"),
        (["RING", "--personalize", "nobody=1"], "unknown node in --personalize: 'nobody'"),
        (["RING", "--personalize", "n1=0"], "sum to zero"),
        (["RING", "--output", "out.txt"], "--output must end in .graphml or .graphmlz"),
        (["RING", "--output", "no/such/dir/out.graphml"], "--output directory does not exist"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, ring, args, fragment):
    make_bad_files(tmp_path)
    before = sorted(os.listdir(tmp_path))
    args = [ring if a == "RING" else a for a in args]
    r = subprocess.run([sys.executable, "-m", "tarnis", "rank", *args], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("tarnis: ") and fragment in r.stderr, r.stderr
    assert "Traceback" not in r.stderr
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "args",
    [["--top", "x"], ["--alpha", "nan"], ["--tol", "abc"], ["--max-iter", "-1"], ["--personalize", "novalue"], []],
)
def test_bad_numbers_are_usage_errors(ring, args):
    r = run("rank", *([ring] if args else []), *args)
    assert r.returncode == 2 and "Traceback" not in r.stderr and "error:" in r.stderr
