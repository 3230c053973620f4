"""The commands a person types (make demo, test, check, lint, format, bench,
wheel-check, coverage; make wheels is in wheels.py).  Each finds the
interpreters itself, works in its own environments and build trees, and
raises CommandError when its work did not run or did not pass; a failure on one
interpreter is collected and the next one still runs.

What the commands build, and the suites they run on those builds, are rows
of the tables of suites.py; a command says which rows it runs on which
interpreters."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from collections.abc import Mapping, Sequence
from pathlib import Path

from devkit import ROOT, builds, platforms, pythons, suites, zig
from devkit.envs import Uv, Venv
from devkit.pythons import Python
from devkit.steps import CommandError, Steps, banner, call, note, output, run, say, show_end_of

# What runs one of the command layer's own tools with a project environment's
# interpreter.
TOOLS_ON_PATH = {"PYTHONPATH": str(ROOT / "tools")}


class Session:
    """One command's interpreters, steps and environments."""

    def __init__(self, env: Mapping[str, str] = os.environ) -> None:
        self.steps = Steps()
        self.env = env
        self.pythons = pythons.require_pythons(env)
        say(f"CPython {', '.join(map(str, self.pythons))}")
        self.uv = Uv(self.steps, self.pythons[0].path)
        self._built: dict[tuple[suites.Build, Path], Venv] = {}
        # Whether commands run side by side now, each one's output in a log.
        self.beside_others = False

    @property
    def newest(self) -> Python:
        return self.pythons[-1]

    def environment(self, kind: str, python: Python, requirements: str) -> Venv:
        return self.uv.environment(f"{kind}-{python.minor}", python.path, requirements)

    def tools(self, name: str) -> Venv:
        """.venv/NAME with requirements/NAME.txt: tools whose work does not
        depend on the Python version (one copy serves them all), made with
        the newest interpreter."""
        return self.uv.environment(name, self.newest.path, f"requirements/{name}.txt")

    def built(self, build: suites.Build, python: Python) -> Venv:
        """The environment of `build` for `python`, with the package built
        into it (once in a command: the suites that share a build share it)."""
        if (build, python.path) in self._built:
            return self._built[build, python.path]
        env = self.environment(build.kind, python, build.requirements)
        settings = list(build.settings)
        compiler = {"CXX": cxx()}
        if build.wheel_toolchain:
            zig_executable = zig.executable(self.tools("zig"))
            settings[:0] = zig.wheel_settings(platforms.NATIVE, zig_executable)
            compiler = {}
        with self.steps.step(f"building corvantis for {python.minor} ({build.what})"):
            builds.install_into(env, f"{build.kind}-{python.minor}", settings,
                                cached=build.cached, extra_env=compiler,
                                show_progress=not self.beside_others)
        self._built[build, python.path] = env
        return env

    def run_suite(self, suite: suites.Suite, python: Python) -> None:
        """The suite on its build for `python`, as a step whose failure is
        collected; beside others, its output goes to build/logs/ and only its
        summary (or, failing, its last lines) to the terminal."""
        env = self.built(suite.build, python)
        interpreter = version_line(env.python) if "{interpreter}" in suite.title else ""
        title = suite.title.format(minor=python.minor, version=python.version,
                                   interpreter=interpreter)
        failure = suite.failure.format(minor=python.minor)
        log = builds.LOGS / f"{failure.replace(' ', '-')}.log" if self.beside_others else None
        with self.steps.step(title, failure=failure):
            preload = {"LD_PRELOAD": sanitizer_runtime(suite.preload)} if suite.preload else {}
            skipped = {} if suite.source_builds else {"LUMENO_SOURCE_BUILDS": "skip"}
            pytest(env.python, *suite.args,
                   env={"LUMENO_TEST_MODULE": "required", **skipped, **suite.env, **preload},
                   log=log)


def pytest(python: Path, *args: str | Path, cwd: Path = ROOT,
           env: Mapping[str, str] | None = None, log: Path | None = None) -> None:
    """pytest, where "no tests ran" is a failure, not a pass, and which
    leaves no cache in the tree it runs from.  With `log`, its output goes
    there (a run beside others), and only its summary line to the terminal,
    or its last lines when it fails."""
    status = call([python, "-m", "pytest", "-p", "no:cacheprovider", *args], env=env, cwd=cwd,
                  log=log)
    if log is not None and status == 0:
        summary = log.read_text(errors="replace").rstrip().splitlines()
        note(summary[-1].strip("= ") if summary else "(no output)")
    elif log is not None:
        show_end_of(log, 40)
    if status == 5:
        raise CommandError("pytest collected no tests: nothing was checked")
    if status != 0:
        raise CommandError("" if log is None else f"pytest failed; its output is in {log}")


def outside_copy(dest: Path) -> Path:
    """The tests, the pytest settings and the README in a folder outside the
    source tree, so that what they import is what was installed."""
    shutil.rmtree(dest, ignore_errors=True)
    dest.mkdir(parents=True)
    shutil.copytree(ROOT / "tests", dest / "tests",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, dest)
    return dest


def abi3audit(env: Venv, wheel: Path) -> None:
    """abi3audit --strict on an abi3 wheel: any symbol outside the limited API
    of 3.12 fails it.  Its verdict (on a line wide enough not to wrap) is
    shown, and when it fails, the symbols it found."""
    done = subprocess.run([env.bin("abi3audit"), "--strict", "--verbose", str(wheel)],
                          capture_output=True, text=True,
                          env={**os.environ, "COLUMNS": "400", "NO_COLOR": "1"})
    report = re.sub(r" {2,}", " ", done.stdout + done.stderr).strip()
    if done.returncode != 0:
        raise CommandError(f"abi3audit --strict refused {wheel.name}:\n{report}")
    # The verdict without abi3audit's clock and emoji.
    note(report.splitlines()[-1].split(wheel.name, 1)[-1].lstrip(": ") if report
         else "abi3audit printed nothing")


def version_line(python: Path) -> str:
    return output([python, "-VV"]).splitlines()[0]


def cxx() -> str:
    """The compiler of every build but the wheel's toolchain's: CXX, or g++.
    It is named to the builds, since scikit-build-core would otherwise take
    each interpreter's own name for it (x86_64-linux-gnu-g++ for Debian's,
    g++ for pyenv's), and the compiler cache would take one compiler for two."""
    return os.environ.get("CXX", "g++")


def sanitizer_runtime(library: str) -> str:
    """The sanitizer's runtime, preloaded with the C++ library: the
    interpreter itself is built with neither, and ASan must see libstdc++'s
    __cxa_throw."""
    return " ".join(output([cxx(), f"-print-file-name={name}"]).strip()
                    for name in (library, "libstdc++.so"))


def demo(session: Session) -> None:
    env = session.built(suites.DEMO, session.newest)
    with session.steps.step("running examples/tour.py"):
        run([env.python, "examples/tour.py"])


def test(session: Session) -> None:
    for python in session.pythons:
        session.run_suite(suites.TEST_SUITE, python)
        env = session.built(suites.TEST, python)
        with session.steps.step(f"stubtest and mypy --strict on Python {python.minor}",
                                failure=f"{python.minor} stubtest/mypy"):
            cache = {"MYPY_CACHE_DIR": str(env.path / ".mypy_cache")}
            run([env.python, "-m", "mypy.stubtest", "corvantis._lumeno_core"], env=cache)
            run([env.python, "-m", "mypy", "--strict", "--cache-dir", cache["MYPY_CACHE_DIR"],
                 "examples/tour.py", "tests/typed_usage.py"])
    abi3_wheel_suite(session)
    env = session.environment("test", session.newest, "requirements/test.txt")
    with session.steps.step("the command layer's own tests (tools/tests)",
                            failure="tools/tests"):
        pytest(env.python, "tools/tests")
    session.steps.finish(f"all tests passed on {len(session.pythons)} interpreters")


def abi3_wheel_suite(session: Session) -> None:
    """One abi3 wheel, built with the oldest interpreter and checked by
    abi3audit --strict, installed alone into the oldest and the newest
    interpreter, each of which runs the public suite on it."""
    oldest, abi3 = session.pythons[0], suites.ABI3
    env = session.environment(abi3.kind, oldest, abi3.requirements)
    with session.steps.step(f"building the abi3 wheel with Python {oldest.minor}, and "
                            "abi3audit --strict on it", failure="abi3 wheel") as built:
        wheel = builds.build_wheel(env, abi3.kind, abi3.settings, builds.BUILD / "abi3-dist",
                                   extra_env={"CXX": cxx()})
        abi3audit(env, wheel)
    if not built.passed:
        return
    for python in dict.fromkeys((oldest, session.newest)):
        with session.steps.step(f"the public suite on the abi3 wheel, Python {python.version}",
                                failure=f"{python.minor} abi3 pytest"):
            installed = session.environment(f"{abi3.kind}-installed", python,
                                            "requirements/pytest.txt")
            session.uv.install(installed.python, "--no-index", "--reinstall", wheel)
            pytest(installed.python, "tests", env={"LUMENO_TEST_MODULE": "absent"})


def lint_step(session: Session) -> None:
    """clang-format, ruff, mypy --strict and shellcheck, as one step whose
    failure is collected (devkit/lint.py)."""
    env = session.tools("lint")
    with session.steps.step("formatting and lint: clang-format on the C++, ruff and mypy on "
                            "the Python, shellcheck on the shell", failure="formatting/lint"):
        run([env.python, "-m", "devkit.lint"], env=TOOLS_ON_PATH, what="devkit.lint")


def lint(session: Session) -> None:
    lint_step(session)
    session.steps.finish("the C++ is formatted, and ruff, mypy and shellcheck find nothing")


def format_sources(session: Session) -> None:
    env = session.tools("lint")
    with session.steps.step("clang-format on the C++ and ruff check --fix on the Python"):
        run([env.python, "-m", "devkit.lint", "--fix"], env=TOOLS_ON_PATH,
            what="devkit.lint --fix")


def check(session: Session) -> None:
    lint_step(session)  # first: it takes seconds
    debug, report = pythons.find_debug_python(session.env)
    missing = ""
    if debug is None and session.env.get("DEBUG_PYTHON"):
        for line in report:
            note(line)
        session.steps.failures.append(
            f"DEBUG_PYTHON={session.env['DEBUG_PYTHON']} is no usable debug build")
    elif debug is None:
        missing = (f"no CPython debug build found, so make check ran without it: "
                   f"{'; '.join(report)}.  Install Debian's with 'PYTHONPATH=tools python3 -c "
                   "\"from devkit import debian; debian.install_cpython('3.15', debug=True)\"', "
                   "or name one in DEBUG_PYTHON=...")
        banner(missing)

    # Each interpreter's suites, the debug build's, and the wheel's build's,
    # one after another.  Run beside another suite, the sweep of a cold
    # process's first NativeFault on 3.15 once never reached the allocation
    # count where the call runs untouched (it walked on past 17,000 points),
    # though it ends at 16 on its own: the sweeps stay alone.
    for python in session.pythons:
        suites_on(session, python)
    if debug is not None:
        check_on_debug_build(session, debug)
    check_wheel_build(session)

    session.steps.finish(f"all checks passed on {len(session.pythons)} interpreters"
                         f"{'' if missing else ' and on the debug build'}")
    if missing:
        banner(missing)


def suites_on(session: Session, python: Python) -> None:
    for suite in suites.CHECK_SUITES:
        session.run_suite(suite, python)


def check_wheel_build(session: Session) -> None:
    """The build users install, with its own compiler and C++ library, on the
    oldest interpreter and the newest (and with UBSan on the newest)."""
    if session.pythons[0] != session.newest:
        session.run_suite(suites.WHEEL_SUITE, session.pythons[0])
    session.run_suite(suites.WHEEL_SUITE, session.newest)
    session.run_suite(suites.WHEEL_UBSAN_SUITE, session.newest)


def check_on_debug_build(session: Session, python: Python) -> None:
    """The package built against the debug build, checked to count references
    the debug way, then the debug build's suites there."""
    env = session.built(suites.DEBUG, python)
    with session.steps.step(f"the extensions built for CPython {python.minor}'s debug build "
                            "use its reference counting",
                            failure=f"{python.minor} debug build (not really debug)") as counted:
        where = ("import corvantis._lumeno_core as core, corvantis._lumeno_testing as probes\n"
                 "print(core.__file__); print(probes.__file__)")
        for extension in output([env.python, "-c", where]).split():
            counts_references_the_debug_way(Path(extension))
    if not counted.passed:
        return  # a suite on a release-counting build would check nothing it claims to
    for suite in suites.DEBUG_SUITES:
        session.run_suite(suite, python)


# In a Py_DEBUG build, Py_INCREF and Py_DECREF keep the interpreter's total of
# references through these, so an extension built against its headers imports
# both.
DEBUG_REFCOUNT_HOOKS = ("_Py_INCREF_IncRefTotal", "_Py_DECREF_DecRefTotal")


def counts_references_the_debug_way(extension: Path) -> None:
    """CommandError unless the extension imports DEBUG_REFCOUNT_HOOKS.  One
    built against the release pyconfig.h by mistake (the debug headers reach
    it through links into the release ones, which GCC resolves with
    -isystem) still gets the debug file suffix, but counts references the
    release way, and its leaks stay out of sys.gettotalrefcount()."""
    listed = output(["nm", "-D", "--undefined-only", extension])
    imported = {line.split()[-1].split("@")[0] for line in listed.splitlines() if line.strip()}
    if missing := [hook for hook in DEBUG_REFCOUNT_HOOKS if hook not in imported]:
        raise CommandError(f"{extension}: not a debug build: it imports no "
                           f"{' or '.join(missing)}, so it counts references the release way "
                           "(built against the release pyconfig.h?)")
    note(f"{extension}: debug reference counting ({', '.join(DEBUG_REFCOUNT_HOOKS)})")


def wheel_check(session: Session) -> None:
    session.run_suite(suites.WHEEL_SUITE, session.newest)
    session.run_suite(suites.WHEEL_UBSAN_SUITE, session.newest)
    session.steps.finish(f"the whole suite passed on the wheel's build, "
                         f"Python {session.newest.version}")


def bench(session: Session, args: Sequence[str] = ()) -> None:
    for python in session.pythons:
        env = session.built(suites.TEST, python)
        log = builds.LOGS / f"bench-{python.minor}.txt"
        with session.steps.step(f"benchmark on Python {python.version}",
                                failure=f"{python.minor} benchmark"):
            status = call([env.python, "bench/bench.py", *args], log=log,
                          echo=lambda line: print(line, end="", flush=True))
            # A report, not a check: a run that printed its whole table may
            # miss targets (marked in the table) and still pass.  One that
            # stopped before its closing line did not run, and fails.
            last = (log.read_text().strip().splitlines() or [""])[-1]
            if status != 0 and not last.startswith("SOME TARGETS MISSED"):
                raise CommandError(f"the benchmark stopped (exit {status})")
            if status != 0:
                note(f"some targets missed on Python {python.minor}: a report, not a failure")
    session.steps.finish(f"benchmark ran on {len(session.pythons)} interpreters")


def coverage(session: Session) -> None:
    # The oldest interpreter and the newest: some lines run on one alone (a
    # check that only 3.12 needs, daemon threads that only 3.13 and older
    # unwind at exit), and a line counts as run when either runs it.
    pythons = list(dict.fromkeys([session.pythons[0], session.newest]))
    objects = [builds.BUILD / f"{suites.COVERAGE.kind}-{python.minor}" for python in pythons]
    for python, folder in zip(pythons, objects, strict=True):
        env = session.built(suites.COVERAGE, python)
        for counts in folder.rglob("*.gcda"):
            counts.unlink()
        session.run_suite(suites.COVERAGE_SUITE, python)
    # The code the package ships: the test module's own code is left out.
    # Branches that only exception unwinding takes, and those the compiler
    # marks unreachable, are not counted.  A line counts once, run when any
    # instance of its template runs it on any of the interpreters (not once
    # per instance, where each new instantiation, in a probe too, would add
    # lines).  Below 97% of the lines run, the command fails.
    with session.steps.step("gcovr: lines and branches of lumeno_core/src"):
        run([env.bin("gcovr"), "--root", ".", "--filter", "lumeno_core/src/",
             "--exclude", "lumeno_core/src/testing/",
             "--exclude-throw-branches", "--exclude-unreachable-branches",
             "--merge-lines", "--fail-under-line", "97",
             "--txt-metric", "line", "--txt-metric", "branch", "--txt-summary", *objects])
    session.steps.finish(f"coverage of lumeno_core/src above (counts in "
                         f"{', '.join(str(folder) for folder in objects)})")
