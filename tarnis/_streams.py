"""The byte stream the readers share (tarnis.io, tarnis.compact)."""

from __future__ import annotations

import gzip
import io
import zlib
from typing import IO, Any

# How a gzip stream starts: a reader decompresses a file that starts so, whatever its name.
GZIP_MAGIC = b"\x1f\x8b"
# What a broken gzip stream raises while a reader reads it; every reader raises not_gzip instead.
GZIP_ERRORS = (gzip.BadGzipFile, zlib.error, EOFError)


def not_gzip(name: str, exc: BaseException) -> ValueError:
    return ValueError(f"{name}: not a valid gzip file: {exc}")


class Rejoined(io.RawIOBase):
    """The first bytes of a stream that cannot be read again (a pipe), read to see what it holds,
    followed by the rest of it. Closing it closes the rest too where `owns_rest`."""

    def __init__(self, head: bytes, rest: IO[bytes], owns_rest: bool = True) -> None:
        super().__init__()
        self._head, self._rest, self._owns_rest = head, rest, owns_rest

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        readinto1 = getattr(self._rest, "readinto1", None)
        if readinto1 is not None:
            return int(readinto1(buffer))
        data = self._rest.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)

    def close(self) -> None:
        try:
            if self._owns_rest:
                self._rest.close()
        finally:
            super().close()
