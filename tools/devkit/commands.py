"""The commands a person types (make demo, test, check, lint, format, bench,
wheel-check, coverage; make wheels is in wheels.py).  Each finds the
interpreters itself, works in its own environments and build trees, and
raises CommandError when its work did not run or did not pass; a failure on one
interpreter is collected and the next one still runs."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Mapping, Sequence
from pathlib import Path

from devkit import builds, platforms, pythons, zig
from devkit.envs import ROOT, Uv, Venv
from devkit.pythons import Python
from devkit.steps import CommandError, Steps, banner, note, say, show_end_of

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

    def built(self, kind: str, python: Python, requirements: str, what: str,
              settings: Sequence[str], *, extra_env: Mapping[str, str] | None = None) -> Venv:
        """.venv/KIND-MINOR with the requirements and the package built in
        build/KIND-MINOR as the settings ask."""
        env = self.environment(kind, python, requirements)
        with self.steps.step(f"building corvantis for {python.minor} ({what})"):
            builds.install_into(env, f"{kind}-{python.minor}", settings, extra_env=extra_env)
        return env


def pytest(python: Path, *args: str | Path, cwd: Path = ROOT,
           env: Mapping[str, str] | None = None, log: Path | None = None) -> None:
    """pytest, where "no tests ran" is a failure, not a pass.  With `log`, its
    output goes there (a run beside others), and only its summary line to
    the terminal, or its last lines when it fails."""
    command = [str(python), "-m", "pytest", *map(str, args)]
    environment = {**os.environ, **(env or {})}
    if log is None:
        status = subprocess.run(command, cwd=cwd, env=environment).returncode
    else:
        log.parent.mkdir(parents=True, exist_ok=True)
        with log.open("w") as out:
            status = subprocess.run(command, cwd=cwd, env=environment, stdout=out,
                                    stderr=subprocess.STDOUT).returncode
        if status == 0:
            summary = log.read_text(errors="replace").rstrip().splitlines()
            note(summary[-1].strip("= ") if summary else "(no output)")
        else:
            show_end_of(log, 40)
    if status == 5:
        raise CommandError("pytest collected no tests: nothing was checked")
    if status != 0:
        raise CommandError("" if log is None else f"pytest failed; its output is in {log}")


def version_line(python: Path) -> str:
    return subprocess.run([str(python), "-VV"], capture_output=True, text=True,
                          check=True).stdout.splitlines()[0]


def demo(session: Session) -> None:
    env = session.built("demo", session.newest, "requirements/build.txt", "Release, LTO", [])
    with session.steps.step("running examples/tour.py"):
        _run([env.python, "examples/tour.py"])


def test(session: Session) -> None:
    for python in session.pythons:
        env = session.built("test", python, "requirements/test.txt", builds.TEST_WHAT,
                            builds.TEST_BUILD)
        # Every test that needs the internal test module runs: its absence
        # fails the run instead of skipping them.
        with session.steps.step(f"pytest on Python {python.version}",
                                failure=f"{python.minor} pytest"):
            pytest(env.python, "tests", env={"LUMENO_TEST_MODULE": "required"})
        with session.steps.step(f"stubtest and mypy --strict on Python {python.minor}",
                                failure=f"{python.minor} stubtest/mypy"):
            cache = {"MYPY_CACHE_DIR": str(env.path / ".mypy_cache")}
            _run([env.python, "-m", "mypy.stubtest", "corvantis._lumeno_core"], env=cache)
            _run([env.python, "-m", "mypy", "--strict", "--cache-dir", cache["MYPY_CACHE_DIR"],
                  "examples/tour.py", "tests/typed_usage.py"])
    env = session.environment("test", session.newest, "requirements/test.txt")
    with session.steps.step("the command layer's own tests (tools/tests)",
                            failure="tools/tests"):
        pytest(env.python, "-p", "no:cacheprovider", "tools/tests")
    session.steps.finish(f"all tests passed on {len(session.pythons)} interpreters")


def lint_step(session: Session) -> None:
    """clang-format, ruff, mypy --strict and shellcheck, as one step whose
    failure is collected (devkit/lint.py)."""
    env = session.tools("lint")
    with session.steps.step("formatting and lint: clang-format on the C++, ruff and mypy on "
                            "the Python, shellcheck on the shell", failure="formatting/lint"):
        _run([env.python, "-m", "devkit.lint"], env=TOOLS_ON_PATH, what="devkit.lint")


def lint(session: Session) -> None:
    lint_step(session)
    session.steps.finish("the C++ is formatted, and ruff, mypy and shellcheck find nothing")


def format_sources(session: Session) -> None:
    env = session.tools("lint")
    with session.steps.step("clang-format on the C++ and ruff check --fix on the Python"):
        _run([env.python, "-m", "devkit.lint", "--fix"], env=TOOLS_ON_PATH,
             what="devkit.lint --fix")


def sanitizer_runtime(library: str) -> str:
    """The sanitizer's runtime, preloaded with the C++ library: the
    interpreter itself is built with neither, and ASan must see libstdc++'s
    __cxa_throw."""
    compiler = os.environ.get("CXX", "g++")
    return " ".join(subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                                   text=True, check=True).stdout.strip()
                    for name in (library, "libstdc++.so"))


SANITIZER_BUILD = ("LUMENO_TESTING=ON", "-Ccmake.build-type=RelWithDebInfo")


def check(session: Session) -> None:
    lint_step(session)  # first: it takes seconds
    for python in session.pythons:
        minor = python.minor
        env = session.built("asan", python, "requirements/test.txt",
                            "RelWithDebInfo, ASan and UBSan, with the test module",
                            [*SANITIZER_BUILD, "LUMENO_SANITIZE=address"])
        with session.steps.step("the whole suite under AddressSanitizer and "
                                f"UndefinedBehaviorSanitizer, Python {minor}",
                                failure=f"{minor} asan"):
            # intercept_tls_get_addr=0: GCC 12's AddressSanitizer misreads the
            # block glibc hands a dlopen'ed module's thread-locals from its
            # static reserve, and LeakSanitizer's tracer then faults at exit.
            # The extension's thread-locals hold no pointers, so not tracking
            # them loses no leak.
            pytest(env.python, "-p", "no:cacheprovider", "tests", env={
                "LD_PRELOAD": sanitizer_runtime("libasan.so"), "PYTHONMALLOC": "malloc",
                "ASAN_OPTIONS": "detect_leaks=1:strict_init_order=1:intercept_tls_get_addr=0",
                "LSAN_OPTIONS": f"suppressions={ROOT}/tools/lsan.supp:print_suppressions=0",
                "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
                "HYPOTHESIS_PROFILE": "sanitized", "LUMENO_SANITIZED": "address",
                "LUMENO_TEST_MODULE": "required"})

        env = session.built("tsan", python, "requirements/test.txt",
                            "RelWithDebInfo, TSan, with the test module",
                            [*SANITIZER_BUILD, "LUMENO_SANITIZE=thread"])
        with session.steps.step(f"native threads under ThreadSanitizer, Python {minor}",
                                failure=f"{minor} tsan"):
            pytest(env.python, "-p", "no:cacheprovider", "tests/test_sanitizers.py", env={
                "LD_PRELOAD": sanitizer_runtime("libtsan.so"), "TSAN_OPTIONS": "halt_on_error=1",
                "LUMENO_SANITIZED": "thread", "LUMENO_TEST_MODULE": "required"})

        env = session.built("test", python, "requirements/test.txt", builds.TEST_WHAT,
                            builds.TEST_BUILD)
        with session.steps.step("reference and memory leak loops and the allocation-failure "
                                f"sweeps, Python {minor}", failure=f"{minor} leaks"):
            pytest(env.python, "-p", "no:cacheprovider", "-m", "leaks or sweep", "tests",
                   env={"LUMENO_TEST_MODULE": "required"})

    debug, report = pythons.find_debug_python(session.env)
    missing = ""
    if debug is not None:
        check_on_debug_build(session, debug)
    elif session.env.get("DEBUG_PYTHON"):
        for line in report:
            note(line)
        session.steps.failures.append(
            f"DEBUG_PYTHON={session.env['DEBUG_PYTHON']} is no usable debug build")
    else:
        missing = (f"no CPython debug build found, so make check ran without it: "
                   f"{'; '.join(report)}.  Install one with 'PYTHONPATH=tools python3 -m "
                   "devkit.debian cpython 3.15-dbg', or name it in DEBUG_PYTHON=...")
        banner(missing)

    # The build users install, with its own compiler and C++ library, on the
    # oldest interpreter and the newest (and with UBSan on the newest).
    if session.pythons[0] != session.newest:
        wheel_check_on(session, session.pythons[0], ubsan=False)
    wheel_check_on(session, session.newest)

    session.steps.finish(f"all checks passed on {len(session.pythons)} interpreters"
                         f"{'' if missing else ' and on the debug build'}")
    if missing:
        banner(missing)


# The build for CPython's debug build: optimised, but with assertions on, so
# that those inside the C API's inline functions check our calls too.
DEBUG_BUILD = ("LUMENO_TESTING=ON", "LUMENO_WERROR=ON", "-Ccmake.build-type=RelWithDebInfo",
               "CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g", "-Cinstall.strip=false")


def check_on_debug_build(session: Session, python: Python) -> None:
    """The package built against the debug build (checked to count references
    the debug way), then the whole suite, the leak loops (measured with
    sys.gettotalrefcount() as well) and the allocation-failure sweeps there."""
    minor = python.minor
    env = session.built("dbg", python, "requirements/test.txt",
                        "RelWithDebInfo with assertions, for CPython's debug build, with the "
                        "test module", DEBUG_BUILD)
    with session.steps.step(f"the extensions built for CPython {minor}'s debug build use its "
                            "reference counting", failure=f"{minor} debug build (not really "
                            "debug)") as counted:
        where = ("import corvantis._lumeno_core as core, corvantis._lumeno_testing as probes\n"
                 "print(core.__file__); print(probes.__file__)")
        files = subprocess.run([str(env.python), "-c", where], capture_output=True, text=True,
                               check=True).stdout.split()
        _run([env.python, "-m", "devkit.check_debug_build", *files], env=TOOLS_ON_PATH)
    if not counted.passed:
        return  # a suite on a release-counting build would check nothing it claims to
    with session.steps.step(f"pytest on {version_line(env.python)} (debug build)",
                            failure=f"{minor} debug build pytest"):
        pytest(env.python, "-p", "no:cacheprovider", "tests",
               env={"LUMENO_TEST_MODULE": "required"})
    with session.steps.step("reference and memory leak loops and the allocation-failure "
                            f"sweeps, debug build {minor}", failure=f"{minor} debug build leaks"):
        pytest(env.python, "-p", "no:cacheprovider", "-m", "leaks or sweep", "tests",
               env={"LUMENO_TEST_MODULE": "required"})


def wheel_check_on(session: Session, python: Python, *, ubsan: bool = True) -> None:
    """The extension and the internal test module built exactly as the
    shipped x86_64 wheel is (zig's clang, static libc++, whole-program LTO,
    stripped), then the whole suite there: the leak loops, the allocation
    sweeps and the interpreter-exit tests included.  Then, with `ubsan`, the
    same build with UndefinedBehaviorSanitizer, and the suite on it.  (zig carries no
    AddressSanitizer runtime; make check's GCC build runs that one.)"""
    toolchain = ["LUMENO_TESTING=ON",
                 *zig.wheel_settings(platforms.NATIVE, zig.executable(session.tools("zig")))]
    env = session.built("wheel-check", python, "requirements/test.txt",
                        "the wheel's toolchain, with the test module", toolchain)
    with session.steps.step(f"the whole suite on the wheel's build, Python {python.version}",
                            failure=f"{python.minor} wheel-check"):
        pytest(env.python, "-p", "no:cacheprovider", "-m", "", "-rs", "tests",
               env={"LUMENO_TEST_MODULE": "required"})
    if not ubsan:
        return
    env = session.built("wheel-ubsan", python, "requirements/test.txt",
                        "the wheel's toolchain with UBSan, with the test module",
                        [*toolchain, "LUMENO_SANITIZE=undefined"])
    with session.steps.step("the suite under UndefinedBehaviorSanitizer on the wheel's "
                            f"toolchain, Python {python.version}",
                            failure=f"{python.minor} wheel-check ubsan"):
        pytest(env.python, "-p", "no:cacheprovider", "-rs", "tests",
               env={"LUMENO_TEST_MODULE": "required", "HYPOTHESIS_PROFILE": "sanitized",
                    "LUMENO_SANITIZED": "undefined"})


def wheel_check(session: Session) -> None:
    wheel_check_on(session, session.newest)
    session.steps.finish(f"the whole suite passed on the wheel's build, "
                         f"Python {session.newest.version}")


def bench(session: Session, args: Sequence[str]) -> None:
    for python in session.pythons:
        env = session.built("test", python, "requirements/test.txt", builds.TEST_WHAT,
                            builds.TEST_BUILD)
        log = builds.LOGS / f"bench-{python.minor}.txt"
        with session.steps.step(f"benchmark on Python {python.version}",
                                failure=f"{python.minor} benchmark"):
            status = _tee([env.python, "bench/bench.py", *args], log)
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
    python = session.newest
    env = session.built("coverage", python, "requirements/coverage.txt",
                        "gcov, -O0, with the test module",
                        ["LUMENO_TESTING=ON", "LUMENO_COVERAGE=ON",
                         "-Ccmake.build-type=RelWithDebInfo"])
    objects = builds.BUILD / f"coverage-{python.minor}"
    for counts in objects.rglob("*.gcda"):
        counts.unlink()
    # The whole suite, the leak loops and the allocation-failure sweeps
    # included: they are what runs most failure paths.  The sweeps' children
    # write their counts at exit as the suite's own process does.
    with session.steps.step(f"the whole suite, leak loops and sweeps included, on the coverage "
                            f"build, Python {python.minor}", failure=f"{python.minor} pytest"):
        pytest(env.python, "-p", "no:cacheprovider", "-q", "-m", "", "tests",
               env={"LUMENO_TEST_MODULE": "required"})
    # The code the package ships: the test module's own code is left out.
    # Branches that only exception unwinding takes, and those the compiler
    # marks unreachable, are not counted.  A line counts once, run when any
    # instance of its template runs it (not once per instance, where each
    # new instantiation, in a probe too, would add lines); a line of braces
    # alone, whose only code is the unwinding cleanup, is not a line of code.
    with session.steps.step("gcovr: lines and branches of lumeno_core/src"):
        _run([env.bin("gcovr"), "--root", ".", "--object-directory", objects,
              "--filter", "lumeno_core/src/", "--exclude", "lumeno_core/src/testing/",
              "--exclude-throw-branches", "--exclude-unreachable-branches",
              "--merge-lines", "--exclude-noncode-lines",
              "--txt-metric", "line", "--txt-metric", "branch", "--txt-summary"])
    session.steps.finish(f"coverage of lumeno_core/src above (counts in {objects})")


def _run(command: Sequence[str | Path], *, env: Mapping[str, str] | None = None,
         what: str = "") -> None:
    status = subprocess.run([str(c) for c in command], cwd=ROOT,
                            env={**os.environ, **(env or {})}).returncode
    if status != 0:
        raise CommandError(f"{what or Path(str(command[0])).name} exited with status {status}")


def _tee(command: Sequence[str | Path], log: Path) -> int:
    """Runs a command with its output on the terminal and in `log`."""
    log.parent.mkdir(parents=True, exist_ok=True)
    with log.open("w") as out, subprocess.Popen(
            [str(c) for c in command], cwd=ROOT, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True) as process:
        assert process.stdout is not None
        for line in process.stdout:
            print(line, end="", flush=True)
            out.write(line)
    return process.returncode
