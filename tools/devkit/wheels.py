"""make wheels: for every machine of the platform table and every CPython
found, a wheel built with zig's clang and repaired into dist/ with the
machine's manylinux tag, and one abi3 wheel per machine, built against the
limited API of 3.12 for every later version (checked by abi3audit --strict);
then each wheel installed alone into an interpreter of its own version and
machine (Debian's, emulated where the machine is foreign), the abi3 wheel
into each of them, and tested there as the platform row says; then the
sdist (sdist.py).

Each machine's wheels are built one after another, since they share the C++
runtime zig builds first for the machine, then checked and tested.  Two
machines go at once (where there is more than one core): zig's runtime
builds, the links and the emulated tests each keep one core busy.

MACHINES="x86_64 aarch64 ..." builds for those machines alone."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import functools
import os
import shutil
import sys
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

from devkit import ROOT, builds, debian, foreign, sdist, zig
from devkit.commands import TOOLS_ON_PATH, Session, abi3audit, outside_copy, pytest
from devkit.envs import Venv
from devkit.platforms import BY_MACHINE, HOST, PLATFORMS, WHOLE_SUITE, Platform, python_tags
from devkit.pythons import Python
from devkit.steps import CommandError, banner, call, note, run
from devkit.suites import LIMITED_API

DIST = ROOT / "dist"
MACHINES = builds.BUILD / "machines"  # other machines' interpreters, and the emulators


@dataclass(frozen=True)
class Target:
    """One wheel: a machine, and the interpreter of this machine that runs its
    build (of the wheel's version); for another machine, Debian's interpreter
    of that machine and version, which tests it.  With `abi3`, the machine's
    abi3 wheel, built or tested with that version."""

    platform: Platform
    python: Python
    interpreter: foreign.Interpreter | None = None
    abi3: bool = False

    @property
    def root(self) -> Path | None:
        """Where the other machine's interpreter, its headers and libraries are."""
        return None if self.interpreter is None else self.interpreter.root

    @property
    def name(self) -> str:
        return f"{self.platform.machine}-{self.python.minor}{'-abi3' if self.abi3 else ''}"

    @property
    def digits(self) -> str:
        return self.python.minor.replace(".", "")

    @property
    def wheel_tags(self) -> str:
        """The interpreter and ABI tags of its wheel's name."""
        return python_tags("abi3" if self.abi3 else self.python.minor)

    @property
    def expected(self) -> str:
        """How check_dist names it: MACHINE:MINOR, or MACHINE:abi3."""
        return f"{self.platform.machine}:{'abi3' if self.abi3 else self.python.minor}"


# The machines' threads unpack qemu-user once, one after the other.
_EMULATORS = threading.Lock()


@functools.cache
def _unpacked_emulators() -> Path:
    return debian.emulators(MACHINES / "qemu-user")


def emulators() -> Path:
    """qemu-user's emulators, unpacked under build/machines once; their folder."""
    with _EMULATORS:
        return _unpacked_emulators()


@functools.cache
def machine_interpreters(platform: Platform,
                         minors: tuple[str, ...]) -> dict[str, foreign.Interpreter]:
    """Debian unstable's CPython of each of those versions that it ships for
    the machine, unpacked together under build/machines/ARCH (once in a
    run), each with the way it runs here."""
    root = MACHINES / platform.debian
    try:
        shipped = debian.root(platform, minors, root)
        emulator = emulators() if platform.emulator and shipped else None
        return {minor: foreign.interpreter(platform, minor, root, emulator) for minor in shipped}
    except (debian.DebianError, foreign.ForeignError, OSError) as failure:
        raise CommandError(f"could not fetch Debian's {platform.debian} CPython "
                           f"{', '.join(minors)} and what runs it: {failure}") from failure


def built_with(platform: Platform, pythons: Sequence[Python]) -> list[Python]:
    """The interpreters found that the machine's wheels are built with: those
    from its first version on."""
    return [python for python in pythons if python.minor_key >= platform.first_minor]


def fetch_machine(platform: Platform, pythons: Sequence[Python]) -> None:
    """Fetches the machine's interpreters of the versions make wheels will
    ask for (built_with), and its emulator.  CI runs it before make wheels,
    which then finds everything in place."""
    if platform.interpreters != HOST:
        machine_interpreters(platform, tuple(p.minor for p in built_with(platform, pythons)))


def cross_settings(target: Target) -> tuple[list[str], dict[str, str]]:
    """What builds for another machine on this one: its headers, its
    processor, its file name suffix and its platform tag."""
    if target.root is None:
        return [], {}
    platform = target.platform
    return (["CMAKE_SYSTEM_NAME=Linux", f"CMAKE_SYSTEM_PROCESSOR={platform.machine}",
             f"Python_INCLUDE_DIR={target.root}/usr/include/python{target.python.minor}"],
            {"_PYTHON_HOST_PLATFORM": f"linux-{platform.machine}",
             "SETUPTOOLS_EXT_SUFFIX": (".abi3.so" if target.abi3 else
                                       f".cpython-{target.digits}-{platform.triplet}.so")})


class Wheels:
    """One run of make wheels."""

    def __init__(self, session: Session, platforms: list[Platform]) -> None:
        self.session = session
        self.steps = session.steps
        self.platforms = platforms
        session.beside_others = min(os.cpu_count() or 1, len(platforms)) > 1
        self.built: list[Target] = []

    def targets(self, platform: Platform) -> list[Target]:
        """The machine's wheels: one for each interpreter found from the
        machine's first version on, where Debian has that machine's
        interpreter of that version to test it with."""
        wanted = built_with(platform, self.session.pythons)
        if platform.interpreters == HOST:
            return [Target(platform, python) for python in wanted]
        interpreters = machine_interpreters(platform, tuple(p.minor for p in wanted))
        chosen = []
        for python in wanted:
            if interpreter := interpreters.get(python.minor):
                chosen.append(Target(platform, python, interpreter))
            else:
                note(f"no {platform.machine} wheel for {python.minor}: Debian ships no "
                     f"{platform.debian} CPython {python.minor} to test it with")
        return chosen

    def compile(self, target: Target, zig_executable: Path, *, testing: bool = False) -> Path:
        """The package's wheel as pip builds it with the machine's toolchain,
        in build/wheel-MACHINE-MINOR (with `testing`, build/wheel-check-...,
        with the internal test module in it); returns it, not yet repaired."""
        env = self.session.environment("wheel", target.python, "requirements/wheels.txt")
        toolchain = zig.wheel_settings(target.platform, zig_executable, target.root)
        settings, extra_env = cross_settings(target)
        tree = f"wheel-{'check-' if testing else ''}{target.name}"
        abi3 = LIMITED_API if target.abi3 else ()
        return builds.build_wheel(
            env, tree, [f"LUMENO_TESTING={'ON' if testing else 'OFF'}", *abi3, *toolchain,
                        *settings],
            builds.BUILD / tree / "unrepaired", extra_env=extra_env,
            show_progress=not self.session.beside_others)

    def build(self, target: Target, zig_executable: Path) -> Path:
        """The wheel, built and repaired into dist/; auditwheel refuses the
        tag if any symbol needed is newer, and abi3audit --strict an abi3
        wheel's use of anything outside the limited API of 3.12."""
        env = self.session.environment("wheel", target.python, "requirements/wheels.txt")
        platform = target.platform
        wheel = self.compile(target, zig_executable)
        # auditwheel's --plat takes only this machine's tags; for another
        # machine "auto" takes the oldest tag the symbols allow, which
        # check_dist then holds to the platform's own.
        plat = platform.tag if target.root is None else "auto"
        log = builds.LOGS / f"auditwheel-{target.name}.log"
        if call([env.bin("auditwheel"), "repair", "--plat", plat, "--wheel-dir", DIST, wheel],
                env={"PATH": f"{env.path / 'bin'}:{os.environ['PATH']}"}, log=log):
            raise CommandError(f"auditwheel refused {wheel.name}:\n{log.read_text()}")
        repaired = sorted(DIST.glob(f"corvantis-*-{target.wheel_tags}-*_{platform.machine}.whl"))
        if len(repaired) != 1:
            raise CommandError(f"{len(repaired)} wheels for {target.name} in dist/ after repair")
        note(f"{repaired[0].relative_to(ROOT)} ({repaired[0].stat().st_size // 1024} KiB)")
        if target.abi3:
            abi3audit(env, repaired[0])
        return repaired[0]

    def check(self, targets: Sequence[Target], *, whole_dist: bool = False) -> None:
        """devkit.check_dist on these wheels (and, at the end, on all of dist/)."""
        env = self.session.environment("wheel", self.session.newest, "requirements/wheels.txt")
        expected = [target.expected for target in targets]
        run([env.python, "-m", "devkit.check_dist", *([] if whole_dist else ["--wheels-only"]),
             DIST, *expected], env=TOOLS_ON_PATH)

    def install(self, target: Target, wheel: Path, name: str) -> Path:
        """A new environment, .venv/NAME, of the wheel's own interpreter with
        the wheel alone installed (no index, no compiler) and the test
        requirements; returns its interpreter."""
        venv = Venv(ROOT / ".venv" / name)
        uv = self.session.uv
        if target.interpreter is None:
            uv.new_venv(venv.path, target.python.path)
            run([venv.python, "-m", "pip", "install", "--quiet", "--no-index", "--only-binary",
                 ":all:", wheel])
            uv.install(venv.python, "-r", ROOT / "requirements/pytest.txt")
            return venv.python
        # A ForeignError is a CommandError: the step collects it.
        foreign.precompile(target.interpreter, target.python.path)
        python = foreign.make_venv(target.interpreter, venv.path)
        uv.install(python, "--no-index", wheel)
        uv.install(python, "-r", ROOT / "requirements/pytest.txt")
        foreign.write_bytecode(venv.path / "lib", target.python.path)
        return python

    def test(self, target: Target, wheel: Path, tests: tuple[str, ...], *,
             testing: bool = False) -> None:
        """Installs the wheel alone into an environment of its own interpreter
        and runs the tests there, from a copy outside the source tree; with
        `testing`, the wheel carries the internal test module, which the run
        then requires."""
        platform = target.platform
        how = (f"under {platform.emulator}" if platform.emulator
               else "natively" if platform.interpreters == HOST
               else "natively, through its own loader")
        name = f"{'checked' if testing else 'installed'}-{target.name}"
        with self.steps.step(f"installing {wheel.name} alone into CPython "
                             f"{target.python.minor} for {platform.machine}",
                             failure=f"{name} install") as installed:
            python = self.install(target, wheel, name)
            where = outside_copy(builds.BUILD / name)
        if not installed.passed:
            return
        suite = ("the whole suite with the internal test module" if testing
                 else "the public suite" if tests == WHOLE_SUITE
                 else "the smoke test and the README")
        subject = (f"the {target.name} test build" if testing
                   else f"the installed {target.name} wheel")
        with self.steps.step(f"{suite} on {subject}, {how}",
                             failure=f"{name} pytest"):
            pytest(python, *tests, cwd=where,
                   env={"LUMENO_TEST_MODULE": "required" if testing else "absent"},
                   log=builds.LOGS / f"{name}.log" if self.session.beside_others else None)
        if not testing:
            self.weigh(python, name, subject)

    def weigh(self, python: Path, name: str, subject: str) -> None:
        """bench/memory.py on an installed wheel: the resident bytes per live
        PyFormulasRegistry on this machine's own interpreter, printed.  A
        resident set is a reading, not a count (a page freed earlier and
        taken again reads as nothing), so it decides nothing here; the
        suite's arena tests hold the native bytes to 4 KiB on every
        machine.  When the script's control reads untrue, that is said."""
        with self.steps.step(f"memory per PyFormulasRegistry on {subject}",
                             failure=f"{name} memory"):
            status = call([python, ROOT / "bench" / "memory.py"], cwd=Path("/"),
                          log=builds.LOGS / f"memory-{name}.log",
                          echo=lambda line: note(line.rstrip()))
            if status == 2:
                note("no figure on this run: the control shows the resident set reads untrue")
            elif status != 0:
                raise CommandError(f"bench/memory.py exited with status {status}")

    def test_internals(self, target: Target, zig_executable: Path) -> None:
        """Another machine's build of the extension and of the internal test
        module, with the wheel's toolchain, under the whole suite on its own
        interpreter: the hashing and its reference values, the JSON text,
        the inline texts and the length limits on that machine's word size
        and byte order.  (This machine's own is make wheel-check's.)"""
        with self.steps.step(f"building {target.name} with the internal test module (the "
                             "wheel's toolchain)", failure=f"{target.name} test build") as built:
            wheel = self.compile(target, zig_executable, testing=True)
        if built.passed:
            self.test(target, wheel, WHOLE_SUITE, testing=True)

    def machine(self, platform: Platform, zig_executable: Path) -> None:
        """One machine's pipeline: its interpreters, its wheels, their check,
        their tests.  A failure is collected and ends this machine alone."""
        targets: list[Target] = []
        emulator = "" if platform.emulator is None else f", and {platform.emulator}"
        with self.steps.step(f"{platform.machine}'s interpreters ({platform.interpreters})"
                             f"{emulator}", failure=f"{platform.machine} interpreters"):
            targets = self.targets(platform)
        # The abi3 wheel is built with the oldest version, for all of them.
        abi3 = [dataclasses.replace(target, abi3=True) for target in targets]
        wheels = {}
        for target in [*targets, *abi3[:1]]:
            what = "the limited API of 3.12, " if target.abi3 else ""
            with self.steps.step(f"building the {target.name} wheel (zig's clang, static "
                                 f"libc++{', LTO' if platform.lto else ''}, {what}"
                                 f"{platform.tag})", failure=f"{target.name} build"):
                wheels[target] = self.build(target, zig_executable)
        if not wheels:
            return
        with self.steps.step(f"checking the {platform.machine} wheels",
                             failure=f"{platform.machine} check"):
            self.check(list(wheels))
        self.built += wheels
        newest = max(t.python.minor_key for t in wheels)
        for target, wheel in wheels.items():
            self.test(target, wheel, platform.tests_for(target.python.minor_key, newest,
                                                        abi3=target.abi3))
        if abi3 and (abi3_wheel := wheels.get(abi3[0])):
            # Installed into every interpreter of the machine, the oldest one
            # it was built with included (above).
            for target in abi3[1:]:
                self.test(target, abi3_wheel,
                          platform.tests_for(target.python.minor_key, newest, abi3=True))
        versioned = [target for target in wheels if not target.abi3]
        if platform.interpreters != HOST and versioned:
            self.test_internals(max(versioned, key=lambda t: t.python.minor_key), zig_executable)

    def run(self) -> None:
        shutil.rmtree(DIST, ignore_errors=True)
        DIST.mkdir()
        zig_executable = zig.executable(self.session.tools("zig"))
        self.session.uv.executable()  # installed here, before the threads share it
        env = self.session.environment("wheel", self.session.newest, "requirements/wheels.txt")
        sdist.build(self.session, env, DIST)
        # The slowest machines first, so that the last to finish is a quick one.
        order = sorted(self.platforms, key=lambda p: (p.interpreters == HOST, not p.emulator))
        side_by_side(functools.partial(self.machine, p, zig_executable) for p in order)
        with self.steps.step("checking all of dist/ and twine check", failure="dist/ check"):
            self.check(self.built, whole_dist=True)
            twine_check(env.bin("twine"), sorted(DIST.iterdir()))
        sdist.test(self.session, DIST)


def side_by_side(jobs: Iterable[Callable[[], None]]) -> None:
    """Runs the jobs, two at a time where the machine has more than one
    core: each keeps about one busy (a pytest run, an emulator), and a build
    between them takes every core it finds."""
    jobs = list(jobs)
    workers = max(1, min(2, os.cpu_count() or 1, len(jobs)))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in [pool.submit(job) for job in jobs]:
            done.result()


def twine_check(twine: Path, files: Sequence[Path]) -> None:
    """twine check --strict; twine colours its verdicts even into a log, so
    it is told not to unless the output is a terminal."""
    colour = [] if sys.stdout.isatty() else ["--no-color"]
    run([twine, *colour, "check", "--strict", *files])


def chosen_platforms(env: Mapping[str, str]) -> list[Platform]:
    names = env.get("MACHINES", "").split() or [p.machine for p in PLATFORMS]
    if unknown := [n for n in names if n not in BY_MACHINE]:
        raise CommandError(f"MACHINES names {', '.join(unknown)}; the machines are "
                           f"{', '.join(BY_MACHINE)}")
    return [BY_MACHINE[n] for n in names]


def wheels(session: Session) -> None:
    platforms = chosen_platforms(session.env)
    run = Wheels(session, platforms)
    run.run()
    session.steps.finish(f"dist/: {' '.join(sorted(p.name for p in DIST.iterdir()))}")
    built = {target.platform for target in run.built}
    if unbuilt := [p.machine for p in platforms if p not in built]:
        banner(f"no wheels for {', '.join(unbuilt)}: Debian ships none of the interpreters "
               "that would test them (see above)")
