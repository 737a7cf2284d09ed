"""DiNode and DiEdge: construction with the weight rule, subscripts, properties, GC."""
import gc
import weakref

import pytest

from tarnis.kestrum import DiEdge, DiNode


def test_node_attr_is_stored_not_copied():
    a, b = DiNode("a"), DiNode("b")
    assert a.attr == {} and a.attr is not b.attr
    d = {"x": 1}
    n = DiNode("n", d)
    assert n.attr is d
    n["size"] = 3
    assert d["size"] == 3 and n["size"] == 3 and "size" in n and "nope" not in n


@pytest.mark.parametrize(
    "attr, expected",
    [
        (None, {"weight": 0.0}),
        ({}, {"weight": 0.0}),
        ({"weight": 2}, {"weight": 2.0}),
        ({"weight": "1.5"}, {"weight": 1.5}),
        ({"weight": True}, {"weight": 1.0}),
        ({"c": "x", "weight": 3.25}, {"c": "x", "weight": 3.25}),
    ],
)
def test_edge_weight_rule(attr, expected):
    e = DiEdge("a", "b", attr)
    assert e.attr == expected and type(e.attr["weight"]) is float
    if attr is not None:
        assert e.attr is attr  # converted in place
    assert (e.src, e.dst) == ("a", "b")


@pytest.mark.parametrize("weight, exc", [(None, TypeError), ([1], TypeError), ("heavy", ValueError)])
def test_bad_weight_leaves_dict_and_old_attr(weight, exc):
    e = DiEdge("x", "y", {"weight": 1.0})
    old = e.attr
    d = {"weight": weight}
    with pytest.raises(exc):
        e.__init__("a", "b", d)
    assert d == {"weight": weight}
    assert (e.src, e.dst) == ("a", "b") and e.attr is old


def test_reinit_replaces_fields():
    n = DiNode("a", {"x": 1})
    n.__init__("b")
    assert n.name == "b" and n.attr == {}


@pytest.mark.parametrize(
    "obj, key, message",
    [
        (DiNode("a"), "color", 'Attribute "color" not found in node "a".'),
        (DiEdge("a", "b"), 5, 'Attribute "5" not found in edge "a->b".'),
    ],
)
def test_missing_attribute_messages(obj, key, message):
    with pytest.raises(KeyError) as info:
        obj[key]
    assert info.value.args == (message,)


def test_deleted_name_shows_as_none():
    n = DiNode("a")
    del n.name
    assert n.name is None
    with pytest.raises(KeyError) as info:
        n["color"]
    assert info.value.args == ('Attribute "color" not found in node "None".',)


@pytest.mark.parametrize("obj, tname", [(DiNode("a"), "tarnis.kestrum.DiNode"), (DiEdge("a", "b"), "tarnis.kestrum.DiEdge")])
def test_subscript_deletion_refused(obj, tname):
    for key in ("weight", "missing"):
        with pytest.raises(NotImplementedError) as info:
            del obj[key]
        assert str(info.value) == f"Subscript deletion not supported by {tname}"
    assert obj.attr == ({} if isinstance(obj, DiNode) else {"weight": 0.0})


@pytest.mark.parametrize(
    "obj, prop, value, message",
    [
        (DiNode("a"), "name", 5, "Expected str, got int"),
        (DiNode("a"), "attr", [], "Expected dict, got list"),
        (DiEdge("a", "b"), "attr", [], "Expected dict, got list"),
        (DiEdge("a", "b"), "src", b"x", "Expected str, got bytes"),
        (DiEdge("a", "b"), "dst", 1.0, "Expected str, got float"),
    ],
)
def test_property_type_errors_keep_old_value(obj, prop, value, message):
    old = getattr(obj, prop)
    with pytest.raises(TypeError) as info:
        setattr(obj, prop, value)
    assert str(info.value) == message and getattr(obj, prop) is old


def test_attr_none_errors():
    n = DiNode("a")
    n.attr = None
    for op, message in [
        (lambda: "k" in n, "'NoneType' object is not iterable"),
        (lambda: n["k"], "'NoneType' object is not iterable"),
        (lambda: n.__setitem__("k", 1), "'NoneType' object is not subscriptable"),
    ]:
        with pytest.raises(TypeError) as info:
            op()
        assert str(info.value) == message


def test_edge_attr_assignment_is_not_normalised():
    e = DiEdge("a", "b")
    e["weight"] = 3
    assert e.attr["weight"] == 3 and type(e.attr["weight"]) is int
    e.attr = {}
    assert e.attr == {}


def test_bare_instances_hold_none():
    n = DiNode.__new__(DiNode)
    e = DiEdge.__new__(DiEdge)
    assert (n.name, n.attr) == (None, None)
    assert (e.src, e.dst, e.attr) == (None, None, None)


def test_iteration_asks_integer_keys_until_keyerror():
    with pytest.raises(KeyError) as info:
        list(DiNode("a"))
    assert info.value.args == ('Attribute "0" not found in node "a".',)
    with pytest.raises(KeyError) as info:
        list(DiNode("a", {0: "x"}))
    assert info.value.args == ('Attribute "1" not found in node "a".',)
    with pytest.raises(TypeError):
        len(DiNode("a"))


def test_identity_semantics():
    a, b = DiNode("a"), DiNode("a")
    assert a != b and a == a and hash(a) != hash(b)


@pytest.mark.parametrize("obj", [DiNode("a"), DiEdge("a", "b")])
def test_unhashable_key(obj):
    with pytest.raises(TypeError):
        obj[[1]]
    with pytest.raises(TypeError):
        obj[[1]] = 2


@pytest.mark.parametrize("make", [lambda: DiNode("a"), lambda: DiEdge("a", "b")])
def test_reference_cycles_through_attr_are_collected(make):
    class Marker:
        pass

    obj = make()
    obj.attr["self"] = obj
    marker = obj.attr["marker"] = Marker()
    ref = weakref.ref(marker)
    del obj, marker
    gc.collect()
    assert ref() is None


def test_python_subclass_with_extra_attributes_and_gc():
    class Node(DiNode):
        pass

    n = Node("a")
    n.extra = n  # instance dict, cycle
    r = weakref.ref(n)
    del n
    gc.collect()
    assert r() is None


class _Str(str):
    pass


class _Dict(dict):
    pass


class _Float(float):
    pass


class _Int(int):
    pass


class _Logged:
    """A weight whose conversion is Python code: records each call, may refuse."""

    def __init__(self, log, value):
        self.log, self.value = log, value

    def __float__(self):
        self.log.append(("float", self.value))
        if self.value is None:
            raise ArithmeticError("no float")
        return self.value


_WEIGHTS = [
    lambda log: 1.5,
    lambda log: 7,
    lambda log: 10**400,
    lambda log: "2.5",
    lambda log: "nan",
    lambda log: "heavy",
    lambda log: None,
    lambda log: [1],
    lambda log: _Float(3.0),
    lambda log: _Int(4),
    lambda log: _Logged(log, 0.25),
    lambda log: _Logged(log, None),
]


def _edge_call(rng):
    """A recipe for one constructor call; make() builds fresh inputs from it each time."""
    src_sub, dst_sub = rng.random() < 0.1, rng.random() < 0.1
    attr_kind = rng.choice(["none", "missing", "weight", "weight", "weight", "dict_sub", "other"])
    weight = rng.randrange(len(_WEIGHTS))
    style = rng.choice(["pos", "pos", "kw", "mixed", "short", "long", "unknown", "twice"])

    def make():
        log = []
        src = _Str("a") if src_sub else "a"
        dst = _Str("b") if dst_sub else "b"
        attr = {
            "none": None,
            "missing": {"colour": "red"},
            "weight": {"colour": "red", "weight": _WEIGHTS[weight](log)},
            "dict_sub": _Dict(weight=1),
            "other": [("weight", 1)],
        }[attr_kind]
        args, kw = {
            "pos": ((src, dst, attr), {}),
            "kw": ((), {"attr": attr, "dst": dst, "src": src}),
            "mixed": ((src,), {"dst": dst, "attr": attr}),
            "short": ((src,), {}),
            "long": ((src, dst, attr, None), {}),
            "unknown": ((src, dst), {"atr": attr}),
            "twice": ((src, dst, attr), {"src": src}),
        }[style]
        return args, kw, attr, log

    return make


def _node_call(rng):
    """The same for DiNode."""
    name_sub = rng.random() < 0.1
    attr_kind = rng.choice(["none", "dict", "dict", "dict_sub", "other"])
    style = rng.choice(["pos", "pos", "kw", "mixed", "short", "long", "unknown", "twice"])

    def make():
        name = _Str("a") if name_sub else "a"
        attr = {"none": None, "dict": {"colour": "red"}, "dict_sub": _Dict(weight=1), "other": [("weight", 1)]}[attr_kind]
        args, kw = {
            "pos": ((name, attr), {}),
            "kw": ((), {"attr": attr, "name": name}),
            "mixed": ((name,), {"attr": attr}),
            "short": ((), {}),
            "long": ((name, attr, None), {}),
            "unknown": ((name,), {"atr": attr}),
            "twice": ((name, attr), {"name": name}),
        }[style]
        return args, kw, attr, []

    return make


def _outcome(call, make):
    args, kw, attr, log = make()
    try:
        e = call(*args, **kw)
    except Exception as exc:  # the exception is part of what is compared
        result = ("raised", type(exc), str(exc), getattr(exc, "__notes__", None))
    else:
        fields = (e.src, type(e.src), e.dst) if isinstance(e, DiEdge) else (e.name, type(e.name))
        result = ("made", type(e), *fields, e.attr is attr or e.attr)
        attr = e.attr
    seen = [(k, _describe(v), type(v)) for k, v in attr.items()] if isinstance(attr, dict) else attr
    return result, seen, log


def _describe(value):
    # Comparable across fresh inputs: nan by its text, a logged weight by what it converts to.
    return ("logged", value.value) if isinstance(value, _Logged) else repr(value)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("base, recipe", [(DiEdge, _edge_call), (DiNode, _node_call)], ids=["DiEdge", "DiNode"])
def test_constructor_call_matches_generic_type_call(seed, base, recipe):
    import random

    class Sub(base):
        pass

    rng = random.Random(seed)
    for _ in range(300):
        make = recipe(rng)
        for cls in (base, Sub):
            generic = _outcome(lambda *a, **k: type.__call__(cls, *a, **k), make)
            direct = _outcome(cls, make)
            assert direct == generic, (cls, make())
