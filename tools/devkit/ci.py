"""CI in a fresh clone (.ci/run): what the tests need installed first, then
make test, make check and make wheels, each a stage whose time is printed at
the end, passed or not.

What is installed, from Debian's mirror when the machine lacks it, is named
below and in main().  A failed install is told loudly and does not decide the
run: the tests run, and decide, on what is there."""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Callable

from devkit import ROOT, debian, platforms, pythons, wheels
from devkit.steps import CommandError, Steps, banner, duration, say

INTERPRETERS = ("3.14", "3.15")  # under pythons.cpython_root, as the commands look there
DEBUG_INTERPRETER = "3.15"
OLD_COMPILER = "g++-11"  # Debian's; the build must refuse it at once


class Run:
    """The stages of one CI run, each a step whose time is kept for the end."""

    def __init__(self) -> None:
        self.start = time.monotonic()
        self.steps = Steps()
        self.times: list[str] = []
        self.missing: list[str] = []

    def stage(self, name: str, work: Callable[[], object]) -> bool:
        """Runs the stage; whether it passed.  A failed one does not end the run."""
        begun = time.monotonic()
        with self.steps.step(f"CI stage: {name}", failure=name) as outcome:
            work()
        verdict = "" if outcome.passed else "  FAILED"
        self.times.append(f"{name:<44} {duration(time.monotonic() - begun):>12}{verdict}")
        return outcome.passed

    def install(self, name: str, work: Callable[[], object]) -> bool:
        """An install stage: its failure is announced, and the run goes on."""
        if self.stage(name, work):
            return True
        self.missing.append(f"{name} failed (see above): this run tests without it")
        banner(self.missing[-1])
        return False

    def print_times(self) -> None:
        say("time per stage:")
        for line in self.times:
            print(f"    {line}", file=sys.stderr)


def install_interpreter(version: str, *, debug: bool = False) -> None:
    """Debian's CPython `version` (its debug build, with `debug`), unless the
    commands already find one; then they must find it."""
    def found() -> bool:
        if debug:
            return pythons.find_debug_python()[0] is not None
        return any(p.minor == version for p in pythons.find_pythons().found)

    if found():
        return
    debian.install_cpython(version, debug=debug)
    if not found():
        raise CommandError(f"CPython {version}{'d' if debug else ''} was installed but the "
                           "commands do not find it")


def install_debian_package(package: str) -> None:
    """This machine's own Debian package (the program of the same name), from
    the mirror its apt already uses, when the program is not there."""
    if shutil.which(package) is not None:
        return
    install = ["apt-get", "install", "-y", "-q", "--no-install-recommends", package]
    if subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0:
        # A fresh machine's package lists may be missing or stale.
        subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(install, check=True, stdout=subprocess.DEVNULL)


def machines_available(run: Run) -> list[str]:
    """Fetches every other machine's interpreters and emulator; returns the
    machines make wheels can then build and test for."""
    available = []
    minors = [p.minor for p in pythons.find_pythons().found]
    for platform in platforms.PLATFORMS:
        if platform.interpreters != platforms.HOST:
            name = f"fetching {platform.machine}'s interpreters"
            if not run.install(name, functools.partial(wheels.fetch_machine, platform, minors)):
                continue
        available.append(platform.machine)
    return available


def make(target: str, **env: str) -> None:
    subprocess.run(["make", target], cwd=ROOT, check=True, env={**os.environ, **env})


def main() -> int:
    run = Run()
    passed = True
    try:
        # The interpreters below are made to load their own C library with it.
        run.install("installing patchelf if missing",
                    functools.partial(install_debian_package, "patchelf"))
        for version in INTERPRETERS:
            run.install(f"installing CPython {version} if missing",
                        functools.partial(install_interpreter, version))
        run.install(f"installing CPython {DEBUG_INTERPRETER}d if missing",
                    functools.partial(install_interpreter, DEBUG_INTERPRETER, debug=True))
        run.install(f"installing {OLD_COMPILER} if missing",
                    functools.partial(install_debian_package, OLD_COMPILER))
        machines = machines_available(run)
        for target, env in (("test", {}), ("check", {}),
                            ("wheels", {"MACHINES": " ".join(machines)})):
            passed = run.stage(f"make {target}", functools.partial(make, target, **env))
            if not passed:
                break
    finally:
        run.print_times()
    if passed:
        say(f"CI passed in {duration(time.monotonic() - run.start)}")
    if run.missing:
        banner(*run.missing)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
