"""The edge-list reader on several threads: the text cut into pieces at line breaks, each read on
its own and merged in order, gives what one thread gives, bit for bit (names in the same order,
edge counts, merged and defaulted counts, score bits), and the same error for a bad line, at 1, 2,
3 and 7 threads. Pieces are cut a few lines long here, so that small texts are many pieces."""
from __future__ import annotations

import gzip
import io
import random

import numpy as np
import pytest

from tarnis import _compact
from tarnis.compact import CompactGraph

from edge_lists import field
from streams import ShortReads

NAMES = ["a", "b", "c", "node 7", "é", "漢字", "🙂x", "x#y", 'q"r', "10", "1e3", "Z", "long-name-" * 3]
WEIGHTS = ["1", "2.5", "0", "1e-3", "3E2", "1_0", ".5", "7.", "0.1", "12345678901234567890"]


def random_text(rng: random.Random) -> tuple[str, dict, str | None]:
    """A random edge list (every line kind the reader knows), how to read it, and its delimiter."""
    delimiter = rng.choice([",", "\t", None])
    sep = " " if delimiter is None else delimiter
    pool = NAMES + [f"n{k}" for k in range(rng.choice([5, 50, 400]))]
    lines = ["# a comment"] * rng.randint(0, 3) + [""] * rng.randint(0, 2)
    if rng.random() < 0.5:
        lines.append(sep.join(["source", "target", "weight"]))
    for _ in range(rng.randint(50, 1500)):
        u, v = rng.choice(pool), rng.choice(pool)
        fields = [field(u, delimiter, rng), field(v, delimiter, rng)]
        r = rng.random()
        if r < 0.7:
            fields.append(rng.choice(WEIGHTS))
        elif r < 0.8 and delimiter is not None:
            fields.append("")
        line = sep.join(fields)
        if delimiter is not None and rng.random() < 0.03:
            # A quoted field with a line break inside: the reader ends the line there as well.
            line = f'{fields[0]}{sep}"{u}\n{v}"{sep}{fields[1]}{sep}1'
        lines.append(line)
        k = rng.random()
        if k < 0.03:
            lines.append("")
        elif k < 0.06:
            lines.append("  # indented comment")
    trouble = rng.random()
    if trouble < 0.15:
        at = rng.randrange(1, len(lines))
        lines.insert(at, rng.choice(["lonely", f"a{sep}b{sep}-1", f"a{sep}b{sep}x"]))
    elif trouble < 0.25:
        for _ in range(3):  # out-weights summing to infinity, well into the text
            lines.insert(rng.randrange(len(lines) // 2, len(lines)), f"a{sep}b{sep}1e308")
    ending = rng.choice(["\n", "\r\n", "\r", "mixed"])
    if ending == "mixed":
        text = "".join(line + rng.choice(["\n", "\r\n", "\r"]) for line in lines)
    else:
        text = ending.join(lines) + (ending if rng.random() < 0.8 else "")
    if rng.random() < 0.1:
        text = "\ufeff" + text
    opts = {"directed": rng.random() < 0.6, "default_weight": rng.choice([1.0, 0.5, None])}
    return text, opts, delimiter


def _read(source, opts: dict, delimiter: str | None):
    try:
        g = CompactGraph.from_edgelist(source, delimiter=delimiter, **opts)
    except ValueError as exc:
        return "error", str(exc)
    names = list(g.names)
    rng = random.Random(len(names))
    pers = {n: rng.random() + 0.1 for n in names}
    scores = g.pagerank(personalization=pers, tol=1e-12).array if names else np.zeros(0)
    return names, g.num_edges, g.merged_edges, g.defaulted_weights, scores.tobytes()


@pytest.fixture
def piece_bytes():
    old = _compact._piece_bytes(1 << 20)
    yield _compact._piece_bytes
    _compact._piece_bytes(old)


@pytest.mark.parametrize("seed", range(40))
def test_every_thread_count_reads_as_one_thread(tmp_path, monkeypatch, piece_bytes, seed):
    rng = random.Random(seed)
    text, opts, delimiter = random_text(rng)
    data = text.encode()
    how = rng.choice(["file", "gzip", "pipe", "gzip pipe"])
    path = tmp_path / ("g.gz" if how == "gzip" else "g")
    path.write_bytes(gzip.compress(data) if how == "gzip" else data)
    if how == "gzip pipe":
        data = gzip.compress(data)
    if how.startswith("gzip"):
        # Inflated a few hundred bytes at a time, each part read while the next is inflated.
        import tarnis.compact as compact_module

        monkeypatch.setattr(compact_module, "_PIECE", 300)
    piece_bytes(rng.choice([1, 16, 100, 2000]))
    results = {}
    for threads in (1, 2, 3, 7):
        monkeypatch.setenv("TARNIS_THREADS", str(threads))
        source = ShortReads(data, random.Random(threads)) if how.endswith("pipe") else path
        results[threads] = _read(source, opts, delimiter)
    assert results[1][0] == "error" or len(results[1][0]) > 0
    for threads in (2, 3, 7):
        assert results[threads] == results[1], threads


def test_pieces_far_apart_keep_first_appearance_order(monkeypatch, piece_bytes):
    """Names met first in a late piece come after every name of the earlier pieces, in the order
    of that piece; repeats in later pieces keep their first number."""
    piece_bytes(8)
    lines = [f"{chr(0x4E00 + k)} z{k % 3} {k}" for k in range(300)] + ["z2 z0", "z1 \u4e00 5"]
    data = ("\n".join(lines) + "\n").encode()
    for threads in (1, 2, 7):
        monkeypatch.setenv("TARNIS_THREADS", str(threads))
        g = CompactGraph.from_edgelist(io.BytesIO(data))
        expected = []
        for k in range(300):
            expected += [chr(0x4E00 + k)] + ([f"z{k % 3}"] if k < 3 else [])
        assert list(g.names) == expected
        assert g.num_edges == 302 and g.defaulted_weights == 1


@pytest.mark.parametrize("kind,seed", [("ids", 0), ("urls", 1), ("mixed", 2), ("mixed", 3)])
def test_many_names_across_many_pieces(monkeypatch, piece_bytes, kind, seed):
    """Tens of thousands of names, most met again in later pieces, many first met far into the
    text: the index of the whole text's names grows while a batch of pieces is being merged, and
    names that share their first bytes (or differ only past them) stay apart."""
    rng = random.Random(seed)
    count = rng.choice([20_000, 45_000])
    if kind == "ids":
        pool = [str(k) for k in range(count)]
    elif kind == "urls":
        pool = [f"https://example.org/p/{k}" for k in range(count)]
    else:
        pool = [rng.choice([str(k), f"n{k}", f"node-{k:09d}", f"{k}é", f"{k:07d}"]) for k in range(count)]
    pool = list(dict.fromkeys(pool))
    rng.shuffle(pool)
    lines = []
    for j in range(60_000):
        # Later lines reach further into the pool: new names keep coming to the end.
        reach = max(10, min(len(pool), (j + 1) * len(pool) // 40_000))
        lines.append(f"{pool[rng.randrange(reach)]},{pool[rng.randrange(reach)]},{rng.choice(WEIGHTS)}")
    data = ("\n".join(lines) + "\n").encode()
    piece_bytes(rng.choice([300, 4000, 1 << 16]))
    results = {}
    for threads in (1, 2, 3, 7):
        monkeypatch.setenv("TARNIS_THREADS", str(threads))
        results[threads] = _read(io.BytesIO(data), {"directed": seed % 2 == 0}, ",")
    assert len(results[1][0]) > 10_000
    for threads in (2, 3, 7):
        assert results[threads] == results[1], threads


@pytest.mark.parametrize("bad_line", ["early", "last part", None])
def test_gzip_broken_off_after_a_bad_line_tells_the_line(tmp_path, monkeypatch, piece_bytes, bad_line):
    """A gzip stream that breaks off: a bad line before the break is what is told (early on, or in
    the last whole part, read while the break is being inflated), else the broken stream, at
    every thread count."""
    import zlib

    import tarnis.compact as compact_module

    part = 256
    monkeypatch.setattr(compact_module, "_PIECE", part)
    piece_bytes(100)
    text = "".join(f"n{k},n{k * 7 % 50},1\n" for k in range(3000))
    cut = len(gzip.compress(text.encode())) * 2 // 3
    if bad_line:
        # A weight of the same length that is no number (the stream inflates to the same length).
        whole = len(zlib.decompressobj(wbits=31).decompress(gzip.compress(text.encode())[:cut]))
        start = 400 if bad_line == "early" else (whole // part - 1) * part  # a part cut short is not handed on
        start = text.index("\n", start) + 1
        line_no = text.count("\n", 0, start) + 1
        text = text[:start] + text[start:].replace(",1\n", ",x\n", 1)
    path = tmp_path / "g.csv.gz"
    path.write_bytes(gzip.compress(text.encode())[:cut])
    errors = {}
    for threads in (1, 2, 7):
        monkeypatch.setenv("TARNIS_THREADS", str(threads))
        with pytest.raises(ValueError) as caught:
            CompactGraph.from_edgelist(path)
        errors[threads] = str(caught.value)
    assert errors[2] == errors[1] and errors[7] == errors[1]
    assert (f"g.csv.gz:{line_no}: weight" in errors[1] if bad_line else "not a valid gzip file" in errors[1]), errors[1]
