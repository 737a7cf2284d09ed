"""Random edge-list files in every form the readers take (delimiters, quoting, headers, comments,
blank lines, line endings, weights in other scripts' digits), for the differential tests of the
readers (test_compact, test_hostile_inputs, test_edge_pieces)."""
from __future__ import annotations

import random


NAMES = ["a", "b", "c", "node 7", "é", "漢字", "x#y", "q\"r", "10", "1e3", "Z", "long-name-" * 3]
WEIGHTS = ["1", "2.5", "0", "1e-3", "3E2", "1_0", ".5", "7.", "0.1", "12345678901234567890",
           # Decimal digits of other scripts, which float() reads as 0-9.
           "２", "١٢", "１.５", "1_٥", "٣e٢", "𝟘.5"]


def field(name: str, delimiter: str | None, rng: random.Random) -> str:
    if delimiter is None:
        return name.replace(" ", "_").replace('"', "'")
    if '"' in name or delimiter in name or " " in name or rng.random() < 0.1:
        return '"' + name.replace('"', '""') + '"'
    return name


def random_file(seed: int) -> tuple[str, dict]:
    """Text of a random edge list and how to read it."""
    rng = random.Random(seed)
    delimiter = rng.choice([",", "\t", None])
    names = rng.sample(NAMES, rng.randint(2, len(NAMES)))
    header = rng.random() < 0.5
    lines = []
    if rng.random() < 0.3:
        lines.append("# a comment")
    sep = " " if delimiter is None else delimiter
    if header:
        extra = rng.random() < 0.3
        cols = ["source", "target"] + (["kind"] if extra else []) + ["weight"]
        lines.append(sep.join(cols))
    else:
        extra = False
    for _ in range(rng.randint(0, 60)):
        u, v = rng.choice(names), rng.choice(names)
        if rng.random() < 0.1:
            v = u  # self-loop
        fields = [field(u, delimiter, rng), field(v, delimiter, rng)]
        if extra:
            fields.append("k")
        r = rng.random()
        if r < 0.75:
            fields.append(rng.choice(WEIGHTS))
        elif r < 0.85 and delimiter is not None:
            fields.append("")  # empty weight field
        line = sep.join(fields)
        if delimiter == "," and rng.random() < 0.2:
            line = line.replace(",", ", ")
        lines.append(line)
        if rng.random() < 0.05:
            lines.append("")
        if rng.random() < 0.05:
            lines.append("  # indented comment")
    ending = rng.choice(["\n", "\r\n", "\r"])
    text = ending.join(lines) + (ending if rng.random() < 0.8 else "")
    if rng.random() < 0.1:
        text = "\ufeff" + text  # a byte-order mark, which both readers drop
    opts = {
        "directed": rng.random() < 0.6,
        "default_weight": rng.choice([1.0, 0.5, None]),
    }
    return text, {"suffix": {",": ".csv", "\t": ".tsv", None: ".txt"}[delimiter], **opts}
