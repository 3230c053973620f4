"""python3 -m devkit COMMAND (with tools/ on the path; the Makefile's targets
run it): the project's commands.  Each exits 0 when its work ran and passed,
and 1, saying what failed, otherwise."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from collections.abc import Callable

from devkit import commands, wheels
from devkit.commands import Session
from devkit.steps import CommandError, error

# The make targets, each a command of the same name; make help lists them.
COMMANDS: dict[str, tuple[Callable[[Session], None], str]] = {
    "demo": (commands.demo, "build the package and run examples/tour.py"),
    "test": (commands.test, "pytest, stubtest and mypy on every CPython found"),
    "check": (commands.check,
              "lint, sanitizers, leak loops and sweeps, the debug build, the wheel's build"),
    "lint": (commands.lint, "clang-format, ruff, mypy and shellcheck"),
    "format": (commands.format_sources, "clang-format and ruff --fix"),
    "bench": (commands.bench, "the benchmark's table of ratios"),
    "wheels": (wheels.wheels, "the wheels and the sdist in dist/, each tested installed"),
    "wheel-check": (commands.wheel_check, "the whole suite on the wheel's toolchain"),
    "coverage": (commands.coverage, "gcovr's table of the suite on a gcov build"),
}


def print_help() -> None:
    """The make targets, one line each, as make help shows them."""
    width = max(map(len, COMMANDS))
    for name, (_, summary) in COMMANDS.items():
        print(f"make {name:<{width}}  {summary}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="devkit", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, (_, summary) in COMMANDS.items():
        sub.add_parser(name, help=summary)
    sub.choices["bench"].add_argument("args", nargs=argparse.REMAINDER)
    sub.add_parser("help", help="the make targets, one line each")
    args = parser.parse_args(argv)
    if args.command == "help":
        print_help()
        return 0
    try:
        session = Session(os.environ)
        if args.command == "bench":
            commands.bench(session, args.args)
        else:
            COMMANDS[args.command][0](session)
    # A program that could not start, or one run with check=True, fails the
    # command as a step's failure does: said in one line, not a traceback.
    except (CommandError, subprocess.CalledProcessError, OSError) as failure:
        error(str(failure))
        return 1
    except KeyboardInterrupt:
        error("interrupted")
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
