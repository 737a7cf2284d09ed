"""python -m tarnis: the tarnis command (tarnis.cli)."""
import sys

from tarnis.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m tarnis"))
