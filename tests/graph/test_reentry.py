"""Python code that an operation runs may call back into the graph.

Hashing or comparing a name, converting a weight, reading a property of a subclass, calling a
method a subclass overrides, turning a value into text and releasing a value (its __del__) all run
Python code in the middle of an operation. Here such code re-initialises the graph, clears it or
removes the node or edge that the operation works on, at each point in turn where the operation
runs it. Every case must end in a result or a Python exception, never a crash, and leave a graph
whose store and dictionaries agree (graph_consistency)."""
import os
import subprocess
import sys
import textwrap

import pytest

from graph_consistency import Named, assert_consistent
from tarnis.kestrum import DiEdge, DiGraph, DiNode, save_to_file
from tarnis.pagerank import run_pagerank

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")


class Arm:
    """Counts the calls of the hooks of one kind; the `at`-th runs `action`, once."""

    def __init__(self, kind, at, action):
        self.kind, self.at, self.action = kind, at, action
        self.calls = 0
        self.errors = []

    def __call__(self, kind):
        if kind != self.kind:
            return
        self.calls += 1
        if self.calls == self.at:
            self.action()


ARM = None


def hook(kind):
    if ARM is not None:
        ARM(kind)


class Key(str):
    """A name equal to its text that hashes as another name: a lookup of that name compares with
    it (eq), and putting it in a dictionary or set hashes it (hash)."""

    def __new__(cls, text, hash_as):
        self = super().__new__(cls, text)
        self.hash_as = hash_as
        return self

    def __hash__(self):
        hook("hash")
        return hash(self.hash_as)

    def __eq__(self, other):
        hook("eq")
        return str.__eq__(self, other)


class Weight:
    """An edge weight that converts through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        hook("float")
        return self.value


class Share(float):
    """A number of run_pagerank's dictionaries, summed and divided through Python methods."""

    def __radd__(self, other):
        hook("number")
        return float(self) + other

    def __truediv__(self, other):
        hook("number")
        return float(self) / other


class Value:
    """An attribute value with a __del__ and a text form of its own."""

    def __del__(self):
        if ARM is not None:
            try:
                hook("del")
            except Exception as e:  # raised inside __del__, it could only be printed
                ARM.errors.append(e)

    def __str__(self):
        hook("str")
        return "value"


class PNode(DiNode):
    @property
    def name(self):
        hook("property")
        return DiNode.name.__get__(self)

    @property
    def attr(self):
        hook("property")
        return DiNode.attr.__get__(self)


class PEdge(DiEdge):
    @property
    def src(self):
        hook("property")
        return DiEdge.src.__get__(self)

    @property
    def dst(self):
        hook("property")
        return DiEdge.dst.__get__(self)


class OwnGraph(DiGraph):
    """Overrides the two methods that add_edge and add_edges_from call on the instance."""

    def add_nodes_from(self, nodes):
        hook("override")
        return super().add_nodes_from(nodes)

    def _direct_add_edge(self, edge):
        hook("override")
        return super()._direct_add_edge(edge)


def edge(src, dst, weight, cls=DiEdge):
    e = cls(src, dst)
    e["weight"] = weight  # stored as given, converted when the graph adds it
    return e


def build(cls=DiGraph):
    """Names "ka" and "kx" that hash as "a" and "x", added first, so that every lookup of "a" or
    "x" compares with them; a free slot; values with a __del__ on node a and every edge."""
    g = cls()
    g.add_nodes_from([Named(Key("ka", "a")), Named(Key("kx", "x"))])
    g.add_nodes_from([DiNode("a", {"v": Value()}), DiNode("b"), DiNode("gap"), DiNode("c", {"n": 3})])
    g.remove_node("gap")
    for s, d, w in [("a", "b", 2.0), ("b", "c", 3.0), ("c", "a", 5.0), ("a", "a", 7.0), ("b", "a", 1.5)]:
        g.add_edge(DiEdge(s, d, {"weight": w, "v": Value()}))
    return g


def chain(g, n=300):
    """A batch large enough to go into the store at once, with two edges from a."""
    return [DiEdge("a", "n0"), DiEdge("a", "n1")] + [DiEdge(f"n{i}", f"n{i + 1}", {"weight": 1.0}) for i in range(n)]


# (operation, what it works on, the hook kinds it runs)
OPERATIONS = {
    "add_node": (lambda g: g.add_node(DiNode("x")), "x", ["eq"]),
    "add_nodes_from": (lambda g: g.add_nodes_from([PNode("x"), DiNode("y")]), "x", ["eq", "property"]),
    "update_node": (lambda g: g.update_node(DiNode("a", {"new": 1})), "a", ["eq", "del"]),
    "remove_node": (lambda g: g.remove_node("a"), "a", ["eq", "del"]),
    "del graph[name]": (lambda g: g.__delitem__("a"), "a", ["eq", "del"]),
    "get_node": (lambda g: g["a"], "a", ["eq"]),
    "name in graph": (lambda g: "a" in g, "a", ["eq"]),
    "pair in graph": (lambda g: (Key("ka", "a"), "b") in g, ("a", "b"), ["hash"]),
    "_direct_add_edge": (lambda g: g._direct_add_edge(edge("a", "c", Weight(4.0))), "a", ["eq", "float"]),
    "add_edge": (lambda g: g.add_edge(edge("a", "x", Weight(4.0))), "a", ["eq", "float", "override"]),
    "add_edges_from": (
        lambda g: g.add_edges_from([edge("a", "x", Weight(4.0)), edge("x", "b", 1.0, PEdge), DiEdge("c", "b")]),
        "a",
        ["eq", "float", "property", "override"],
    ),
    "add_edges_from, one batch": (lambda g: g.add_edges_from(chain(g)), "a", ["eq"]),
    "update_edge": (lambda g: g.update_edge(edge("a", "b", Weight(4.0))), ("a", "b"), ["eq", "float", "del"]),
    "remove_edge": (lambda g: g.remove_edge(("a", "b")), ("a", "b"), ["eq", "del"]),
    "remove_edge, hashed name": (lambda g: g.remove_edge((Key("ka", "a"), "b")), ("a", "b"), ["hash"]),
    "get_edge": (lambda g: g.get_edge((Key("ka", "a"), "b")), ("a", "b"), ["hash"]),
    "compact_node_array": (lambda g: g.compact_node_array(), "a", ["eq", "hash"]),
    "clear": (lambda g: g.clear(), "a", ["del"]),
    "__init__": (lambda g: g.__init__(), "a", ["del"]),
    "run_pagerank": (
        lambda g: run_pagerank(g, personalization={Key("ka", "a"): Share(1.0), "a": Share(2.0), "c": Share(1.0)}),
        "a",
        ["hash", "number"],
    ),
    "save_to_file": (lambda g: save_to_file(g, os.path.join(TEMP, "g.graphml")), "a", ["str"]),
}

ACTIONS = {
    "reinit": lambda g, touched: g.__init__(),
    "clear": lambda g, touched: g.clear(),
    "remove": lambda g, touched: g.remove_edge(touched) if isinstance(touched, tuple) else g.remove_node(touched),
}

CASES = [(op, kind) for op, (_, _, kinds) in OPERATIONS.items() for kind in kinds]
TEMP = None


@pytest.fixture(autouse=True)
def temp_dir(tmp_path):
    global TEMP
    TEMP = str(tmp_path)


def run_case(op, kind, action, at):
    """Runs the operation on a fresh graph with the hook armed at its `at`-th call (0: never);
    returns the number of calls the hook got."""
    global ARM
    fn, touched, _ = OPERATIONS[op]
    g = build(OwnGraph if kind == "override" else DiGraph)
    arm = Arm(kind, at, lambda: ACTIONS[action](g, touched))
    ARM = arm
    try:
        fn(g)
    except Exception:
        pass  # an exception is a fine end; the graph is what is checked
    finally:
        ARM = None
    assert_consistent(g)
    return arm.calls


@pytest.mark.parametrize("action", list(ACTIONS))
@pytest.mark.parametrize("op, kind", CASES, ids=[f"{op}-{kind}" for op, kind in CASES])
def test_python_code_changing_the_graph_midway(op, kind, action):
    points = run_case(op, kind, action, 0)
    assert points >= 1, f"{op} never ran a {kind} hook"
    for at in range(1, points + 1):
        run_case(op, kind, action, at)


def test_changes_refused_while_an_operation_changes_the_graph():
    # A name compared in the middle of remove_node's changes may read the graph, not change it.
    seen = []

    def action():
        seen.append(("x" in g, len(g.get_node_list())))
        g.add_node(DiNode("late"))

    g = build()
    global ARM
    # How often one lookup of "a" compares with "ka" depends on the hash seed (a probe can meet
    # the same entry again). remove_node looks "a" up twice before it changes anything; the next
    # comparison is made while it changes the graph.
    ARM = Arm("eq", 0, None)
    assert "a" in g
    ARM = Arm("eq", 2 * ARM.calls + 1, action)
    try:
        with pytest.raises(RuntimeError, match="^The graph cannot be changed while another operation is changing it.$"):
            g.remove_node("a")
    finally:
        ARM = None
    assert seen
    assert "a" not in g and "late" not in g
    assert_consistent(g)


NODES = ["a", "b", "c", "ka", "kx"]
EDGES = [("a", "a"), ("a", "b"), ("b", "a"), ("b", "c"), ("c", "a")]


@pytest.mark.parametrize(
    "op, nodes, edges",
    [
        (lambda g: g.remove_node("a"), ["b", "c", "ka", "kx"], [("b", "c")]),
        (lambda g: g.remove_edge(("a", "b")), NODES, [e for e in EDGES if e != ("a", "b")]),
        (lambda g: g.update_node(DiNode("a")), NODES, EDGES),
        (lambda g: g.update_edge(DiEdge("a", "b")), NODES, EDGES),
        (lambda g: g.clear(), [], []),
        (lambda g: g.__init__(), [], []),
    ],
    ids=["remove_node", "remove_edge", "update_node", "update_edge", "clear", "__init__"],
)
def test_values_dropped_are_released_once_the_graph_is_whole(op, nodes, edges):
    # The first __del__ of a value the operation lets go of sees the graph as the operation left
    # it, and may change it.
    g = build()
    seen = []

    def action():
        seen.append((sorted(g.get_node_list()), sorted(g.get_edge_list())))
        g.add_edge(DiEdge("p", "q", {"weight": 1.0}))

    global ARM
    ARM = Arm("del", 1, action)
    try:
        op(g)
    finally:
        ARM = None
    assert seen == [(nodes, edges)]
    assert ("p", "q") in g
    assert_consistent(g)


def test_update_edge_weight_lands_only_in_its_own_edge():
    # __float__ removes the edge being updated and adds another, whose store record may take the
    # freed memory: the update must fail without writing into it.
    g = DiGraph()
    g.add_edge(DiEdge("a", "b", {"weight": 1.0}))

    class Swap:
        def __float__(self):
            g.remove_edge(("a", "b"))
            g.add_edge(DiEdge("c", "d", {"weight": 1.0}))
            return 1000.0

    with pytest.raises(RuntimeError, match="^The graph was changed during the operation.$"):
        g.update_edge(edge("a", "b", Swap()))
    assert g.get_edge_list() == [("c", "d")]
    assert_consistent(g)


class ChangesOnRead:
    """A node (`name`) or edge (`src`) whose property runs `action` on the graph when first read."""

    def __init__(self, action, name=None, src=None, dst=None):
        self.action, self._name, self._src, self.dst, self.attr = action, name, src, dst, {}

    def _fire(self, value):
        action, self.action = self.action, None
        if action:
            action()
        return value

    name = property(lambda self: self._fire(self._name))
    src = property(lambda self: self._fire(self._src))


class PropEdge(DiEdge):
    """A DiEdge whose `src` property runs `action` when first read."""

    def __init__(self, src, dst, action):
        super().__init__(src, dst)
        self.action = action

    @property
    def src(self):
        action, self.action = self.action, None
        if action:
            action()
        return DiEdge.src.__get__(self)


def changed_midway(g):
    add_node = lambda name: (lambda: g.add_node(DiNode(name)))
    add_edge = lambda s, d: (lambda: g.add_edge(DiEdge(s, d)))
    return {
        # Values read before the change stand: the other node is simply there too.
        "add_nodes_from, name adds another node": (
            lambda: g.add_nodes_from([ChangesOnRead(add_node("z"), name="x"), DiNode("y")]),
            None, ["a", "z", "x", "y"], []),
        "add_edges_from, src adds another node": (
            lambda: g.add_edges_from([PropEdge("a", "b", add_node("z")), DiEdge("b", "c")]),
            None, ["a", "z", "b", "c"], [("a", "b"), ("b", "c")]),
        "add_edges_from, plain item's src adds another node": (
            lambda: g.add_edges_from([ChangesOnRead(add_node("z"), src="a", dst="b")]),
            TypeError, ["a", "z", "b"], []),
        # A check made stale by the change is refused before anything else changes.
        "add_nodes_from, name adds a name already checked": (
            lambda: g.add_nodes_from([DiNode("x"), ChangesOnRead(add_node("x"), name="y")]),
            KeyError, ["a", "x"], []),
        "add_edges_from, src adds a pair already checked": (
            lambda: g.add_edges_from([DiEdge("p", "q"), PropEdge("r", "s", add_edge("p", "q"))]),
            KeyError, ["a", "p", "q"], [("p", "q")]),
        # A name collected as new that became a node fails as add_nodes_from fails for it.
        "add_edges_from, src adds a name collected as new": (
            lambda: g.add_edges_from([DiEdge("p", "q"), PropEdge("r", "s", add_node("p"))]),
            KeyError, ["a", "p"], []),
    }


@pytest.mark.parametrize("case", list(changed_midway(None)))
def test_values_read_before_a_change_stand(case):
    g = DiGraph()
    g.add_node(DiNode("a"))
    op, exc, nodes, edges = changed_midway(g)[case]
    if exc is None:
        op()
    else:
        with pytest.raises(exc):
            op()
    assert (sorted(g.get_node_list()), g.get_edge_list()) == (sorted(nodes), edges)
    assert_consistent(g)


# ---- the reported cases, each in a process of its own under the debug allocator -------------

REPORTED = {
    "update_edge, __float__ swaps the edge": """
        g = DiGraph()
        g.add_edge(DiEdge("a", "b", {"weight": 1.0}))
        class W:
            def __float__(self):
                g.remove_edge(("a", "b"))
                g.add_edge(DiEdge("c", "d", {"weight": 1.0}))
                return 1000.0
        e = DiEdge("a", "b"); e.attr = {"weight": W()}
        outcome(lambda: g.update_edge(e), g)
    """,
    "clear, __del__ re-initialises": """
        g = DiGraph()
        class D:
            def __del__(self): g.__init__()
        g.add_node(DiNode("a", {"x": D()})); g.add_edge(DiEdge("a", "b"))
        outcome(g.clear, g)
    """,
    "remove_node, __del__ re-initialises": """
        g = DiGraph()
        class D:
            def __del__(self): g.__init__()
        g.add_node(DiNode("a", {"x": D()})); g.add_edge(DiEdge("a", "b")); g.add_edge(DiEdge("b", "a"))
        outcome(lambda: g.remove_node("a"), g)
    """,
    "name in graph, __eq__ replaces the map": """
        g = DiGraph()
        class K(str):
            def __hash__(self): return hash(str(self))
            def __eq__(self, other):
                g.node_name2idx_map = {}
                return str(self) == other
        for i in range(20): g.add_node(DiNode(f"n{i}"))
        outcome(lambda: K("n3") in g, None)
    """,
    "node[key], __eq__ replaces attr": """
        n = DiNode("a", {"x": 1})
        class K:
            def __hash__(self): return hash("x")
            def __eq__(self, other):
                n.attr = {}
                return True
        outcome(lambda: (n[K()], K() in n, n.__setitem__(K(), 2)), None)
    """,
    "add_edges_from, property re-initialises": """
        g = DiGraph()
        class E(DiEdge):
            @property
            def src(self):
                g.__init__()
                return "a"
        outcome(lambda: g.add_edges_from([DiEdge("x", "y"), E("a", "b")]), g)
    """,
    "add_nodes_from, __hash__ re-initialises": """
        g = DiGraph()
        class K:
            def __hash__(self):
                g.__init__()
                return 1
        outcome(lambda: g.add_nodes_from([Named("a"), Named(K())]), g)
    """,
    "remove_edge, __hash__ re-initialises": """
        g = DiGraph()
        g.add_edge(DiEdge("a", "b"))
        class K:
            def __hash__(self):
                g.__init__()
                return hash("a")
            def __eq__(self, other): return other == "a"
        outcome(lambda: g.remove_edge((K(), "b")), g)
    """,
    # A hook the operation itself calls looks for the operation's working copies among the
    # referrers of what it was given, and empties every list, set and dict it finds there.
    "add_edges_from, src property empties what refers to the edges": """
        import gc
        g = DiGraph()
        class E(DiEdge):
            @property
            def src(self):
                for r in gc.get_referrers(*edges):
                    if type(r) in (list, set, dict) and r is not edges and r is not globals():
                        r.clear()
                return DiEdge.src.__get__(self)
        edges = [DiEdge("x", "y")] + [E(f"a{i}", "b") for i in range(5)]
        def add():
            g.add_edges_from(edges)
            assert len(g.get_edge_list()) == 6
        outcome(add, g)
    """,
    "add_nodes_from, name property empties what refers to the nodes and names": """
        import gc
        g = DiGraph()
        class N:
            def __init__(self, name):
                self._name, self.attr = name, {}
            @property
            def name(self):
                for r in gc.get_referrers(*nodes, *(n._name for n in nodes)):
                    if type(r) in (list, set, dict) and r is not nodes and r is not globals() and r is not N.__dict__:
                        r.clear()
                return self._name
        nodes = [N(f"n{i}") for i in range(6)]
        def add():
            g.add_nodes_from(nodes)
            assert g.get_node_list() == [f"n{i}" for i in range(6)]
        outcome(add, g)
    """,
    "run_pagerank, a key's __eq__ empties what refers to the names": """
        import gc
        from graph_consistency import dicts
        from tarnis.pagerank import run_pagerank
        g = DiGraph()
        armed = False
        def renamed(m):  # the same names, as objects only the map holds
            items = [(k.encode().decode() if type(k) is str else k, v) for k, v in m.items()]
            m.clear()
            m.update(items)
        class K(str):
            def __hash__(self):
                return hash("a")
            def __eq__(self, other):
                global armed
                if armed:
                    armed = False
                    m = g.node_name2idx_map
                    own = dicts(g) + (pers, globals())
                    for r in gc.get_referrers(*m):
                        if type(r) in (list, set, dict) and not any(r is d for d in own):
                            r.clear()
                    renamed(m)
                return str.__eq__(self, other)
        g.add_nodes_from([DiNode(f"n{i}") for i in range(5)] + [Named(K("ka")), DiNode("a")])
        renamed(g.node_name2idx_map)
        pers = {K("ka"): 1.0, "a": 3.0}
        armed = True
        outcome(lambda: print(run_pagerank(g, personalization=pers, max_iter=0)), g)
    """,
    "compact_node_array, a name's __hash__ empties what refers to the map's pairs": """
        import gc
        from graph_consistency import dicts
        g = DiGraph()
        armed = False
        class K(str):
            def __hash__(self):
                global armed
                if armed:
                    armed = False
                    own = dicts(g) + (globals(),)
                    for pair in gc.get_referrers(*own[0]):
                        if type(pair) is tuple:
                            for r in gc.get_referrers(pair):
                                if type(r) in (list, set, dict) and not any(r is d for d in own):
                                    r.clear()
                return str.__hash__(self)
            __eq__ = str.__eq__
        g.add_nodes_from([DiNode("gap"), Named(K("k"))] + [DiNode(f"n{i}") for i in range(6)])
        g.remove_node("gap")
        armed = True
        outcome(g.compact_node_array, g)
    """,
    "empty node id and edge source": """
        path = os.path.join(sys.argv[1], "empty.graphml")
        with open(path, "w") as f:
            f.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns"><graph>'
                    '<node id=""/><edge source="" target="b"/><edge source="b" target=""/></graph></graphml>')
        g = load_from_file(path)
        assert g.get_node_list() == ["", "b"] and g.get_edge_list() == [("", "b"), ("b", "")]
        outcome(lambda: None, g)
    """,
    "compact_node_array out of memory": """
        import _testcapi
        def run():
            # In a function: storing a new module-level name may itself need memory.
            for start in range(0, 200):
                g = DiGraph()
                g.add_edges_from([DiEdge(f"n{i}", f"n{(i * 7) % 20}", {"weight": 1.0 + i}) for i in range(20)])
                for i in range(0, 20, 3): g.remove_node(f"n{i}")
                compact = g.compact_node_array
                _testcapi.set_nomemory(start, 0)
                try:
                    compact()
                    done = True
                except MemoryError:
                    done = False
                finally:
                    _testcapi.remove_mem_hooks()
                assert_consistent(g)
                if done:
                    return start
        assert run() > 1
        outcome(lambda: None, None)
    """,
}


@pytest.mark.parametrize("case", list(REPORTED))
def test_reported_case(case, tmp_path):
    code = textwrap.dedent(
        """
        import os, sys
        sys.path.insert(0, {tests!r})
        from graph_consistency import Named, assert_consistent
        from tarnis.kestrum import DiEdge, DiGraph, DiNode, load_from_file

        def outcome(fn, g):
            try:
                fn()
                print("result")
            except Exception as e:
                print(type(e).__name__, e)
            if g is not None:
                assert_consistent(g)
            print("consistent")
        """
    ).format(tests=TESTS) + textwrap.dedent(REPORTED[case])
    env = dict(os.environ, PYTHONMALLOC="malloc_debug")
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, env=env)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    assert r.stdout.endswith("consistent\n"), r.stdout
