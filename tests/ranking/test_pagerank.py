"""run_pagerank: arguments, normalisation, agreement with networkx, and refusals."""
import collections
import random

import pytest
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python as nx_pagerank

import networkx as nx
import tarnis.pagerank as pr
from tarnis.kestrum import DiEdge, DiGraph, DiNode
from tarnis.pagerank import run_pagerank


def random_pair(seed, n=40, m=160, zero_sum_nodes=0):
    """The same seeded weighted digraph as a DiGraph and a networkx DiGraph."""
    rng = random.Random(seed)
    g, G = DiGraph(), nx.DiGraph()
    for i in range(n):
        g.add_node(DiNode(f"v{i}"))
        G.add_node(f"v{i}")
    for _ in range(m):
        a, b = f"v{rng.randrange(n)}", f"v{rng.randrange(n)}"
        if G.has_edge(a, b):
            continue
        w = rng.uniform(0.05, 3.0)
        g.add_edge(DiEdge(a, b, {"weight": w}))
        G.add_edge(a, b, weight=w)
    for i in range(zero_sum_nodes):  # out-edges that carry nothing
        a, b = f"z{i}", f"v{i}"
        g.add_edge(DiEdge(a, b, {"weight": 0.0}))
        G.add_edge(a, b, weight=0.0)
    return g, G, rng


def some_weights(rng, names, share=0.5):
    return {n: rng.uniform(0.0, 2.0) for n in names if rng.random() < share}


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("which", ["plain", "personalization", "dangling", "init", "all"])
def test_agrees_with_networkx(seed, which):
    g, G, rng = random_pair(seed, zero_sum_nodes=seed % 3)
    names = list(G)
    kw, nxkw = {}, {}
    if which in ("personalization", "all"):
        kw["personalization"] = nxkw["personalization"] = some_weights(rng, names)
    if which in ("dangling", "all"):
        kw["dangling_weight"] = nxkw["dangling"] = some_weights(rng, names)
        if which == "dangling":  # networkx wants a personalization beside it; uniform is ours
            nxkw["personalization"] = {n: 1.0 for n in names}
    if which in ("init", "all"):
        kw["init_score"] = some_weights(rng, names, share=0.9)
        nxkw["nstart"] = {n: kw["init_score"].get(n, 0.0) for n in names}
    alpha = rng.choice([0.5, 0.85, 0.95])
    ours = run_pagerank(g, alpha=alpha, tol=1e-13, max_iter=10000, **kw)
    theirs = nx_pagerank(G, alpha=alpha, tol=1e-13, max_iter=10000, **nxkw)
    assert list(ours) == g.get_node_list()
    assert max(abs(ours[n] - theirs[n]) for n in names) < 1e-9
    assert abs(sum(ours.values()) - 1.0) < 1e-9


def test_scores_survive_removal_and_slot_packing():
    g, _, _ = random_pair(3)
    for name in ("v3", "v17", "v0", "v30"):
        g.remove_node(name)
    before = run_pagerank(g, tol=1e-14, max_iter=10000)
    assert set(before) == set(g.get_node_list())
    g.compact_node_array()
    after = run_pagerank(g, tol=1e-14, max_iter=10000)
    assert max(abs(before[n] - after[n]) for n in before) < 1e-15


def abc():
    g = DiGraph()
    for n in "abc":
        g.add_node(DiNode(n))
    return g


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"init_score": {"a": 2, "b": 6}, "max_iter": 0}, {"a": 0.25, "b": 0.75, "c": 0.0}),
        ({"max_iter": 0}, {n: 1 / 3 for n in "abc"}),
        ({"max_iter": -4}, {n: 1 / 3 for n in "abc"}),
        ({"personalization": {"a": 1, "zz": 1}, "alpha": 0.0, "max_iter": 1}, {"a": 0.5, "b": 0.0, "c": 0.0}),
        # dangling weight follows the normalised personalization when not given
        ({"personalization": {"a": 3, "b": 1}, "alpha": 1.0, "max_iter": 1}, {"a": 0.75, "b": 0.25, "c": 0.0}),
        ({"dangling_weight": {"c": 5}, "alpha": 1.0, "max_iter": 1}, {"a": 0.0, "b": 0.0, "c": 1.0}),
    ],
)
def test_normalisation(kwargs, expected):
    got = run_pagerank(abc(), **kwargs)
    assert list(got) == ["a", "b", "c"]
    assert got == pytest.approx(expected, abs=1e-15)


class Num:
    """A number that divides through Python: value / total is float(value) / float(total)."""

    def __init__(self, v):
        self.v = v

    def __radd__(self, other):
        return other + self.v

    def __truediv__(self, other):
        return float(self.v) / float(other)


NAN, INF = float("nan"), float("inf")


def share(d, name, total):
    """The input vector entry as Python computes it: d.get(name, 0.0) / sum(d.values())."""
    return d.get(name, 0.0) / total


@pytest.mark.parametrize(
    "values",
    [
        {"a": 0.1, "b": 0.7, "zz": 0.2},  # floats; a key that names no node counts in the sum
        {"a": 2, "b": 6},  # ints: int true division
        {"a": 1, "b": 0.3, "c": 2**60 + 1},  # int values over a float total
        {"a": 1e308, "b": 1e308, "c": -1e308},  # overflowing partial sums
        {"a": -0.5, "b": -1.5},  # negative total, used unchanged
        {"a": NAN, "b": 1.0},
        {"a": INF, "b": 1.0},
        {"a": 5e-324, "c": 3.0},  # subnormal
        {"a": Num(3), "b": 1.0},  # a Python number type
    ],
)
@pytest.mark.parametrize("which", ["init_score", "personalization", "dangling_weight"])
def test_inputs_are_python_quotients(values, which):
    # Edgeless nodes, one iteration: the scores are the kernel's formula over the three input
    # vectors, computed here in the same order from Python's own quotients, so they must agree
    # bit for bit (NaN with NaN).
    g = abc()
    names = ["a", "b", "c"]
    total = sum(values.values())
    vec = {n: share(values, n, total) for n in names}
    uniform = {n: 1.0 / 3 for n in names}
    init = vec if which == "init_score" else uniform
    pers = vec if which == "personalization" else uniform
    dang = vec if which == "dangling_weight" else pers
    alpha = 0.85
    if which == "init_score":
        assert [repr(x) for x in run_pagerank(g, init_score=values, max_iter=0).values()] == [repr(init[n]) for n in names]
    dangling = 0.0
    for n in names:
        dangling += init[n]
    want = {}
    for n in names:
        v = 0.0
        v += (alpha * dangling) * dang[n]
        v += (1 - alpha) * pers[n]
        v += alpha * 0.0
        want[n] = v
    got = run_pagerank(g, alpha=alpha, max_iter=1, tol=0.0, **{which: values})
    assert list(got) == names
    assert [repr(got[n]) for n in names] == [repr(want[n]) for n in names]


@pytest.mark.parametrize("seed", range(3))
def test_init_vector_is_python_quotients_on_random_dicts(seed):
    g, _, rng = random_pair(seed, n=300, m=0)
    names = g.get_node_list()
    values = {n: rng.uniform(-1.0, 3.0) * 10 ** rng.randint(-5, 5) for n in names if rng.random() < 0.8}
    values["not a node"] = 0.375
    total = sum(values.values())
    got = run_pagerank(g, init_score=values, max_iter=0)
    assert [repr(x) for x in got.values()] == [repr(share(values, n, total)) for n in names]


@pytest.mark.parametrize("values", [{"a": 1.0, "b": -1.0}, {"a": 0.0}, {"a": -0.0}, {"a": 0, "b": 0.0}])
def test_zero_float_total_raises_like_python(values):
    with pytest.raises(ZeroDivisionError) as info:
        run_pagerank(abc(), personalization=values)
    with pytest.raises(ZeroDivisionError) as python:
        share(values, "a", sum(values.values()))
    assert str(info.value) == str(python.value)


def test_result_is_a_new_dict_in_map_order():
    g = abc()
    g.add_node(DiNode("d"))
    g.remove_node("b")
    g.add_node(DiNode("b"))  # reuses the freed slot but comes last in the map
    g.add_edge(DiEdge("b", "a", {"weight": 1.0}))
    before = dict(g.node_name2idx_map)
    got = run_pagerank(g, tol=0.0, max_iter=5)
    assert list(got) == list(g.node_name2idx_map) == ["a", "c", "d", "b"]
    assert all(type(v) is float for v in got.values())
    assert got is not g.node_name2idx_map and g.node_name2idx_map == before
    got["zz"] = 1.0
    assert "zz" not in g.node_name2idx_map


def test_edgeless_graph_is_uniform_after_one_iteration():
    assert run_pagerank(abc(), max_iter=1) == pytest.approx({n: 1 / 3 for n in "abc"})


def test_max_iter_float_is_truncated():
    g = DiGraph()
    g.add_edge(DiEdge("a", "b", {"weight": 1.0}))
    two = run_pagerank(g, max_iter=2, tol=0.0)
    assert run_pagerank(g, max_iter=2.9, tol=0.0) == two
    assert run_pagerank(g, max_iter=True, tol=0.0) == run_pagerank(g, max_iter=1, tol=0.0)
    assert run_pagerank(g, max_iter=3, tol=0.0) != two


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"init_score": {}}, {"personalization": {}, "dangling_weight": {"x": 0}}],
)
def test_empty_graph(kwargs):
    assert run_pagerank(DiGraph(), **kwargs) == {}


class Ordered(collections.OrderedDict):
    pass


def without_map():
    g = abc()
    g.node_name2idx_map = None
    return g


def growing():
    """A dict whose first value, when summed, adds a key to the dict."""

    class Grows:
        def __radd__(self, other):
            values[len(values)] = 1.0
            return other + 1.0

    values = {"a": Grows(), "b": 1.0}
    return values


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"graph": None}, TypeError, "Argument 'graph' has incorrect type (expected tarnis.kestrum.DiGraph, got NoneType)"),
        ({"graph": 5}, TypeError, "Argument 'graph' has incorrect type (expected tarnis.kestrum.DiGraph, got int)"),
        ({"init_score": [1]}, TypeError, "Argument 'init_score' has incorrect type (expected dict, got list)"),
        ({"dangling_weight": 1.0}, TypeError, "Argument 'dangling_weight' has incorrect type (expected dict, got float)"),
        ({"max_iter": "10"}, TypeError, "Argument 'max_iter' has incorrect type (expected int, got str)"),
        ({"max_iter": 2**31}, OverflowError, "value too large to convert to int"),
        ({"init_score": {}}, ZeroDivisionError, None),
        ({"init_score": {"a": 1, "b": -1}}, ZeroDivisionError, None),
        ({"personalization": {"a": "x"}}, TypeError, None),
        ({"personalization": {"a": 1j}}, TypeError, None),
        # The sums come before the node map is read, and run over the dicts' live values.
        ({"graph": without_map(), "init_score": {"a": "x"}}, TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
        ({"graph": without_map(), "init_score": {"a": 1}}, AttributeError, "'NoneType' object has no attribute 'items'"),
        ({"dangling_weight": growing()}, RuntimeError, "dictionary changed size during iteration"),
        ({"alpha": "high"}, TypeError, None),
        ({"tol": None}, TypeError, None),
    ],
)
def test_argument_errors(kwargs, exc, message):
    kwargs = {"graph": abc(), **kwargs}
    with pytest.raises(exc) as info:
        run_pagerank(**kwargs)
    if message:
        assert str(info.value) == message


def test_dict_subclass_gets_a_note():
    with pytest.raises(TypeError) as info:
        run_pagerank(abc(), init_score=Ordered(a=1))
    assert str(info.value) == "Argument 'init_score' has incorrect type (expected dict, got Ordered)"
    assert len(info.value.__notes__) == 1


def test_argument_checks_come_in_order():
    # max_iter is looked at before graph; overflow only after the dictionaries
    with pytest.raises(TypeError, match="max_iter"):
        run_pagerank(None, max_iter="x")
    with pytest.raises(ZeroDivisionError):
        run_pagerank(abc(), init_score={}, max_iter=2**31)


def test_negative_out_weight_sum_is_an_exception(capfd):
    g = DiGraph()
    g.add_edge(DiEdge("a", "b", {"weight": 2.0}))
    g.add_edge(DiEdge("a", "c", {"weight": -1.0}))
    assert set(run_pagerank(g)) == {"a", "b", "c"}  # a single negative edge is accepted
    g.add_edge(DiEdge("c", "a", {"weight": -1.0}))
    with pytest.raises(RuntimeError, match="Sum of out weights is negative"):
        run_pagerank(g)
    assert "[Err] Sum of out weights is negative for node 2" in capfd.readouterr().out
    assert set(run_pagerank(abc())) == {"a", "b", "c"}  # the interpreter carries on


def test_zero_sum_out_edges_carry_nothing():
    g = DiGraph()
    g.add_edge(DiEdge("a", "b", {"weight": 1.0}))
    g.add_edge(DiEdge("a", "c", {"weight": -1.0}))  # sums to zero: a is dangling
    got = run_pagerank(g, tol=1e-14, max_iter=1000)
    assert all(v == v for v in got.values())  # no NaN
    assert got == pytest.approx({n: 1 / 3 for n in "abc"})


class Index:
    def __init__(self, i):
        self.i = i

    def __index__(self):
        return self.i


MISMATCH = "node_name2idx_map does not match the graph"


@pytest.mark.parametrize(
    "tamper, exc, match",
    [
        (lambda m: m.__setitem__("a", 99), ValueError, MISMATCH),
        (lambda m: m.__setitem__("a", -1), ValueError, MISMATCH),
        (lambda m: m.__setitem__("a", m["b"]), ValueError, MISMATCH),
        (lambda m: m.__setitem__("zz", 2**70), ValueError, MISMATCH),
        (lambda m: m.__setitem__("a", Index(2)), ValueError, MISMATCH),  # c's freed slot
        # A value that is no integer fails as its conversion to a slot index fails.
        (lambda m: m.__setitem__("a", "0"), TypeError, "'str' object cannot be interpreted as an integer"),
        (lambda m: m.__setitem__("b", 1.0), TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_tampered_node_map_is_refused(tamper, exc, match):
    g = abc()
    g.remove_node("c")
    tamper(g.node_name2idx_map)
    with pytest.raises(exc, match=match):
        run_pagerank(g)


def test_node_map_index_converts_through_index():
    g = abc()
    g.node_name2idx_map["a"] = Index(0)
    assert run_pagerank(g) == pytest.approx({n: 1 / 3 for n in "abc"})


class Acts(float):
    """A dictionary value whose division by the total first runs `action`, once."""

    def __new__(cls, value, action):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def __truediv__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return float(self) / other


def ring():
    g = abc()
    g.add_edges_from([DiEdge("a", "b", {"weight": 1.0}), DiEdge("b", "c", {"weight": 3.0}),
                      DiEdge("c", "a", {"weight": 1.0}), DiEdge("a", "c", {"weight": 2.0})])
    return g


def swap(m):
    m["a"], m["b"] = m["b"], m["a"]


PLAIN = {"a": 1.0, "b": 2.0, "c": 3.0}

# The node map is walked as it is while the call runs, the way iterating over its items() walks it.
# Each case: what the division of the value for node `at` does to the graph, and what follows.
@pytest.mark.parametrize(
    "at, action, outcome",
    [
        ("a", lambda g: g.node_name2idx_map.__setitem__("zz", 0), (RuntimeError, "dictionary changed size during iteration")),
        ("c", lambda g: g.node_name2idx_map.__setitem__("zz", 0), (RuntimeError, "dictionary changed size during iteration")),
        ("b", lambda g: g.add_node(DiNode("zz")), (RuntimeError, "dictionary changed size during iteration")),
        ("b", lambda g: g.add_edge(DiEdge("c", "b")), (RuntimeError, "the graph changed while run_pagerank prepared its inputs")),
        # Swapped after a's slot was filled: b's index now names a's slot.
        ("a", lambda g: swap(g.node_name2idx_map), (ValueError, MISMATCH)),
        # Swapped once every slot is filled: the result reads each name's slot from the map as it is.
        ("c", lambda g: swap(g.node_name2idx_map), {"a": "b", "b": "a", "c": "c"}),
    ],
)
def test_node_map_read_live(at, action, outcome):
    plain = run_pagerank(ring(), personalization=PLAIN)
    g = ring()
    given = dict(PLAIN, **{at: Acts(PLAIN[at], lambda: action(g))})
    if isinstance(outcome, dict):
        assert run_pagerank(g, personalization=given) == {n: plain[slot] for n, slot in outcome.items()}
    else:
        with pytest.raises(outcome[0], match=outcome[1]):
            run_pagerank(g, personalization=given)


class Name(str):
    """A name equal to its text, hashing as it does, but no exact str."""


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("unplain", [lambda k, v: (Name(k), v), lambda k, v: (k, Index(v))], ids=["name", "index"])
@pytest.mark.parametrize("given", ["personalization", "none", "init_score", "dangling_weight"])
def test_plain_result_matches_the_walk(seed, where, unplain, given):
    # A map of exact strs and ints gives its result by copying the map, and, with no dict given,
    # its uniform inputs without the walk; one entry that is not plain sends both through the
    # walk over the map. Same names, order and scores.
    g, _, rng = random_pair(seed, n=300, m=1200)
    for name in rng.sample(g.get_node_list(), 30):
        g.remove_node(name)
    g.add_nodes_from([DiNode(f"new{i}") for i in range(10)])  # into freed slots, out of slot order
    kwargs = {} if given == "none" else {given: some_weights(rng, g.get_node_list())}
    plain = run_pagerank(g, **kwargs)
    m = g.node_name2idx_map
    items = list(m.items())
    at = {"first": 0, "middle": len(items) // 2, "last": len(items) - 1}[where]
    m.clear()
    m.update(unplain(k, v) if i == at else (k, v) for i, (k, v) in enumerate(items))
    walked = run_pagerank(g, **kwargs)
    assert list(walked.items()) == list(plain.items())
    assert [type(k) for k in walked] == [type(k) for k in m]


def no_live_node():
    g = DiGraph()
    g.node_name2idx_map["a"] = 0
    return g


# A map that names nodes of a graph with no live node: the uniform share fails as a division by
# zero before the slot is looked at, and a slot is refused only where a value would be stored.
@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({}, ZeroDivisionError, "float division by zero"),
        ({"init_score": {"a": 1.0}}, ZeroDivisionError, "float division by zero"),
        ({"personalization": {"a": 1.0}}, ZeroDivisionError, "float division by zero"),
        ({"init_score": {"a": 1.0}, "personalization": {"a": "x"}}, TypeError, None),
        ({"init_score": {"a": 1.0}, "personalization": {"a": 1.0}}, ValueError, MISMATCH),
    ],
)
def test_uniform_share_without_nodes(kwargs, exc, message):
    with pytest.raises(exc) as info:
        run_pagerank(no_live_node(), **kwargs)
    if message:
        assert message in str(info.value)


class CallsOnHash(str):
    """A name whose hashing runs one queued run_pagerank call (on another graph)."""

    queued = []
    results = []

    def __hash__(self):
        if CallsOnHash.queued:
            CallsOnHash.results.append(run_pagerank(CallsOnHash.queued.pop()))
        return str.__hash__(self)


def test_call_made_while_another_builds_its_result():
    # A name in the node map whose hashing calls run_pagerank on a graph of another size: the
    # inner call runs while the outer one still reads its scores into its result, so each must
    # rank in storage of its own.
    g = DiGraph()
    for leaf in "bcd":
        g.add_edge(DiEdge("a", leaf, {"weight": 1.0}))
    g.add_edge(DiEdge("b", "a", {"weight": 2.0}))
    inner, _, _ = random_pair(3, n=300, m=1200)
    want_inner, want_outer = run_pagerank(inner), run_pagerank(g)
    names = g.node_name2idx_map  # the first name, so the other scores are read after the inner call
    order = list(names.items())
    names.clear()
    names.update((CallsOnHash(k) if k == "a" else k, v) for k, v in order)
    CallsOnHash.queued, CallsOnHash.results = [inner], []
    got = run_pagerank(g)
    assert CallsOnHash.results == [want_inner]
    assert got == want_outer
    assert run_pagerank(inner) == want_inner  # and the next call is as good as ever


def test_uninitialised_graph_is_refused():
    g = DiGraph.__new__(DiGraph)
    with pytest.raises(RuntimeError):
        run_pagerank(g)


def test_graph_and_dicts_unchanged():
    g, _, rng = random_pair(5)
    p = some_weights(rng, g.get_node_list())
    copy = dict(p)
    nodes, edges = g.get_node_list(), g.get_edge_list()
    run_pagerank(g, personalization=p)
    assert p == copy and g.get_node_list() == nodes and g.get_edge_list() == edges


def test_module_surface():
    assert pr.__all__ == ["run_pagerank"]
    f = pr.run_pagerank
    assert f.__defaults__ == (None, None, None, 0.85, 100, 1e-06)
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {
        "graph": "DiGraph",
        "init_score": "None | dict[str, float]",
        "personalization": "None | dict[str, float]",
        "dangling_weight": "None | dict[str, float]",
        "alpha": "float",
        "max_iter": "int",
        "tol": "float",
    }
    import importlib

    assert importlib.reload(pr) is pr


def _change(g, rng, names, kind):
    if kind == "add_edge":
        a, b = rng.choice(names), f"new{rng.randrange(10**6)}"
        g.add_edge(DiEdge(a, b, {"weight": rng.uniform(0.1, 2.0)}))
    elif kind == "update_edge":  # a weight set in place: no list changes, the weights do
        edge = rng.choice(g.get_edge_list())
        g.update_edge(DiEdge(edge[0], edge[1], {"weight": rng.uniform(0.1, 2.0)}))
    elif kind == "remove_edge":
        g.remove_edge(rng.choice(g.get_edge_list()))
    elif kind == "remove_node":
        g.remove_node(rng.choice(g.get_node_list()))
    elif kind == "compact":
        g.compact_node_array()
    elif kind == "clear":
        g.clear()
        g.add_edge(DiEdge("p", "q", {"weight": 1.0}))


@pytest.mark.parametrize("seed", range(6))
def test_a_call_on_an_unchanged_graph_reuses_its_lists_and_every_change_makes_them_anew(seed):
    """The in-edge lists kept from the last call serve the next call only while the graph is as
    it was: after each kind of change, a call (lists kept or made anew) gives the bits of one
    whose lists were made for certain (another graph ranked in between)."""
    g, _, rng = random_pair(seed)
    other, _, _ = random_pair(seed + 100)
    kinds = ["add_edge", "update_edge", "remove_edge", "remove_node", "compact", "clear"]
    for step in range(12):
        pers = some_weights(rng, g.get_node_list())
        first = run_pagerank(g, personalization=pers or None, tol=1e-12)
        again = run_pagerank(g, personalization=pers or None, tol=1e-12)  # lists kept
        run_pagerank(other)
        fresh = run_pagerank(g, personalization=pers or None, tol=1e-12)  # lists made again
        assert list(first.items()) == list(again.items()) == list(fresh.items())
        _change(g, rng, g.get_node_list(), kinds[(step + seed) % len(kinds)])
        after = run_pagerank(g, tol=1e-12)
        run_pagerank(other)
        assert list(after.items()) == list(run_pagerank(g, tol=1e-12).items())
