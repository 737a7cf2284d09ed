"""DiGraph.add_edges_from puts a large batch of new edges into the store in one sorted pass
instead of one insertion at a time. Nothing of that may show: each case below builds the same
graph twice, once as a DiGraph and once as a subclass, whose add_edges_from calls its own
_direct_add_edge for each edge in turn (the reference), and compares the dictionaries (keys in order, the very attribute objects), the exception, and
PageRank scores bit for bit, which depend on the order of every edge list in the store."""
import gc
import random

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode
from tarnis.pagerank import run_pagerank


class Weight:
    """A weight the store reads through __float__, which runs Python code."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def dicts(g):
    """The graph's three dictionaries, which its traversal visits in this order (after the class,
    for a subclass)."""
    refs = gc.get_referents(g)
    at = next(i for i, r in enumerate(refs) if r is g.node_name2idx_map)
    return refs[at : at + 3]


def seen(g):
    """Keys in order with their values; an edge's attribute dict is the very object the DiEdge
    holds (both graphs get the same DiEdge objects), not a copy."""
    return [[(k, id(v) if isinstance(k, tuple) and isinstance(v, dict) else v) for k, v in d.items()] for d in dicts(g)]


def scores(g):
    if not g.node_name2idx_map:
        return {}
    # A few rounds with a personalisation that reaches every node make the sums depend on order.
    names = sorted(g.node_name2idx_map)
    pers = {n: 1.0 + (i % 7) for i, n in enumerate(names)}
    return {k: v.hex() for k, v in run_pagerank(g, personalization=pers, max_iter=4, tol=0.0).items()}


def random_edges(rng, names, count, hubs=3, avoid=()):
    """New pairs (none of `avoid`), a third of them at a few hubs (their store lists get long),
    self-loops included, weights of varied magnitude so that summation order shows in the last
    bits."""
    hub_names = rng.sample(names, hubs)
    pairs = {}
    while len(pairs) < count:
        s = rng.choice(hub_names) if rng.random() < 0.2 else rng.choice(names)
        d = rng.choice(hub_names) if rng.random() < 0.2 else rng.choice(names)
        if rng.random() < 0.01:
            d = s
        if (s, d) not in avoid:
            pairs.setdefault((s, d), None)
    return [DiEdge(s, d, {"weight": rng.choice([1e-9, 1e-3, 1.0, 7.0, 1e9]) * (1 + rng.random())}) for s, d in pairs]


def pairs_of(edges):
    return {(e.src, e.dst) for e in edges}


class OneAtATime(DiGraph):
    pass


def build_twice(prepare, batches):
    """(DiGraph, its exception), (reference, its exception) after prepare(g) and the batches; an
    exception stops a graph's batches."""
    out = []
    for cls in (DiGraph, OneAtATime):
        g = cls()
        prepare(g)
        error = None
        try:
            for es in batches:
                g.add_edges_from(es)
        except Exception as e:  # compared below
            error = e
        out.append((g, error))
    return out


def assert_same(pair):
    (g, e1), (ref, e2) = pair
    assert type(e1) is type(e2) and getattr(e1, "args", None) == getattr(e2, "args", None), (e1, e2)
    assert seen(g) == seen(ref)
    assert scores(g) == scores(ref)


NAMES = [f"v{i}" for i in range(400)]


def nodes_shuffled(seed):
    def prepare(g):
        names = NAMES[:]
        random.Random(seed).shuffle(names)
        g.add_nodes_from([DiNode(n, {"n": n}) for n in names])

    return prepare


EXISTING = random_edges(random.Random(99), NAMES, 600)


def with_edges_and_gaps(seed):
    """Nodes, some edges already (hub lists among them), then free slots, so the batch merges into
    existing lists, short and long, and endpoints land in reused slots."""
    gone = random.Random(seed).sample(NAMES[200:], 30)

    def prepare(g):
        nodes_shuffled(seed)(g)
        g.add_edges_from(EXISTING)
        for name in gone:
            g.remove_node(name)

    return prepare


def two_batches(rng):
    first = random_edges(rng, NAMES[:300], 1200)
    return [first, random_edges(rng, NAMES[100:], 1500, avoid=pairs_of(first))]


def attr_at(edges, i, attr):
    # Set after construction: DiEdge(...) itself refuses weights that are not numbers.
    edges[i].attr = attr
    return edges


def odd_weight_at(edges, i, value):
    return attr_at(edges, i, {"weight": value})


def copied(name):
    """An equal str that is a different object from `name`."""
    return "".join([name[:1], name[1:]])


def distinct_names(edges):
    """The same edges, each naming its nodes by str objects of its own."""
    return [DiEdge(copied(e.src), copied(e.dst), e.attr) for e in edges]


def repeated(edges, i, at):
    """edges with edge i's pair once more, under names of its own, at position `at`."""
    edges.insert(at, DiEdge(copied(edges[i].src), copied(edges[i].dst), {"weight": 1.0}))
    return edges


class SubEdge(DiEdge):
    pass


KEPT = next(e for e in EXISTING if e.src in NAMES[:200] and e.dst in NAMES[:200])


CASES = {
    # endpoints created by the call itself, in first-seen order
    "fresh graph": lambda rng: (lambda g: None, [random_edges(rng, NAMES, 3000)]),
    "nodes first": lambda rng: (nodes_shuffled(1), [random_edges(rng, NAMES, 3000)]),
    "into existing lists": lambda rng: (
        with_edges_and_gaps(2),
        [random_edges(rng, NAMES[:200], 2500, avoid=pairs_of(EXISTING))],
    ),
    "two batches": lambda rng: (nodes_shuffled(3), two_batches(rng)),
    # the rest goes one at a time from the first edge whose weight needs Python code
    "weight via __float__": lambda rng: (nodes_shuffled(4), [odd_weight_at(random_edges(rng, NAMES, 2000), 900, Weight(2.5))]),
    "int and bool weights": lambda rng: (
        nodes_shuffled(5),
        [odd_weight_at(odd_weight_at(random_edges(rng, NAMES, 2000), 10, 3), 1500, True)],
    ),
    # failures part-way keep the edges before them, as one at a time does
    "missing weight": lambda rng: (nodes_shuffled(6), [attr_at(random_edges(rng, NAMES, 2000), 1200, {"w": 1.0})]),
    "no attributes": lambda rng: (nodes_shuffled(6), [attr_at(random_edges(rng, NAMES, 2000), 300, None)]),
    "weight None": lambda rng: (nodes_shuffled(6), [odd_weight_at(random_edges(rng, NAMES, 2000), 1200, None)]),
    "weight of a bad type": lambda rng: (nodes_shuffled(7), [odd_weight_at(random_edges(rng, NAMES, 2000), 700, "heavy")]),
    "huge int weight": lambda rng: (nodes_shuffled(8), [odd_weight_at(random_edges(rng, NAMES, 2000), 1999, 10**400)]),
    # names that are equal strs but not the same objects number alike
    "names as distinct objects": lambda rng: (nodes_shuffled(11), [distinct_names(random_edges(rng, NAMES, 2000))]),
    "names as distinct objects, fresh graph": lambda rng: (lambda g: None, [distinct_names(random_edges(rng, NAMES, 2000))]),
    # refusals: nothing changes, and the first one is raised
    "pair twice in the list": lambda rng: (nodes_shuffled(12), [repeated(random_edges(rng, NAMES, 2000), 1500, 40)]),
    "pair twice, fresh graph": lambda rng: (lambda g: None, [repeated(random_edges(rng, NAMES, 2000), 3, 1999)]),
    "pair already in the graph": lambda rng: (
        with_edges_and_gaps(13),
        [random_edges(rng, NAMES[:200], 1500, avoid=pairs_of(EXISTING)) + [DiEdge(copied(KEPT.src), KEPT.dst, {"weight": 2.0})]],
    ),
    # a list the batch does not number
    "a DiEdge subclass item": lambda rng: (nodes_shuffled(14), [random_edges(rng, NAMES, 1500) + [SubEdge("v1", "new", {"weight": 1.0})]]),
    # batches large enough that a graph without edges gets its dictionaries written one after the
    # other (the edge map first, then the attribute map in one merge): the same entries in order
    "large, nodes first": lambda rng: (nodes_shuffled(15), [random_edges(rng, NAMES, 66000)]),
    "large, fresh graph": lambda rng: (lambda g: None, [random_edges(rng, NAMES, 66000)]),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("seed", range(3))
def test_batch_matches_one_at_a_time(case, seed):
    prepare, batches = CASES[case](random.Random(seed))
    assert_same(build_twice(prepare, batches))


def test_names_sharing_a_slot():
    """node_name2idx_map is public: with two names on one slot, distinct name pairs meet in one
    store list twice, which the batch cannot place, so those edges go one at a time."""
    slots = {}

    def prepare(g):
        nodes_shuffled(9)(g)
        slots[g] = g.node_name2idx_map["v1"]
        g.node_name2idx_map["v1"] = g.node_name2idx_map["v0"]

    rng = random.Random(9)
    edges = random_edges(rng, NAMES, 1500)
    edges += [DiEdge("v0", "v5", {"weight": 0.25}), DiEdge("v1", "v5", {"weight": 0.5})]
    built = build_twice(prepare, [edges])
    for g, _ in built:
        g.node_name2idx_map["v1"] = slots[g]  # PageRank refuses a map that does not match
    assert_same(built)


def test_repeated_pair_changes_nothing():
    g = DiGraph()
    nodes_shuffled(10)(g)
    edges = random_edges(random.Random(10), NAMES, 1000)
    before = seen(g)
    with pytest.raises(KeyError) as info:
        g.add_edges_from(edges + [DiEdge(edges[3].src, edges[3].dst, {"weight": 1.0})])
    assert info.value.args == (f"Edge {edges[3].src}->{edges[3].dst} already exists in the graph.",)
    assert seen(g) == before
