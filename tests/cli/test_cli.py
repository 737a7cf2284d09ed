"""The tarnis command (python -m tarnis rank): the happy path, files from other tools ranked as
networkx ranks them, an honest convergence report, and one clear line for every bad input."""
import gzip
import json
import math
import os
import pty
import subprocess
import sys
import tomllib

import networkx as nx
import pytest

from tarnis import cli
from tarnis.io import read_graphml
from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file, save_to_file
from tarnis.pagerank import run_pagerank

from conftest import graph_of
from peer_views import graph_tool_view, igraph_view, networkx_view


def run(*args, cwd=None, **kwargs):
    return subprocess.run([sys.executable, "-m", "tarnis", *args], capture_output=True, text=True, cwd=cwd, **kwargs)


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


@pytest.mark.parametrize("fmt, reader", [("portable", lambda p: read_graphml(p).graph), ("prescribed", load_from_file)])
def test_rank_prints_table_and_saves_scores(ring, tmp_path, fmt, reader):
    out = str(tmp_path / "ranked.graphml")
    r = run("rank", ring, "--top", "3", "--show", "kind", "--personalize", "n4=2", "n0=1", "--output", out, "--format", fmt)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f"loaded {ring}: 6 nodes, 10 edges in ") and lines[0].endswith("(edges directed)")
    assert lines[1].startswith("ranked in ") and ": converged in " in lines[1]
    table = [l.split() for l in lines[3:7]]
    assert table[0] == ["rank", "score", "kind", "node"]
    assert table[1][0] == "1" and table[1][-2:] == ["centre", "hub"]
    assert len(table) == 4 and r.stdout.rstrip().splitlines()[-1].startswith(f"saved {out} in ")
    g = reader(out)
    scores = {n: float(g[n]["pagerank"]) for n in g.get_node_list()}
    assert abs(sum(scores.values()) - 1) < 1e-6 and scores["n4"] > scores["n1"]
    assert g["hub"]["kind"] == "centre"


def test_prescribed_format_keeps_the_graph_modules_bytes(ring, tmp_path):
    out = tmp_path / "ranked.graphmlz"
    assert run("rank", ring, "--output", str(out), "--format", "prescribed", "--top", "0").returncode == 0
    g = read_graphml(ring).graph
    # The command's stop: the summed change below 1e-10, run_pagerank's is tol times the node count.
    for name, score in run_pagerank(g, max_iter=1000, tol=1e-10 / len(g.get_node_list())).items():
        g[name]["pagerank"] = score
    save_to_file(g, str(tmp_path / "want.graphmlz"), True)
    assert gzip.decompress(out.read_bytes()) == gzip.decompress((tmp_path / "want.graphmlz").read_bytes())


def test_help_explains_every_option():
    r = run("rank", "--help")
    assert r.returncode == 0
    for option in ("--top", "--alpha", "--tol", "--max-iter", "--personalize", "--output", "--score-attribute", "--show",
                   "--format", "--scores", "--undirected", "--directed", "--default-weight", "--allow-unconverged"):
        assert option in r.stdout


def test_version_comes_from_the_project(capsys):
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    with pytest.raises(SystemExit) as info:
        cli.main(["--version"])
    assert info.value.code == 0 and capsys.readouterr().out == f"tarnis {version}\n"


# ---- files of other tools --------------------------------------------------------------------------


def networkx_path_file(tmp_path):
    G = nx.path_graph([f"v{i}" for i in range(12)])  # undirected, no weights
    G.add_edges_from([("v3", "v9"), ("v3", "v7"), ("v0", "v5")])
    nx.set_node_attributes(G, {n: i % 3 for i, n in enumerate(G)}, "group")
    path = str(tmp_path / "nx.graphml.gz")
    nx.write_graphml(G, path)
    return path, G


def igraph_weighted_file(tmp_path):
    igraph = pytest.importorskip("igraph")
    pairs = sorted({(i * 17 % 40, (i * 29 + i // 40) % 40) for i in range(300)} - {(i, i) for i in range(40)})
    g = igraph.Graph(n=40, edges=pairs, directed=True)
    g.vs["label"] = [f"L{i}" for i in range(g.vcount())]
    g.es["weight"] = [0.25 + (i * 7 % 11) / 3 for i in range(g.ecount())]
    path = str(tmp_path / "ig.graphml")
    g.write_graphml(path)
    return path, nx.read_graphml(path)


@pytest.mark.parametrize("make", [networkx_path_file, igraph_weighted_file], ids=["networkx-unweighted-undirected",
                                                                                 "igraph-weighted"])
def test_files_of_other_tools_rank_as_networkx_ranks_them(tmp_path, make):
    path, G = make(tmp_path)
    out, table = str(tmp_path / "out.graphml"), str(tmp_path / "scores.json")
    r = run("rank", path, "--output", out, "--scores", table)
    assert r.returncode == 0, r.stderr
    scores = json.loads(open(table).read())
    want = nx.pagerank(G, tol=1e-13, max_iter=10000)  # both converged far below the difference allowed
    assert list(scores)[:10] == sorted(want, key=lambda n: (-want[n], n))[:10]
    assert max(abs(scores[n] - want[n]) for n in G) < 1e-9
    if not G.is_directed():
        assert "no weight" in r.stderr and r.stderr.count("\n") == 1
    # The output reads back in every peer as the input did, with the score added.
    peer_source = path
    if path.endswith(".gz"):
        peer_source = str(tmp_path / "in.graphml")
        with open(peer_source, "wb") as f:
            f.write(gzip.decompress(open(path, "rb").read()))
    for view in (networkx_view, igraph_view, graph_tool_view):
        directed_in, nodes_in, edges_in = view(peer_source)
        directed_out, nodes_out, edges_out = view(out)
        assert directed_out == directed_in
        assert set(nodes_out) == set(nodes_in)
        key = (lambda e: e) if directed_in else frozenset
        assert {key(e) for e in edges_out} == {key(e) for e in edges_in} and len(edges_out) == len(edges_in)
        for n, attrs in nodes_in.items():
            assert {k: v for k, v in nodes_out[n].items() if k in attrs} == attrs
            assert abs(nodes_out[n]["pagerank"] - scores[n]) < 1e-15
        weights_in = {key(e): a.get("weight", 1.0) for e, a in edges_in.items()}
        assert {key(e): a["weight"] for e, a in edges_out.items()} == weights_in


def test_direction_and_default_weight_options(tmp_path):
    path, G = networkx_path_file(tmp_path)
    out = str(tmp_path / "out.graphml")
    r = run("rank", path, "--directed", "--default-weight", "2", "--output", out, "--top", "1")
    assert r.returncode == 0, r.stderr
    assert "(edges directed)" in r.stdout.splitlines()[0]
    assert f"{G.number_of_edges()} edges of {path} had no weight and weigh 2.0" in r.stderr
    H = nx.read_graphml(out)
    assert H.is_directed() and set(H.edges) == set(G.edges) and {a["weight"] for *_, a in H.edges(data=True)} == {2.0}


# ---- convergence ----------------------------------------------------------------------------------


def test_unconverged_run_says_so_and_writes_nothing(ring, tmp_path):
    out, table = tmp_path / "out.graphml", tmp_path / "s.csv"
    args = ["rank", ring, "--tol", "0", "--max-iter", "5", "--output", str(out), "--scores", str(table)]
    r = subprocess.run([sys.executable, "-m", "tarnis", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert r.returncode == 3
    lines = r.stdout.splitlines()
    assert "NOT converged in 5 iterations (last change " in lines[1] and "not below tol 0)" in lines[1]
    # stdout came out before the error, which is the one last line
    assert len(lines) == 3 and lines[2].startswith("tarnis: PageRank did not converge") and "--allow-unconverged" in lines[2]
    assert not out.exists() and not table.exists()
    r = run(*args, "--allow-unconverged")
    assert r.returncode == 0 and out.exists() and table.exists()
    assert "did not converge (--allow-unconverged)" in r.stderr


def gapped():
    # Removed nodes leave free slots, and a new node then takes the oldest: slots out of name order.
    g = graph_of([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 1.0), ("x", "a", 1.0), ("y", "d", 3.0)])
    g.remove_node("x")
    g.remove_node("b")
    g.add_edge(DiEdge("z", "c", {"weight": 1.0}))
    return g


@pytest.mark.parametrize(
    "make, max_iter, tol",
    [
        (lambda: graph_of([("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 0.5)]), 100, 1e-6),
        (lambda: graph_of([("a", "b", 1.0), ("b", "a", 1.0)]), 100, 1e-6),
        (lambda: graph_of([], nodes="abc"), 100, 1e-6),
        (lambda: graph_of([("a", "b", 1.0), ("b", "c", 2.0)]), 100, 0.0),
        (lambda: graph_of([("a", "b", 1.0), ("b", "c", 2.0)]), 1, 1e-6),
        (lambda: graph_of([("a", "b", 1.0), ("b", "c", 2.0)]), 0, 1e-6),
        (gapped, 60, 1e-9),
        (lambda: graph_of([(f"n{i}", f"n{(i * 7) % 50}", 1.0 + i % 3) for i in range(50)]), 8, 1e-6),
    ],
    ids=["cycle", "two-cycle", "no-edges", "tol-zero", "one-iteration", "no-iteration", "free-slots", "hits-the-limit"],
)
def test_convergence_report_matches_the_iteration_step_by_step(make, max_iter, tol):
    """What a ranking reports of its run (rounds, last summed change, converged), against the
    stopping rule replayed one iteration count at a time with run_pagerank; the scores are
    run_pagerank's bit for bit (the compact twin under run_pagerank's rule)."""
    from tarnis.compact import CompactGraph

    g = make()

    def run(k):
        return run_pagerank(g, max_iter=k, tol=tol)

    index = g.node_name2idx_map
    order = sorted(index, key=index.get)  # the slot order the iteration sums in
    threshold = len(order) * tol
    ranking = CompactGraph.from_digraph(g).pagerank(max_iter=max_iter, tol=threshold)
    assert ranking.scores == run(max_iter)
    want_iterations, want_change, converged = 0, math.nan, False
    for k in range(1, max_iter + 1):
        change = 0.0
        for n in order:
            change += abs(run(k)[n] - run(k - 1)[n])
        want_iterations, want_change = k, change
        if change < threshold:
            converged = True
            break
    assert (ranking.converged, ranking.iterations) == (converged, want_iterations)
    assert ranking.delta == want_change or math.isnan(ranking.delta) and math.isnan(want_change)


# ---- bad input --------------------------------------------------------------------------------------


def make_bad_files(tmp_path):
    (tmp_path / "bad.graphml").write_text("<graphml><node")
    (tmp_path / "nons.graphml").write_text("<graphml/>")
    (tmp_path / "plain.graphmlz").write_text("not gzip")
    (tmp_path / "broken.graphmlz").write_bytes(gzip.compress(b"<graphml>" + b"<x/>" * 1000)[:-30] + b"\xff" * 30)
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "notes.doc").write_text("x")
    (tmp_path / "empty.csv").write_text("# nothing\n")
    (tmp_path / "undeclared.graphml").write_text(
        '<graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph>'
        '<node id="a"><data key="d9">1</data></node></graph></graphml>'
    )
    with gzip.open(tmp_path / "dup.graphmlz", "wt") as f:
        f.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph><node id="a"/><node id="a"/></graph></graphml>')


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["missing.graphml"], "missing.graphml does not exist"),
        (["notes.txt"], "cannot load notes.txt:1: expected 'source target [weight]'"),
        (["notes.doc"], "unknown kind of file"),
        (["bad.graphml"], "cannot load bad.graphml: not a well-formed XML document"),
        (["nons.graphml"], "no GraphML graph element"),
        (["plain.graphmlz"], "cannot load plain.graphmlz: not a well-formed"),
        (["broken.graphmlz"], "cannot load broken.graphmlz: not a valid gzip file"),
        (["undeclared.graphml"], "undeclared key 'd9'"),
        (["dup.graphmlz"], "node 'a' is declared twice"),
        (["empty.csv"], "empty.csv holds no nodes"),
        (["RING", "--personalize", "nobody=1"], "unknown node in --personalize: 'nobody'"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, ring, args, fragment):
    make_bad_files(tmp_path)
    before = sorted(os.listdir(tmp_path))
    args = [ring if a == "RING" else a for a in args]
    r = run("rank", *args, "--output", "out.graphml", "--scores", "s.csv", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("tarnis: ") and fragment in r.stderr, r.stderr
    assert "Traceback" not in r.stderr
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["--top", "x"], "argument --top: not a whole number"),
        (["--alpha", "nan"], "argument --alpha: not a finite number"),
        (["--alpha", "1.5"], "argument --alpha: must be between 0 and 1"),
        (["--alpha", "-1"], "argument --alpha: must be between 0 and 1"),
        (["--tol", "abc"], "argument --tol: not a number"),
        (["--tol", "-1"], "argument --tol: must not be negative"),
        (["--max-iter", "-1"], "argument --max-iter: must not be negative"),
        (["--max-iter", "2147483648"], "argument --max-iter: at most 2147483647"),
        (["--personalize", "novalue"], "expected NAME=WEIGHT"),
        (["--personalize", "a=inf"], "a=inf: weight not a finite number"),
        (["--personalize", "a=-1"], "weight must not be negative"),
        (["--personalize", "n1=1e308", "n2=1e308"], "--personalize weights must have a finite sum"),
        (["--personalize", "n1=0"], "--personalize weights sum to zero"),
        (["--personalize", "n1=1", "n1=2"], "--personalize names 'n1' twice"),
        (["--default-weight", "-1"], "argument --default-weight: must not be negative"),
        (["--directed", "--undirected"], "not allowed with argument"),
        (["--format", "xml"], "argument --format: invalid choice"),
        (["--output", "out.txt"], "--output must end in .graphml, .graphmlz, .graphml.gz for --format portable"),
        (["--output", "out.graphml.gz", "--format", "prescribed"], "--output must end in .graphml, .graphmlz for"),
        (["--output", "no/such/dir/out.graphml"], "--output directory does not exist"),
        (["--scores", "s.xml"], "--scores must end in .csv, .tsv, .json or .parquet"),
        (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        ([], "the following arguments are required: FILE"),
    ],
)
def test_bad_options_are_one_line_usage_errors(ring, tmp_path, args, fragment):
    r = run("rank", *([ring] if args else []), *args, cwd=tmp_path)
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("tarnis: error: ") and fragment in r.stderr, r.stderr
    assert r.stderr.rstrip().endswith(" --help')")
    assert os.listdir(tmp_path) == ["ring.graphmlz"]


@pytest.mark.parametrize(
    "args",
    [["--show", "kind", "RING"], ["--personalize", "n1=1", "n2=0.5", "RING"], ["--personalize=n1=1", "n2=1", "RING"],
     ["--personalize", "n1=1", "--", "RING"]],
)
def test_options_never_swallow_the_file(ring, args):
    r = run("rank", "--top", "1", *[ring if a == "RING" else a for a in args])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"loaded {ring}: ")


@pytest.mark.parametrize(
    "exc, status, line",
    [
        (MemoryError(), 1, "tarnis: out of memory while trying to load FILE\n"),
        (KeyboardInterrupt(), 130, "tarnis: interrupted\n"),
        (RuntimeError("multi\nline"), 1, "tarnis: cannot load FILE: RuntimeError: multi line\n"),
    ],
)
def test_every_failure_is_one_line(ring, monkeypatch, capsys, exc, status, line):
    def fail(*args, **kwargs):
        raise exc

    monkeypatch.setattr("tarnis.compact.CompactGraph.read", fail)
    assert cli.main(["rank", ring]) == status
    assert capsys.readouterr().err == line.replace("FILE", ring)


def test_progress_lines_on_a_terminal_only(ring, tmp_path):
    out = str(tmp_path / "out.graphml")
    leader, follower = pty.openpty()
    with open(leader, "rb", buffering=0) as terminal:
        proc = subprocess.Popen([sys.executable, "-m", "tarnis", "rank", ring, "--output", out, "--top", "0"],
                                stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        stdout, _ = proc.communicate()
        shown = b""
        try:
            while chunk := terminal.read(4096):
                shown += chunk
        except OSError:  # the terminal closes with the process
            pass
    assert proc.returncode == 0
    text = shown.decode().replace("\r\n", "\n")
    size = os.path.getsize(ring)
    assert f"tarnis: loading {ring} ({size} bytes) ... " in text and f"tarnis: saving {out} ... " in text
    assert all(line.endswith(" s") for line in text.splitlines())
    assert "tarnis:" not in stdout.decode()


# ---- edge lists on a compact graph ------------------------------------------------------------------


@pytest.fixture
def weighted_csv(tmp_path):
    lines = ["source,target,weight"] + [f"n{i},n{(i * 7 + 3) % 40},{1 + i % 4}" for i in range(120)]
    lines += ['"a, quoted",n1,2', "n1,\"a, quoted\",1", "tie1,n0,1", "tie0,n0,1"]
    path = tmp_path / "edges.csv"
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("table", ["s.csv", "s.tsv", "s.json"])
def test_edge_list_ranks_on_compact_graph_as_on_digraph(weighted_csv, tmp_path, table):
    """The compact route (no --output, no --show) prints and writes what the DiGraph route does."""
    from tarnis.io import load, write_scores

    compact, digraph = tmp_path / ("c-" + table), tmp_path / ("d-" + table)
    r = run("rank", str(weighted_csv), "--top", "5", "--scores", str(compact), "--personalize", "n3=1", "n5=2")
    assert r.returncode == 0, r.stderr
    g = load(weighted_csv).graph
    scores = run_pagerank(g, personalization={"n3": 1, "n5": 2}, max_iter=1000, tol=1e-10 / len(g.get_node_list()))
    write_scores(dict(sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))), digraph)
    assert compact.read_bytes() == digraph.read_bytes()
    # Through the DiGraph route (--show), the same lines apart from the table's column.
    d = run("rank", str(weighted_csv), "--top", "5", "--personalize", "n3=1", "n5=2", "--show", "x")
    strip = lambda text: [l.split()[-1] for l in text.splitlines()[3:]]
    assert strip(r.stdout)[:5] == strip(d.stdout)[:5]
    assert r.stdout.splitlines()[1].split(":", 1)[1] == d.stdout.splitlines()[1].split(":", 1)[1]


def test_edge_list_columns_gzip_and_usage(tmp_path):
    path = tmp_path / "e.tsv.gz"
    path.write_bytes(gzip.compress(b"w\tto\tfrom\n2\tb\ta\n1\tc\tb\n1\ta\tc\n"))
    r = run("rank", str(path), "--source", "from", "--target", "to", "--weight", "w", "--top", "1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"loaded {path}: 3 nodes, 3 edges") and "converged in" in r.stdout
    bad = run("rank", str(path), "--source", "from", "--output", str(tmp_path / "o.graphml"))
    assert bad.returncode == 2 and "not with --output" in bad.stderr
    bad = run("rank", str(path), "--source", "nope")
    assert bad.returncode == 1 and "column 'nope': no such column" in bad.stderr


def test_graphml_weight_key_and_id_attr_on_a_compact_graph(ring, tmp_path):
    r = run("rank", ring, "--id-attr", "kind", "--top", "1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1].split()[-1] == "centre"
    bad = run("rank", ring, "--id-attr", "kind", "--show", "kind")
    assert bad.returncode == 2 and "not with --output or --show" in bad.stderr


def test_graph_tool_xml_gz_is_graphml(ring, tmp_path):
    from tarnis.io import read_graphml, write_graphml

    path = tmp_path / "g.xml.gz"
    write_graphml(read_graphml(ring).graph, str(tmp_path / "g.graphml.gz"))
    (tmp_path / "g.graphml.gz").rename(path)
    r = run("rank", str(path), "--top", "1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"loaded {path}: 6 nodes, 10 edges") and r.stdout.rstrip().endswith("hub")


def test_progress_meter_shows_bytes_read_of_the_total_and_the_rate(monkeypatch, weighted_csv):
    import io

    clock = [100.0]
    monkeypatch.setattr(cli.time, "perf_counter", lambda: clock[0])
    stream = io.StringIO()
    show = cli.Progress(stream, True).meter("loading f.csv")
    show(1000, 10_000_000)
    assert stream.getvalue() == ""  # nothing in the first second
    clock[0] = 102.0
    show(4_000_000, 10_000_000)
    assert stream.getvalue().endswith("tarnis: loading f.csv: 4.0 MB of 10.0 MB (2.0 MB/s) ...")
    assert cli.Progress(stream, False).meter("loading f.csv") is None
    monkeypatch.undo()
    # The compact route on a terminal: every step's line ends with its time.
    leader, follower = pty.openpty()
    with open(leader, "rb", buffering=0) as terminal:
        proc = subprocess.Popen([sys.executable, "-m", "tarnis", "rank", str(weighted_csv), "--top", "0"],
                                stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        proc.communicate()
        shown = b""
        try:
            while chunk := terminal.read(4096):
                shown += chunk
        except OSError:
            pass
    text = shown.decode().replace("\r\n", "\n")
    assert proc.returncode == 0 and "tarnis: loading" in text and "tarnis: ordering" in text
    assert all(line.endswith(" s") for line in text.splitlines())


def test_the_command_uses_the_public_api_only():
    import ast

    tree = ast.parse(open(cli.__file__, encoding="utf-8").read())
    private = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("tarnis"):
            private += [f"{node.module}.{a.name}" for a in node.names if a.name.startswith("_")]
            if any(part.startswith("_") for part in node.module.split(".")):
                private.append(node.module)
        elif isinstance(node, ast.Import):
            private += [a.name for a in node.names if a.name.startswith("tarnis") and "._" in a.name]
        elif isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__"):
            if not (isinstance(node.value, ast.Name) and node.value.id in ("self", "parser", "sub")):
                private.append(ast.unparse(node))
    assert private == []
