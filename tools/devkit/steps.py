"""What a command says while it works: each step as it begins and, when it ends,
how long it took or that it failed; notes under a step; banners nobody scrolls
past; and the failures a command collects so that the next interpreter still
runs, reported together at the end.

And how the commands run another program: call() and run(), its output on
the terminal or in a log, and output(), for what it prints."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

from devkit import ROOT

_COLOUR = sys.stderr.isatty()
BOLD, RED, PLAIN = ("\033[1m", "\033[1;31m", "\033[0m") if _COLOUR else ("", "", "")


class CommandError(Exception):
    """A step's work did not run or did not pass; the message says which."""


def say(text: str) -> None:
    print(f"{BOLD}==> {text}{PLAIN}", file=sys.stderr, flush=True)


def note(text: str) -> None:
    print(f"    {text}", file=sys.stderr, flush=True)


def error(text: str) -> None:
    print(f"{RED}error:{PLAIN} {text}", file=sys.stderr, flush=True)


def banner(*lines: str) -> None:
    rule = "!" * 72
    print(f"\n{RED}{rule}{PLAIN}", file=sys.stderr)
    for line in lines:
        print(f"{RED}!!! {line}{PLAIN}", file=sys.stderr)
    print(f"{RED}{rule}{PLAIN}\n", file=sys.stderr, flush=True)


def show_end_of(log: Path, count: int, *, shown_as: str | Path | None = None) -> None:
    """The last `count` lines of a log, on the terminal, under its name (or
    `shown_as`): what a failed command said, where its whole output is kept."""
    lines = log.read_text(errors="replace").rstrip().splitlines()[-count:] or ["(no output)"]
    print("\n".join([f"\n--- the last lines of {shown_as or log} ---", *lines]),
          file=sys.stderr, flush=True)


def duration(seconds: float) -> str:
    """'4.2 s' under ten seconds, '42 s' under two minutes, then '3 min 5 s'."""
    ms = int(seconds * 1000)
    if ms < 10_000:
        return f"{ms // 1000}.{ms % 1000 // 100} s"
    if ms < 120_000:
        return f"{(ms + 500) // 1000} s"
    return f"{ms // 60_000} min {ms % 60_000 // 1000} s"


@dataclass
class Outcome:
    """How a step ended, known once its block has run."""

    passed: bool = True


class Steps:
    """The steps of one command, and the failures it has collected."""

    def __init__(self) -> None:
        self.failures: list[str] = []

    @contextlib.contextmanager
    def step(self, what: str, *, failure: str | None = None) -> Iterator[Outcome]:
        """Says `what ...`, runs the block, then says how long it took.  When
        the block raises CommandError (or a command it ran fails), the step
        says so; with `failure`, that is collected and the command goes on
        (the Outcome it yields then says the step failed), otherwise the
        command ends there."""
        say(f"{what} ...")
        start = time.monotonic()
        outcome = Outcome()
        try:
            yield outcome
        except (CommandError, subprocess.CalledProcessError, OSError) as fault:
            outcome.passed = False
            print(f"{RED}==> {what}: FAILED after {duration(time.monotonic() - start)}{PLAIN}",
                  file=sys.stderr, flush=True)
            if failure is None:
                raise
            if not isinstance(fault, CommandError) or str(fault):
                error(str(fault))
            self.failures.append(failure)
        else:
            say(f"{what}: {duration(time.monotonic() - start)}")

    def finish(self, summary: str) -> None:
        """Ends the command: CommandError naming every collected failure, else the summary."""
        if self.failures:
            raise CommandError(f"failed: {', '.join(self.failures)}")
        say(summary)


def call(command: Sequence[str | Path], *, env: Mapping[str, str] | None = None,
         cwd: Path = ROOT, log: Path | None = None,
         echo: Callable[[str], None] | None = None) -> int:
    """Runs a command in `cwd` (the root) with `env` added to this process's
    environment, and returns its exit status.  Its output goes to the
    terminal; with `log`, into that file instead, each line also handed to
    `echo` as it comes."""
    argv = [str(c) for c in command]
    environment = {**os.environ, **(env or {})}
    if log is None:
        return subprocess.run(argv, cwd=cwd, env=environment).returncode
    log.parent.mkdir(parents=True, exist_ok=True)
    with log.open("w") as out, subprocess.Popen(
            argv, cwd=cwd, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace") as process:
        assert process.stdout is not None
        for line in process.stdout:
            out.write(line)
            if echo is not None:
                echo(line)
    return process.returncode


def run(command: Sequence[str | Path], *, env: Mapping[str, str] | None = None,
        cwd: Path = ROOT, what: str = "") -> None:
    """call(), where a non-zero exit is a CommandError naming the command (or `what`)."""
    status = call(command, env=env, cwd=cwd)
    if status != 0:
        raise CommandError(f"{what or Path(str(command[0])).name} exited with status {status}")


def output(command: Sequence[str | Path], *, env: Mapping[str, str] | None = None,
           what: str = "", error: type[CommandError] = CommandError) -> str:
    """A command's standard output.  When it cannot start or fails, `error`
    naming it (or `what`), with what it printed on its error output."""
    argv = [str(c) for c in command]
    what = what or " ".join(argv)
    try:
        done = subprocess.run(argv, capture_output=True, text=True, errors="replace",
                              env={**os.environ, **(env or {})}, cwd=ROOT)
    except OSError as fault:
        raise error(f"{what} could not run: {fault}") from fault
    if done.returncode != 0:
        raise error(f"{what} exited with status {done.returncode}:\n"
                    f"{(done.stderr or done.stdout).strip()[-2000:]}")
    return done.stdout
