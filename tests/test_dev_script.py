"""scripts/dev help lists every subcommand the script accepts."""
import re
import subprocess
from pathlib import Path

DEV = Path(__file__).resolve().parent.parent / "scripts" / "dev"


def test_help_lists_every_subcommand():
    source = DEV.read_text()
    dispatch = source[source.rindex('case "${1:-help}" in') :]
    commands = [c for c in re.findall(r"^\s+([a-z|-]+)\)", dispatch, re.M) for c in c.split("|")]
    commands = [c for c in commands if not c.startswith("-") and c != "help"]
    assert {"build", "test", "run", "shell"} <= set(commands)
    shown = subprocess.run(["bash", str(DEV), "help"], capture_output=True, text=True, check=True).stdout
    missing = [c for c in commands if not re.search(rf"^\s*scripts/dev {c}\b", shown, re.M)]
    assert not missing, f"scripts/dev help does not list: {missing}"
    assert "TARNIS_NO_CHECKOUT" in shown
