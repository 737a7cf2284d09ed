"""Many personalised rankings in one pass (tarnis.Rankings): every column bit for bit the single
run with the same arguments, at 1, 2 and 3 threads and for several k; the forms personalization
takes; what is refused; the command's seed file."""
import numpy as np
import pytest

import tarnis
from tarnis.compact import CompactGraph

# The rounds take one more thread per 16384 nodes: 3 threads need 3 * 16384.
NODES = 3 * 16384 + 300


@pytest.fixture(scope="module")
def graph():
    """Seeded, skewed in-degrees, dangling nodes (every 9th has no out-edge)."""
    rng = np.random.default_rng(37)
    n = NODES
    src = rng.integers(0, n, 4 * n)
    dst = np.minimum(n - 1, (n ** rng.random(4 * n)).astype(np.int64))
    keep = src % 9 != 0
    g = CompactGraph.from_arrays(src[keep], dst[keep], rng.uniform(0.1, 2.0, int(keep.sum())),
                                 names=[f"n{i}" for i in range(n)])
    assert g.num_nodes == n
    return g


def vectors(g, k, rng):
    """k personalisations that converge at different rounds: spread, a few seeds, all on one
    dangling node, on the hubs; as mappings and as arrays."""
    n = g.num_nodes
    out = []
    for j in range(k):
        kind = j % 4
        if kind == 0:
            out.append(rng.random(n))
        elif kind == 1:
            out.append({f"n{i}": float(w) for i, w in zip(rng.integers(0, n, 3), rng.random(3) + 0.1)})
        elif kind == 2:
            out.append({"n9": 1.0})  # n9 has no out-edge
        else:
            out.append({f"n{n - 1 - i}": 1.0 for i in range(j)})
    return out


def same(ranking, single):
    return (np.ascontiguousarray(ranking.array).tobytes(), ranking.iterations, ranking.delta.hex(),
            ranking.converged) == (single.array.tobytes(), single.iterations, single.delta.hex(), single.converged)


@pytest.mark.parametrize("threads", ["1", "2", "3"])
@pytest.mark.parametrize("k", [1, 2, 3, 17])
def test_every_column_is_its_single_run_bit_for_bit(graph, monkeypatch, threads, k):
    monkeypatch.setenv("TARNIS_THREADS", threads)
    rng = np.random.default_rng(k)
    pers = vectors(graph, k, rng)
    many = graph.pagerank(personalization=pers, tol=1e-12)
    assert isinstance(many, tarnis.Rankings) and len(many) == k
    assert many.array.shape == (graph.num_nodes, k)
    for j, p in enumerate(pers):
        assert same(many[j], graph.pagerank(personalization=p, tol=1e-12)), j
    if k >= 3:
        assert len(set(many.iterations)) > 1  # the runs stopped at different rounds
    # Per-run init_score and dangling_weight, and a cap that stops some runs unconverged.
    init = [rng.random(graph.num_nodes) for _ in range(k)]
    dang = {"n1": 1.0, "n2": 3.0}
    many = graph.pagerank(personalization=pers, init_score=init, dangling_weight=dang, max_iter=40, tol=1e-12)
    for j, p in enumerate(pers):
        single = graph.pagerank(personalization=p, init_score=init[j], dangling_weight=dang, max_iter=40, tol=1e-12)
        assert same(many[j], single), j


def test_the_forms_of_several_vectors_give_the_same_runs():
    g = CompactGraph.from_arrays(["a", "b", "c", "c", "d"], ["b", "c", "a", "d", "a"], [1.0, 2.0, 1.0, 1.0, 0.5])
    sets = {"left": {"a": 1.0, "b": 1.0}, "right": {"d": 2.0}}
    by_dict = tarnis.rank(g, personalization=sets)
    rows = [("left", "a", 1.0), ("left", "b", 1.0), ("right", "d", 2.0)]
    import pandas as pd

    by_frame = tarnis.rank(g, personalization=pd.DataFrame(rows, columns=["set", "node", "weight"]))
    as_arrays = [np.array([1.0, 1.0, 0.0, 0.0]), np.array([0.0, 0.0, 0.0, 2.0])]
    by_list = g.pagerank(personalization=as_arrays)
    by_matrix = g.pagerank(personalization=np.stack(as_arrays, axis=1))
    for r in (by_frame, by_list, by_matrix):
        assert r.array.tobytes() == by_dict.array.tobytes()
    assert by_dict.labels == by_frame.labels == ["left", "right"] and by_list.labels == [0, 1]
    assert by_dict["right"].array.tobytes() == by_dict[1].array.tobytes() == by_dict[-1].array.tobytes()
    assert [r.iterations for r in by_dict] == by_dict.iterations
    assert by_dict.top(2) == [by_dict[0].top(2), by_dict[1].top(2)]
    frame = by_dict.to_pandas()
    assert list(frame.columns) == ["left", "right"] and list(frame.index) == ["a", "b", "c", "d"]
    assert frame["left"].to_numpy().tobytes() == np.ascontiguousarray(by_dict.array[:, 0]).tobytes()
    # A single mapping stays one run.
    assert isinstance(g.pagerank(personalization={"a": 1.0}), tarnis.Ranking)
    # One init vector per run as labels, in another order.
    init = {"right": {"a": 1.0}, "left": {"c": 1.0}}
    labelled = g.pagerank(personalization=sets, init_score=init, max_iter=3)
    assert labelled["left"].array.tobytes() == g.pagerank(personalization=sets["left"], init_score={"c": 1.0},
                                                            max_iter=3).array.tobytes()


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(personalization=[{"a": 1.0}, {}]), ValueError, "personalization[1] is empty"),
    (dict(personalization={"x": {"a": 1.0}, "y": {"a": 0.0}}), ValueError, "personalization['y'] sums to 0"),
    (dict(personalization=[{"a": 1.0}, {"zz": 1.0}]), KeyError, "zz"),
    (dict(personalization=[{"a": 1.0}, {"b": 1.0}], init_score=[{"a": 1.0}]), ValueError, "1 vectors for 2"),
    (dict(personalization={"x": {"a": 1.0}}, dangling_weight={"y": {"a": 1.0}}), ValueError, "labels of"),
    (dict(personalization=[{"a": 1.0}], alpha=2.0), ValueError, "alpha"),
])
def test_bad_vectors_are_refused(kwargs, error, text):
    g = CompactGraph.from_arrays(["a", "b"], ["b", "a"])
    with pytest.raises(error) as info:
        g.pagerank(**kwargs)
    assert text in str(info.value)


def test_what_would_not_fit_is_refused_before_anything_is_made(monkeypatch):
    import tarnis.rankings

    g = CompactGraph.from_arrays(["a", "b"], ["b", "a"])
    monkeypatch.setattr(tarnis.rankings.os, "sysconf", lambda name: 1 if name == "SC_PHYS_PAGES" else 4096)
    with pytest.raises(MemoryError, match=r"100 rankings of 2 nodes need .* rank fewer at a time"):
        g.pagerank(personalization=[{"a": 1.0}] * 100)
    # The native side says the same of a count no array can hold.
    with pytest.raises(MemoryError, match="rankings of 2 nodes need"):
        g._core.rank_many(np.zeros(2), np.zeros(2), np.zeros(2), 2**62, 0.85, 10, 0.0)


def test_seed_file_ranks_one_column_per_set(tmp_path):
    from tarnis import cli

    edges = tmp_path / "e.csv"
    edges.write_text("a,b,1\nb,c,2\nc,a,1\nc,d,1\nd,a,0.5\n")
    seeds = tmp_path / "seeds.csv"
    seeds.write_text("set,node,weight\n# topics\nleft,a,1\nleft,b\n\nright,d,2\n")
    out = tmp_path / "out.csv"
    assert cli.main(["rank", str(edges), "--personalize-file", str(seeds), "--scores", str(out), "--top", "0"]) == 0
    lines = out.read_text().splitlines()
    assert lines[0] == "node,left,right"
    g = CompactGraph.from_edgelist(str(edges))
    left, right = g.pagerank(personalization={"a": 1.0, "b": 1.0}), g.pagerank(personalization={"d": 2.0})
    assert lines[1:] == [f"{n},{left.scores[n]!r},{right.scores[n]!r}" for n in g.names]


@pytest.mark.parametrize("rows, message", [
    ("left,a,1\nleft,b,x\n", "seeds.csv:2: weight 'x' is not a number"),
    ("left,a,1\n\nleft,b,-1\n", "seeds.csv:3: weight '-1' must be finite"),
    ("left,a,1,2\n", "seeds.csv:1: expected 'set,node[,weight]'"),
    ("left\n", "seeds.csv:1: expected"),
    ("left,a,1\nleft,a,2\n", "seeds.csv:2: set 'left' names node 'a' twice"),
    ("left,a,0\n", "seeds.csv:1: the weights of set 'left' sum to 0.0"),
    ("set,node\n", "holds no seed rows"),
    ("left,a,1\nright,zz,1\n", "seeds.csv:2: set 'right' names 'zz', which is no node"),
])
def test_bad_seed_rows_are_refused_by_file_and_line(tmp_path, capsys, rows, message):
    from tarnis import cli

    edges = tmp_path / "e.csv"
    edges.write_text("a,b\nb,a\n")
    seeds = tmp_path / "seeds.csv"
    seeds.write_text(rows)
    status = cli.main(["rank", str(edges), "--personalize-file", str(seeds)])
    assert status in (1, 2)
    assert message in capsys.readouterr().err
