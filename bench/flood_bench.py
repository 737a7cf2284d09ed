"""Hash flooding: names built to collide in the native name tables against ordinary names.

    python bench/flood_bench.py [--names 100000] [--seed 8] [--dir build/bench] [--only TASK ...]

The native name tables (the compact graph's, and the GraphML scanners' table of ids) once hashed
names without a key, through steps that can be run backwards: anyone could write a file of names
that all land on one slot, and each new name then walked past every earlier one. The "crafted"
names here are such names, built against those unkeyed functions (kept below as
`unkeyed_name_hash` and `unkeyed_id_hash`, for this only); the tables now hash with a key drawn
at random in each process, so crafted names should cost what ordinary ones cost.

Rows: CompactGraph.from_edgelist on an edge list of the names (a chain through all of them), and
CompactGraph.from_graphml, tarnis.io.read_graphml and kestrum.load_from_file on a GraphML document
whose node ids are the names. Each timing is the best of three in this process.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

M64 = (1 << 64) - 1

# ---- the unkeyed hashes the tables used, and names that collide under them ------------------------


def _unxorshift(y: int, s: int) -> int:
    x = y
    for _ in range(64 // s + 1):
        x = y ^ (x >> s)
    return x & M64


def unkeyed_name_hash(b: bytes) -> int:
    """The compact graph's name table hash before it took a key."""
    k = 0x9E3779B97F4A7C15
    h = (0x243F6A8885A308D3 ^ (len(b) * k)) & M64
    p = 0
    while len(b) - p >= 8:
        h = ((h ^ int.from_bytes(b[p:p + 8], "little")) * k) & M64
        h ^= h >> 29
        p += 8
    h = ((h ^ int.from_bytes(b[p:], "little")) * k) & M64
    h ^= h >> 32
    h = (h * 0xD6E8FEB86659FD93) & M64
    return h ^ (h >> 32)


def unkeyed_id_hash(b: bytes) -> int:
    """The GraphML scanners' id table hash before it took a key."""
    h = 0x9E3779B97F4A7C15 ^ len(b)
    p = 0
    while len(b) - p >= 8:
        h = ((h ^ int.from_bytes(b[p:p + 8], "little")) * 0xFF51AFD7ED558CCD) & M64
        h ^= h >> 32
        p += 8
    h = ((h ^ int.from_bytes(b[p:], "little")) * 0xC4CEB9FE1A85EC53) & M64
    return h ^ (h >> 29)


def crafted(count: int, seed: int, kind: str) -> list[str]:
    """`count` distinct 16-byte names with one and the same unkeyed hash: a free first word, and a
    second word that brings the hash's state back to one value (each step can be undone), kept
    where its bytes are allowed in a name of the file (an edge-list field, or an XML attribute)."""
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    allowed = np.zeros(256, dtype=bool)
    if kind == "edges":  # no white space, delimiter, quote, line break or NUL
        allowed[0x21:0x80] = True
        allowed[1:9] = allowed[0x0E:0x1C] = True
        allowed[[ord(","), ord('"')]] = False
        mul, shift, h0 = 0x9E3779B97F4A7C15, 29, (0x243F6A8885A308D3 ^ (16 * 0x9E3779B97F4A7C15)) & M64
    else:  # XML attribute text: printable ASCII without markup
        allowed[0x21:0x7F] = True
        allowed[[ord("<"), ord("&"), ord('"'), ord("'")]] = False
        mul, shift, h0 = 0xFF51AFD7ED558CCD, 32, 0x9E3779B97F4A7C15 ^ 16
    target = 0x0123456789ABCDEF
    # state after word 2 == target  <=>  word2 == state1 ^ U, with U from undoing the steps
    U = (_unxorshift(target, shift) * pow(mul, -1, 1 << 64)) & M64
    found: dict[bytes, None] = {}
    chunk = 4_000_000
    with np.errstate(over="ignore"):
        while len(found) < count:
            w1 = rng.choice(letters, size=(chunk, 8)).view("<u8").ravel()
            s = (w1 ^ np.uint64(h0)) * np.uint64(mul)
            s ^= s >> np.uint64(shift)
            w2 = s ^ np.uint64(U)
            ok = allowed[w2.view(np.uint8).reshape(-1, 8)].all(axis=1)
            for a, b in zip(w1[ok].tolist(), w2[ok].tolist()):
                found[a.to_bytes(8, "little") + b.to_bytes(8, "little")] = None
    names = [b.decode("ascii") for b in list(found)[:count]]
    hash_of = unkeyed_name_hash if kind == "edges" else unkeyed_id_hash
    assert len({hash_of(n.encode()) for n in names[:1000]}) == 1
    return names


def ordinary(count: int) -> list[str]:
    return [f"node{i:012d}" for i in range(count)]


# ---- the files and the timed reads --------------------------------------------------------------

def edge_list(names: list[str]) -> str:
    return "".join(f"{a},{b}\n" for a, b in zip(names, names[1:] + names[:1]))


def graphml(names: list[str]) -> str:
    ns = "http://graphml.graphdrawing.org/xmlns"
    nodes = "".join(f'<node id="{n}"/>' for n in names)
    edges = "".join(f'<edge source="{a}" target="{b}"/>' for a, b in zip(names, names[1:] + names[:1]))
    return f'<?xml version="1.0"?><graphml xmlns="{ns}"><graph edgedefault="directed">{nodes}{edges}</graph></graphml>'


def best_of(call, runs: int = 3) -> float:
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--names", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=8)
    ap.add_argument("--dir", default="build/bench")
    ap.add_argument("--only", nargs="*", default=None)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    from tarnis import io as tio
    from tarnis.compact import CompactGraph
    from tarnis.kestrum import load_from_file

    tasks = {
        "from_edgelist": ("edges", ".csv", edge_list, lambda p: CompactGraph.from_edgelist(p)),
        "from_graphml": ("ids", ".graphml", graphml, lambda p: CompactGraph.from_graphml(p)),
        "read_graphml": ("ids", ".graphml", graphml, lambda p: tio.read_graphml(p)),
        "load_from_file": ("ids", ".graphml", graphml, lambda p: load_from_file(p)),
    }
    print(f"{args.names} names; seconds, best of 3")
    print(f"{'task':<16} {'ordinary':>10} {'crafted':>10} {'ratio':>7}")
    made: dict[tuple[str, str], str] = {}
    for task, (kind, suffix, render, read) in tasks.items():
        if args.only and task not in args.only:
            continue
        times = []
        for which in ("ordinary", "crafted"):
            key = (kind, which)
            if key not in made:
                names = ordinary(args.names) if which == "ordinary" else crafted(args.names, args.seed, kind)
                path = os.path.join(args.dir, f"flood-{kind}-{which}{suffix}")
                with open(path, "w", encoding="ascii") as f:
                    f.write(render(names))
                made[key] = path
            times.append(best_of(lambda: read(made[key])))
        print(f"{task:<16} {times[0]:>10.3f} {times[1]:>10.3f} {times[1] / times[0]:>7.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
