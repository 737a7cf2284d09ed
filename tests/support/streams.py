"""Streams for the piece readers' differential tests (test_edge_pieces, test_graphml_pieces)."""
from __future__ import annotations

import io
import random


class ShortReads(io.RawIOBase):
    """A pipe-like stream that gives its bytes in random short runs, cutting tokens, references,
    multi-byte characters and \\r\\n apart between the parts a reader is fed; it can neither seek
    nor tell."""

    def __init__(self, data: bytes, rng: random.Random):
        self.data, self.rng = data, rng

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.rng.randint(1, 700), len(self.data))
        b[:n], self.data = self.data[:n], self.data[n:]
        return n
