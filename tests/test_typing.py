"""The package's stubs type-check a typed usage example and reject wrong calls."""
import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")
HERE = pathlib.Path(__file__).parent / "typing"
ROOT = HERE.parent.parent


def mypy(path):
    env = dict(os.environ, MYPYPATH=str(ROOT))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=/dev/null", str(path)],
        capture_output=True, text=True, cwd=ROOT, env=env,
    )


def test_usage_example_type_checks():
    r = mypy(HERE / "usage.py")
    assert r.returncode == 0, r.stdout + r.stderr


def test_wrong_calls_are_reported():
    r = mypy(HERE / "misuse.py")
    assert r.returncode == 1
    for line in (6, 7, 8, 9):
        assert f"misuse.py:{line}: error" in r.stdout, r.stdout
