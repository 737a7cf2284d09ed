"""The type stubs against the native modules: every public name of a module is in its stub and
back, and every native function and method reports its signature, with the stub's parameters of
the same names, kinds and defaults (a stub that lacks a parameter passes a type checker and fails at
run time). Types are checked by test_typing; here only the shape of each call."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

PACKAGE = Path(importlib.import_module("tarnis").__file__).parent
MODULES = ["kestrum", "pagerank", "_compact", "_graphio", "_blocks"]


def stub_of(module):
    return ast.parse((PACKAGE / f"{module}.pyi").read_text(encoding="utf-8"))


def shape_of_stub(fn: ast.FunctionDef):
    """(name, kind, has a default) of each parameter the stub gives (a method's `self` too, as the
    class's function reports it)."""
    a = fn.args
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    positional += [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [False] * (len(positional) - len(a.defaults)) + [True] * len(a.defaults)
    shape = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    if a.vararg:
        shape.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, False))
    shape += [(p.arg, inspect.Parameter.KEYWORD_ONLY, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        shape.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, False))
    return shape


def shape_of_native(obj):
    """The same for a native callable, or None where it reports no signature."""
    try:
        sig = inspect.signature(obj)
    except (ValueError, TypeError):
        return None
    return [(p.name, p.kind, p.default is not inspect.Parameter.empty) for p in sig.parameters.values()]


def stubbed_calls(module):
    """(qualified name, native object, stub's def) of every plain function and method in the stub:
    properties, overloads and dunders are left to test_typing."""
    native = importlib.import_module(f"tarnis.{module}")
    for node in stub_of(module).body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, getattr(native, node.name), node
        elif isinstance(node, ast.ClassDef) and hasattr(native, node.name):  # not a stub-only protocol
            cls = getattr(native, node.name)
            for item in node.body:
                if (isinstance(item, ast.FunctionDef) and not item.decorator_list
                        and not (item.name.startswith("__") and item.name.endswith("__"))):
                    yield f"{node.name}.{item.name}", getattr(cls, item.name), item


CALLS = [pytest.param(m, name, obj, fn, id=f"{m}.{name}") for m in MODULES for name, obj, fn in stubbed_calls(m)]


@pytest.mark.parametrize("module, name, obj, fn", CALLS)
def test_stub_parameters_match_the_native_signature(module, name, obj, fn):
    native = shape_of_native(obj)
    assert native is not None, f"tarnis.{module}.{name} reports no signature: its parameters go through the frame's tables"
    stub = shape_of_stub(fn)
    if "." in name:  # a method: `self` is the instance however either side spells it
        stub, native = stub[1:], native[1:]
    assert plain(stub) == plain(native)


def plain(shape):
    """A positional-only parameter's name is nobody's to use (a one-argument native function calls
    it `object`): only its place and default count."""
    return [(None if kind is inspect.Parameter.POSITIONAL_ONLY else n, kind, d) for n, kind, d in shape]


@pytest.mark.parametrize("module", MODULES)
def test_every_public_name_is_stubbed_and_every_stubbed_name_exists(module):
    native = importlib.import_module(f"tarnis.{module}")
    public = {n for n in vars(native) if not n.startswith("_")} - {"__doc__"}
    stubbed = set()
    for node in stub_of(module).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            stubbed.add(node.name)
        elif isinstance(node, ast.Assign):
            stubbed.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            stubbed.add(node.target.id)
    assert {n for n in stubbed if not n.startswith("_")} == public
    assert all(hasattr(native, n) for n in stubbed if not n.startswith("_"))
