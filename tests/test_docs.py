"""The documentation keeps up with the package: every public name is described in docs/api.md,
and every example of docs/api.md, docs/guide.md and README.md runs as written (the README's in a
folder that holds the shipped examples/, as a checkout does).

Python blocks with ">>>" prompts run as doctests (their shown output is checked); other Python
blocks are executed. Shell blocks of the guide whose lines are all `tarnis ...` commands run
through `python -m tarnis` and must succeed. The blocks of one page share a working directory, in
page order, so an example can read a file that an earlier one wrote; each block has its own
namespace.
"""
from __future__ import annotations

import doctest
import importlib.util
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

import tarnis.kestrum
import tarnis.pagerank

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
PAGES = ("api.md", "guide.md", "../README.md")

@dataclass
class Block:
    page: str
    lineno: int  # line of the first code line, 1-based
    lang: str
    text: str
    shown: str | None = None  # a command's printed table, the text block that follows it

    @property
    def id(self) -> str:
        return f"{self.page}:{self.lineno}"

    def needs(self) -> list[str]:
        """Optional modules the block imports."""
        return [m for m in ("networkx", "pandas", "pyarrow") if re.search(rf"^\s*(>>> )?(import|from) {m}\b", self.text, re.M)]

    def skip_reason(self) -> str | None:
        for module in self.needs():
            if importlib.util.find_spec(module) is None:
                return f"{module} is not installed"
        return None


FENCE = re.compile(r"^```(\w*)\s*$")


def read_blocks(page: str) -> list[Block]:
    blocks, lang, start, lines = [], None, 0, []
    for n, line in enumerate((DOCS / page).read_text(encoding="utf-8").splitlines(), 1):
        m = FENCE.match(line)
        if lang is None and m:
            lang, start, lines = m.group(1), n + 1, []
        elif lang is not None and line.rstrip() == "```":
            blocks.append(Block(page, start, lang, "\n".join(lines) + "\n"))
            lang = None
        elif lang is not None:
            lines.append(line)
    for block, after in zip(blocks, blocks[1:]):
        if block.lang in ("sh", "console") and after.lang == "text":
            block.shown = after.text
    return blocks


def cli_commands(block: Block) -> list[list[str]] | None:
    """The commands of a shell block made only of `tarnis` commands (comments and line
    continuations allowed), as argument lists for `python -m tarnis`; None for other blocks."""
    text = re.sub(r"\\\n\s*", " ", block.text)
    commands = [line.split("#", 1)[0].strip() for line in text.splitlines()]
    commands = [c for c in commands if c]
    if not commands or not all(c.startswith("tarnis ") for c in commands):
        return None
    return [[sys.executable, "-m", "tarnis", *shlex.split(c)[1:]] for c in commands]


def runnable(block: Block) -> bool:
    return block.lang == "python" or (block.lang in ("sh", "console") and cli_commands(block) is not None)


def run_block(block: Block) -> None:
    if block.lang != "python":
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")])))
        for cmd in cli_commands(block):
            r = subprocess.run(cmd, capture_output=True, text=True, env=env)
            assert r.returncode == 0, f"{block.id}: {' '.join(cmd[2:])} failed:\n{r.stdout}{r.stderr}"
            if block.shown is not None:  # the page shows what the command prints, line for line
                printed = [line.rstrip() for line in r.stdout.splitlines()]
                missing = [line for line in block.shown.splitlines() if line.strip() and line.rstrip() not in printed]
                assert not missing, f"{block.id}: the page shows lines the command does not print: {missing}"
        return
    filename = str(DOCS / block.page)
    if ">>>" in block.text:
        test = doctest.DocTestParser().get_doctest(block.text, {"__name__": "__docs__"}, block.id, filename, block.lineno - 1)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = io.StringIO()
        runner.run(test, out=report.write, clear_globs=True)
        assert runner.failures == 0, report.getvalue()
    else:
        # Padding keeps traceback line numbers those of the page.
        code = compile("\n" * (block.lineno - 1) + block.text, filename, "exec")
        exec(code, {"__name__": "__docs__"})


class Page:
    """One page's working directory and how far its blocks have run in it."""

    def __init__(self, blocks: list[Block], workdir: Path):
        self.blocks, self.workdir, self.done = blocks, workdir, 0

    def run_up_to(self, index: int) -> None:
        # Blocks before this one run first (once), so that files they write are there even when
        # a single example is selected; their own failures are reported by their own tests.
        while self.done < index:
            block = self.blocks[self.done]
            self.done += 1
            if block.skip_reason() is None:
                try:
                    run_block(block)
                except Exception:
                    pass


ALL = [b for page in PAGES for b in read_blocks(page) if runnable(b)]


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    out = {}
    for p in PAGES:
        workdir = tmp_path_factory.mktemp(Path(p).name.replace(".", "_"))
        if p in ("../README.md", "guide.md"):
            shutil.copytree(ROOT / "examples", workdir / "examples")
        out[p] = Page([b for b in ALL if b.page == p], workdir)
    return out


@pytest.mark.parametrize("block", ALL, ids=[b.id for b in ALL])
def test_example_runs(block, pages, monkeypatch):
    reason = block.skip_reason()
    if reason:
        pytest.skip(reason)
    page = pages[block.page]
    monkeypatch.chdir(page.workdir)
    page.run_up_to(page.blocks.index(block))
    page.done = page.blocks.index(block) + 1
    run_block(block)


def test_pages_have_examples():
    # A fence typo would silently drop every example of a page from the run above.
    for page in PAGES:
        assert sum(b.page == page and b.lang == "python" for b in ALL) >= 5, page


# ---- every public name is described ----------------------------------------------------------

def code_spans(page: str) -> set[str]:
    """Words inside inline code and code blocks of a page."""
    text = (DOCS / page).read_text(encoding="utf-8")
    spans = re.findall(r"```\w*\n(.*?)```", text, re.S) + re.findall(r"`([^`\n]+)`", text)
    return {w for s in spans for w in re.findall(r"[A-Za-z_][A-Za-z0-9_]*|--[a-z][a-z-]*", s)}


def class_members(cls: type) -> list[str]:
    own = [n for n in vars(cls) if not n.startswith("__")]
    special = ["__init__", "__getitem__", "__setitem__", "__delitem__", "__contains__", "__reduce__", "__setstate__"]
    return own + [n for n in special if n in vars(cls)]


def native_module_names() -> list[str]:
    k, p = tarnis.kestrum, tarnis.pagerank
    names = list(k.__all__) + list(p.__all__)
    for cls in (k.DiNode, k.DiEdge, k.DiGraph):
        names += class_members(cls)
    # The reconstruction functions are named in every pickle, so they are part of the interface.
    names += [n for n in vars(k) if n.startswith("__kst_unpickle_")]
    return names


def addition_names() -> list[str]:
    import dataclasses

    modules = [importlib.import_module(m) for m in ("tarnis.io", "tarnis.compact", "tarnis.ranking", "tarnis.rankings")]
    if importlib.util.find_spec("networkx") is not None:  # tarnis.nx imports it
        modules.append(importlib.import_module("tarnis.nx"))
    if all(importlib.util.find_spec(m) is not None for m in ("distributed", "pandas", "pyarrow")):
        modules.append(importlib.import_module("tarnis.dask"))
    names = []
    for mod in modules:
        public = getattr(mod, "__all__", None) or [n for n in vars(mod) if not n.startswith("_")]
        for n in public:
            obj = getattr(mod, n)
            if getattr(obj, "__module__", mod.__name__) == mod.__name__:
                names.append(n)
                if dataclasses.is_dataclass(obj):
                    names += [f.name for f in dataclasses.fields(obj)]
                elif isinstance(obj, type) and mod.__name__ != "tarnis.io":
                    names += [n for n in vars(obj) if not n.startswith("_")]
    return names


def cli_options() -> list[str]:
    from tarnis.cli import build_parser

    parser = build_parser()
    options = [s for a in parser._actions for s in a.option_strings]
    for sub in parser._subparsers._group_actions[0].choices.values():
        options += [s for a in sub._actions for s in a.option_strings]
    return sorted({o for o in options if o.startswith("--") and o != "--help"})


@pytest.mark.parametrize(
    "source",
    [
        native_module_names,
        cli_options,
        addition_names,
    ],
)
def test_every_public_name_is_in_the_api_reference(source):
    described = code_spans("api.md")
    missing = [n for n in source() if n not in described]
    assert not missing, f"docs/api.md does not describe: {missing}"
