"""CI in a fresh clone (.ci/run): what the tests need installed first, then
make test (with the other machines' interpreters fetched beside it), make
check and make wheels, each a stage whose time is printed at the end, passed
or not.

What is installed, from Debian's mirror when the machine lacks it, is named
below and in main().  A failed install is told loudly and does not decide the
run: the tests run, and decide, on what is there."""

from __future__ import annotations

import concurrent.futures
import functools
import shutil
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

from devkit import debian, platforms, pythons, wheels
from devkit.steps import CommandError, Steps, banner, duration, error, output, run, say

INTERPRETERS = ("3.14", "3.15")  # under pythons.cpython_root, as the commands look there
DEBUG_INTERPRETER = "3.15"
OLD_COMPILER = "g++-11"  # Debian's; the build must refuse it at once


class Run:
    """The stages of one CI run, each a step whose time is kept for the end."""

    def __init__(self) -> None:
        self.start = time.monotonic()
        self.steps = Steps()
        self.times: list[tuple[str, float, bool]] = []  # name, seconds, passed
        self.missing: list[str] = []

    def stage(self, name: str, work: Callable[[], object]) -> bool:
        """Runs the stage; whether it passed.  A failed one does not end the run."""
        begun = time.monotonic()
        with self.steps.step(f"CI stage: {name}", failure=name) as outcome:
            work()
        self.times.append((name, time.monotonic() - begun, outcome.passed))
        return outcome.passed

    def install(self, name: str, work: Callable[[], object]) -> bool:
        """An install stage: its failure is announced, and the run goes on."""
        if self.stage(name, work):
            return True
        self.missing.append(f"{name} failed (see above): this run tests without it")
        banner(self.missing[-1])
        return False

    def fetched(self, fetched: list[Fetched]) -> list[str]:
        """Reports the machines fetched beside make test, each as an install
        stage; returns the machines make wheels can build and test for."""
        available = [p.machine for p in platforms.PLATFORMS if p.interpreters == platforms.HOST]
        for machine in fetched:
            name = f"fetching {machine.machine}'s interpreters (beside make test)"
            self.times.append((name, machine.seconds, machine.failure is None))
            if machine.failure is None:
                say(f"{name}: {duration(machine.seconds)}")
                available.append(machine.machine)
                continue
            error(machine.failure)
            self.missing.append(f"{name} failed (see above): this run tests without it")
            banner(self.missing[-1])
        return available

    def print_times(self) -> None:
        say("time per stage:")
        width = max((len(name) for name, _, _ in self.times), default=0)
        for name, seconds, passed in self.times:
            print(f"    {name:<{width}} {duration(seconds):>12}{'' if passed else '  FAILED'}",
                  file=sys.stderr)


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
    try:
        output(install)
    except CommandError:  # a fresh machine's package lists may be missing or stale
        output(["apt-get", "update", "-q"])
        output(install)


@dataclass
class Fetched:
    """One machine's fetch, run beside make test: how long it took, and why
    it failed when it did."""

    machine: str
    seconds: float
    failure: str | None


def fetch_machines(found: list[pythons.Python]) -> list[Fetched]:
    """Fetches every other machine's interpreters and emulator, quietly: it
    runs beside make test, whose pytest runs leave a core idle, and apt is
    mostly waiting or on one core.  A failure is kept, not raised: a mirror
    does not decide the run."""
    fetched = []
    for platform in platforms.PLATFORMS:
        if platform.interpreters == platforms.HOST:
            continue
        begun = time.monotonic()
        failure = None
        try:
            wheels.fetch_machine(platform, found)
        except (CommandError, OSError) as fault:
            failure = str(fault)
        fetched.append(Fetched(platform.machine, time.monotonic() - begun, failure))
    return fetched


def make(target: str, **env: str) -> None:
    run(["make", target], env=env)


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
        # The builds share what they compile alike through it (builds.compiler_cache).
        run.install("installing ccache if missing",
                    functools.partial(install_debian_package, "ccache"))
        found = pythons.find_pythons().found
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            fetching = pool.submit(fetch_machines, found)
            passed = run.stage("make test", functools.partial(make, "test"))
            machines = run.fetched(fetching.result())
        for target, env in (("check", {}), ("wheels", {"MACHINES": " ".join(machines)})):
            if not passed:
                break
            passed = run.stage(f"make {target}", functools.partial(make, target, **env))
    finally:
        run.print_times()
    if passed:
        say(f"CI passed in {duration(time.monotonic() - run.start)}")
    if run.missing:
        banner(*run.missing)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
