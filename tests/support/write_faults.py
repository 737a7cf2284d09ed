"""Faults put into a process's writes, for the tests that check what a write killed part way
leaves behind (test_file_replacement, test_hostile_inputs)."""

import builtins
import os
import signal

from conftest import FileStandIn


def killed_mid_write():
    """The first write into a file opened for writing puts down half its data and then the
    process gets SIGKILL."""
    real_open = builtins.open

    class Dying(FileStandIn):
        def write(self, data):
            self._f.write(data[: len(data) // 2])
            self._f.flush()
            os.kill(os.getpid(), signal.SIGKILL)

    def dying_open(file, mode="r", *args, **kwargs):
        f = real_open(file, mode, *args, **kwargs)
        return Dying(f) if "w" in mode else f

    builtins.open = dying_open
