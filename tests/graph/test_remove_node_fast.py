"""DiGraph.remove_node finds a node's edge keys from the store's lists instead of sweeping every
edge key. These tests check, on seeded random graphs with hubs, that the dictionaries it leaves
behind (contents, key order, the very attribute objects) and any error it raises are exactly what
the full sweep gives: the sweep is modelled below on a snapshot of the three dictionaries taken
just before each call. node_name2idx_map is public, so graphs are also tested after it was
replaced by a copy or tampered with."""
import gc
import random

import pytest

from tarnis.kestrum import DiEdge, DiGraph, DiNode


def dicts(g):
    """node_name2idx_map, edge_name2idx_map and name2attr_map: the object's traversal visits
    them first, in this order."""
    node_map, edge_map, attr_map = gc.get_referents(g)[:3]
    assert node_map is g.node_name2idx_map
    return node_map, edge_map, attr_map


class Probe:
    """Part of a planted edge key that notes every comparison made with it."""

    def __init__(self):
        self.compared = False

    def __eq__(self, other):
        self.compared = True
        return NotImplemented

    __hash__ = object.__hash__


def names_trusted(g):
    """Whether remove_node skips the sweep: with a foreign key planted in edge_name2idx_map, a
    node without edges is added and removed again; only a sweep compares that key's names with
    the removed one. The dictionaries are left as they were."""
    _, edge_map, _ = dicts(g)
    probe = Probe()
    edge_map[probe, probe] = 0
    try:
        g.add_node(DiNode("probe"))
        g.remove_node("probe")
    finally:
        del edge_map[probe, probe]
    return not probe.compared


def snapshot(g):
    return tuple(dict(d) for d in dicts(g))


def sweep_remove(state, name):
    """The full sweep, step by step, on copies of the dictionaries. The store's part (refusing a
    free or invalid slot) happens before any dictionary changes and is checked separately."""
    node_map, edge_map, attr_map = (dict(d) for d in state)
    if name not in node_map:
        return (node_map, edge_map, attr_map), KeyError(f'Node "{name}" does not exist in the graph.')
    keys = list(edge_map)
    try:
        del attr_map[name]
        del node_map[name]
        for key in keys:
            if key[0] == name or key[1] == name:
                del edge_map[key]
                del attr_map[key]
    except KeyError as e:
        return (node_map, edge_map, attr_map), e
    return (node_map, edge_map, attr_map), None


def as_seen(d):
    """Keys in order with the identity of each value: attribute dicts are shared, not copied."""
    return [(k, id(v)) for k, v in d.items()]


def remove_and_compare(g, name, capfd=None):
    before = snapshot(g)
    expected, expected_error = sweep_remove(before, name)
    try:
        g.remove_node(name)
        error = None
    except (KeyError, RuntimeError) as e:
        error = e
    if isinstance(error, RuntimeError):
        # The store refused the slot the map gave: nothing may have changed.
        assert str(error) == f"Failed to remove node {name} from the C-graph."
        assert [as_seen(d) for d in dicts(g)] == [as_seen(d) for d in before]
        return "refused"
    assert type(error) is type(expected_error) and getattr(error, "args", None) == getattr(
        expected_error, "args", None
    ), (error, expected_error)
    assert [as_seen(d) for d in dicts(g)] == [as_seen(d) for d in expected], f"remove_node({name!r})"
    return "removed"


def random_graph(rng, n=240, hubs=4, edges=2400):
    """Named nodes n0.. with a few hubs that take a large share of the edges (their store lists
    run to hundreds of edges), self-loops included; each pair at most once."""
    g = DiGraph()
    g.add_nodes_from([DiNode(f"n{i}", {"i": i}) for i in range(n)])
    hub_names = [f"n{i}" for i in rng.sample(range(n), hubs)]

    def endpoint():
        return rng.choice(hub_names) if rng.random() < 0.45 else f"n{rng.randrange(n)}"

    pairs = {}
    while len(pairs) < edges:
        s, d = endpoint(), endpoint()
        if rng.random() < 0.01:
            d = s
        pairs.setdefault((s, d), None)
    g.add_edges_from([DiEdge(s, d, {"weight": float(rng.randrange(1, 9))}) for s, d in pairs])
    return g, hub_names


def live_names(g):
    return list(g.node_name2idx_map)


# ---- plain graphs ----------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))
def test_matches_sweep_on_random_graphs_with_hubs(seed):
    rng = random.Random(seed)
    g, hubs = random_graph(rng)
    next_name = 10_000
    for step in range(160):
        op = rng.random()
        if op < 0.45:
            # Hubs first now and then: their lists are indexed in the store.
            name = rng.choice(hubs) if rng.random() < 0.1 else rng.choice(live_names(g))
            if name in g.node_name2idx_map:
                assert remove_and_compare(g, name) == "removed"
        elif op < 0.65:
            # New nodes reuse freed slots; their names must follow.
            new = f"m{next_name}"
            next_name += 1
            others = live_names(g)
            g.add_edges_from([DiEdge(new, rng.choice(others)), DiEdge(rng.choice(others), new)])
        elif op < 0.85:
            s, d = rng.choice(live_names(g)), rng.choice(live_names(g))
            if (s, d) in g:
                g.remove_edge((s, d))
            else:
                g.add_edge(DiEdge(s, d))
        elif op < 0.95:
            g.compact_node_array()
        else:
            missing = f"absent{step}"
            assert remove_and_compare(g, missing) == "removed"  # the KeyError, compared
        assert names_trusted(g)
    # Everything else goes too, hubs last.
    for name in sorted(live_names(g), key=lambda n: n in hubs):
        remove_and_compare(g, name)
    assert dicts(g) == ({}, {}, {})


def test_self_loops_and_both_directions():
    g = DiGraph()
    g.add_edges_from([DiEdge("a", "a"), DiEdge("a", "b"), DiEdge("b", "a"), DiEdge("c", "a"), DiEdge("b", "c")])
    remove_and_compare(g, "a")
    assert g.get_edge_list() == [("b", "c")]
    assert names_trusted(g)


def test_node_without_edges_and_missing_name():
    g = DiGraph()
    g.add_nodes_from([DiNode("x"), DiNode("y")])
    remove_and_compare(g, "x")
    remove_and_compare(g, "x")  # KeyError, with nothing changed
    assert g.get_node_list() == ["y"]


# ---- node_name2idx_map replaced or tampered with ---------------------------------------------


def swap_two(g, rng):
    m = g.node_name2idx_map
    a, b = rng.sample(list(m), 2)
    m[a], m[b] = m[b], m[a]
    return [a, b]


def delete_and_readd(g, rng):
    # The name loses its entry, then comes back as a new node: two slots answer to one name.
    name = rng.choice(list(g.node_name2idx_map))
    del g.node_name2idx_map[name]
    g.add_edge(DiEdge(name, rng.choice(list(g.node_name2idx_map))))
    return [name]


def point_at_other(g, rng):
    m = g.node_name2idx_map
    a, b = rng.sample(list(m), 2)
    m[a] = m[b]
    return [a, b]


def bogus_entry(g, rng):
    m = g.node_name2idx_map
    bogus, target = f"bogus{rng.randrange(10**6)}", rng.choice(list(m))
    m[bogus] = m[target]
    return [bogus, target]


def free_or_invalid_index(g, rng):
    m = g.node_name2idx_map
    name = rng.choice(list(m))
    m[name] = rng.choice([-1, 10**6, len(m) + 50])
    return [name]


def edge_through_tampered_map(g, rng):
    # An edge is added while a name points at another node's slot, then the map is put back.
    m = g.node_name2idx_map
    a, b, c = rng.sample(list(m), 3)
    saved = m[a]
    m[a] = m[b]
    if (a, c) not in g:
        g.add_edge(DiEdge(a, c))
    m[a] = saved
    return [a, b, c]


def edge_removed_through_tampered_map(g, rng):
    # Edges a->c and b->c; with a sent to b's slot, removing (a, c) takes b's store edge and a's
    # key. Then the map is put back.
    m = g.node_name2idx_map
    into = {}
    for s, d in g.get_edge_list():
        if s != d:
            into.setdefault(d, []).append(s)
    c = rng.choice(sorted(d for d, srcs in into.items() if len(srcs) >= 2))
    a, b = rng.sample(into[c], 2)
    saved = m[a]
    m[a] = m[b]
    g.remove_edge((a, c))
    m[a] = saved
    return [b, a, c]


def edited_and_restored(g, rng):
    m = g.node_name2idx_map
    name = rng.choice(list(m))
    saved = m.pop(name)
    m[name] = saved  # same slot again, but now last in the key order
    return [name]


def replaced_by_copy(g, rng):
    g.node_name2idx_map = dict(g.node_name2idx_map)
    return []


def replaced_by_reordered_copy(g, rng):
    items = list(g.node_name2idx_map.items())
    rng.shuffle(items)
    g.node_name2idx_map = dict(items)
    return []


# How each change leaves the recorded names: still trusted (the map says the same thing), or not.
TAMPERING = [
    (replaced_by_copy, True),
    (replaced_by_reordered_copy, True),
    (edited_and_restored, True),
    (swap_two, False),
    (delete_and_readd, False),
    (point_at_other, False),
    (bogus_entry, False),
    (free_or_invalid_index, False),
    (edge_through_tampered_map, False),
    (edge_removed_through_tampered_map, False),
]


@pytest.mark.parametrize("tamper, trusted", TAMPERING, ids=[t.__name__ for t, _ in TAMPERING])
@pytest.mark.parametrize("seed", range(4))
def test_matches_sweep_after_the_map_changed(tamper, trusted, seed, capfd):
    rng = random.Random(1000 + seed)
    g, hubs = random_graph(rng, n=120, edges=900)
    for name in rng.sample(live_names(g), 10):
        remove_and_compare(g, name)
    touched = tamper(g, rng)
    outcomes = set()
    # The names the change touched go first, then others, hubs last.
    names = list(g.node_name2idx_map)
    for name in touched + rng.sample(names, 25) + [h for h in hubs if h in names]:
        if name in g.node_name2idx_map:
            outcomes.add(remove_and_compare(g, name))
            if trusted:
                assert names_trusted(g)
        # Nodes keep being added to the changed map, reusing freed slots.
        if rng.random() < 0.3:
            others = list(g.node_name2idx_map)
            new = f"late{rng.randrange(10**9)}"
            try:
                g.add_edge(DiEdge(new, rng.choice(others)))
            except RuntimeError:
                pass  # the map sent the other end to a slot the store does not have
    if tamper is free_or_invalid_index:
        assert "refused" in outcomes
        out = capfd.readouterr().out
        assert "Invalid index:" in out or "is NULL" in out
    # clear() makes the names trustworthy again.
    g.clear()
    assert names_trusted(g)
    g.add_edges_from([DiEdge("p", "q"), DiEdge("q", "p"), DiEdge("p", "p")])
    remove_and_compare(g, "p")
    assert g.get_edge_list() == [] and g.get_node_list() == ["q"]


def test_tampering_drops_trust_only_when_it_matters():
    g = DiGraph()
    g.add_edges_from([DiEdge("a", "b"), DiEdge("b", "c"), DiEdge("c", "a")])
    g.node_name2idx_map = dict(g.node_name2idx_map)
    assert names_trusted(g)
    m = g.node_name2idx_map
    m["a"], m["b"] = m["b"], m["a"]
    assert names_trusted(g)  # nothing went through the swapped entries yet
    remove_and_compare(g, "a")  # removes b's slot from the store, a's keys from the dicts
    assert not names_trusted(g)


def test_slot_packing_and_reinit_keep_names_in_step():
    g = DiGraph()
    g.add_edges_from([DiEdge(f"v{i}", f"v{(i * 7) % 50}") for i in range(50)] + [DiEdge("hub", f"v{i}") for i in range(50)])
    for i in range(0, 50, 3):
        remove_and_compare(g, f"v{i}")
    g.compact_node_array()
    g.add_edges_from([DiEdge("new", "hub"), DiEdge("v1", "new")])
    for name in ["hub", "v1", "new", "v2"]:
        remove_and_compare(g, name)
    assert names_trusted(g)
    g.__init__()
    assert dicts(g) == ({}, {}, {}) and names_trusted(g)
    g.add_edge(DiEdge("x", "y"))
    remove_and_compare(g, "y")
    assert g.get_edge_list() == []


def test_recorded_names_are_out_of_reach():
    # remove_node relies on its own record of the names; nothing a caller reaches through the
    # collector may hold it, or changing it would change what remove_node does.
    g = DiGraph()
    g.add_edges_from([DiEdge("hidden-a", "hidden-b"), DiEdge("hidden-b", "hidden-c")])
    assert [type(r) for r in gc.get_referents(g)] == [dict, dict, dict]
    names = set(g.node_name2idx_map)
    assert not [o for o in gc.get_objects() if isinstance(o, set) and o is not names and o == names]
    assert names_trusted(g)


def test_names_in_a_reference_cycle_are_collected():
    # A node name that refers back to the graph: only the collector can free the pair.
    freed = []

    class Marker:
        def __del__(self):
            freed.append(True)

    class Named:
        def __init__(self, name):
            self.name = name
            self.attr = {}

    g = DiGraph()
    g.add_nodes_from([Named((g, Marker()))])
    assert not names_trusted(g)  # a name that is not a plain string is not relied on
    del g
    gc.collect()
    assert freed == [True]
