"""What the commands build, and the suites they run on those builds: one
row each.  A Build is the package built one way, in its own build tree and
environment; a Suite is one pytest run on a build.  A command says which rows
it runs on which interpreters (commands.py)."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

from devkit import ROOT, platforms


@dataclass(frozen=True)
class Build:
    """The package built one way: in build/KIND-MINOR, with these CMake
    settings (after the wheel's own toolchain for this machine, with
    `wheel_toolchain`), into .venv/KIND-MINOR with the requirements."""

    kind: str
    what: str  # as the progress line names it
    settings: tuple[str, ...]
    requirements: str = "requirements/test.txt"
    wheel_toolchain: bool = False
    cached: bool = True  # through the compiler cache (builds.compiler_cache)


TESTING = "LUMENO_TESTING=ON"  # the internal test module, built beside the extension

DEMO = Build("demo", "Release, LTO", (), requirements="requirements/build.txt")
# Not stripped: the benchmark's instruction counts (and any profiler) find
# the entry points by their names.
TEST = Build("test", "Release, LTO, with the test module",
             (TESTING, "LUMENO_WERROR=ON", "-Cinstall.strip=false"))
ASAN = Build("asan", "RelWithDebInfo, ASan and UBSan, with the test module",
             (TESTING, "-Ccmake.build-type=RelWithDebInfo", "LUMENO_SANITIZE=address"))
TSAN = Build("tsan", "RelWithDebInfo, TSan, with the test module",
             (TESTING, "-Ccmake.build-type=RelWithDebInfo", "LUMENO_SANITIZE=thread"))
# For CPython's debug build: optimised, but with assertions on, so that those
# inside the C API's inline functions check our calls too.
DEBUG = Build("dbg", "RelWithDebInfo with assertions, for CPython's debug build, with the "
              "test module", (TESTING, "LUMENO_WERROR=ON", "-Ccmake.build-type=RelWithDebInfo",
                              "CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g", "-Cinstall.strip=false"))
# Exactly as the shipped x86_64 wheel is built (zig's clang, static libc++,
# whole-program LTO, stripped); zig carries no AddressSanitizer runtime, so
# ASAN's GCC build runs that one.
WHEEL = Build("wheel-check", "the wheel's toolchain, with the test module", (TESTING,),
              wheel_toolchain=True)
WHEEL_UBSAN = Build("wheel-ubsan", "the wheel's toolchain with UBSan, with the test module",
                    (TESTING, "LUMENO_SANITIZE=undefined"), wheel_toolchain=True)
# The extension against the limited API of CPython 3.12, in a wheel tagged
# cp312-abi3: built once, with the oldest interpreter, for all of them.
LIMITED_API = ("LUMENO_LIMITED_API=ON", f"-Cwheel.py-api={platforms.ABI3_PYTHON}")
ABI3 = Build("abi3", "Release, LTO, the limited API of 3.12 (abi3)",
             (*LIMITED_API, "LUMENO_WERROR=ON"), requirements="requirements/abi3.txt")
# Not through the compiler cache: each object names where its counts go, in
# its own build tree.
COVERAGE = Build("coverage", "gcov, -O0, with the test module",
                 (TESTING, "LUMENO_COVERAGE=ON", "-Ccmake.build-type=RelWithDebInfo"),
                 requirements="requirements/coverage.txt", cached=False)


@dataclass(frozen=True)
class Suite:
    """One pytest run on a build, with the internal test module required (its
    absence fails the run instead of skipping the tests that need it).  The
    progress line and the name a failure is collected under are formatted with
    the interpreter's {minor} and {version}, or {interpreter}, its whole
    version line.  With `preload`, that sanitizer runtime is preloaded.  The
    tests that build the source tree themselves, which check the build's
    configuration and not the build a suite runs on, run with
    `source_builds` alone (make test's suite, on every interpreter)."""

    title: str
    failure: str
    build: Build
    args: tuple[str, ...] = ("tests",)
    env: Mapping[str, str] = field(default_factory=dict)
    preload: str = ""
    source_builds: bool = False


LEAKS_AND_SWEEPS = ("-m", "leaks or sweep", "tests")  # pyproject.toml leaves them out
EVERYTHING = ("-m", "", "tests")  # every test, the leak loops and the sweeps included

TEST_SUITE = Suite("pytest on Python {version}", "{minor} pytest", TEST, source_builds=True)

# intercept_tls_get_addr=0: GCC 12's AddressSanitizer misreads the block glibc
# hands a dlopen'ed module's thread-locals from its static reserve, and
# LeakSanitizer's tracer then faults at exit.  The extension's thread-locals
# hold no pointers, so not tracking them loses no leak.
CHECK_SUITES = (
    Suite("the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, "
          "Python {minor}", "{minor} asan", ASAN, preload="libasan.so", env={
              "PYTHONMALLOC": "malloc",
              "ASAN_OPTIONS": "detect_leaks=1:strict_init_order=1:intercept_tls_get_addr=0",
              "LSAN_OPTIONS": f"suppressions={ROOT}/tools/lsan.supp:print_suppressions=0",
              "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
              "HYPOTHESIS_PROFILE": "sanitized", "LUMENO_SANITIZED": "address"}),
    Suite("native threads under ThreadSanitizer, Python {minor}", "{minor} tsan", TSAN,
          ("tests/test_sanitizers.py",), preload="libtsan.so",
          env={"TSAN_OPTIONS": "halt_on_error=1", "LUMENO_SANITIZED": "thread"}),
    Suite("reference and memory leak loops and the allocation-failure sweeps, Python {minor}",
          "{minor} leaks", TEST, LEAKS_AND_SWEEPS),
)

# On the debug build the leak loops measure with sys.gettotalrefcount() too.
DEBUG_SUITES = (
    Suite("pytest on {interpreter} (debug build)", "{minor} debug build pytest", DEBUG),
    Suite("reference and memory leak loops and the allocation-failure sweeps, debug build "
          "{minor}", "{minor} debug build leaks", DEBUG, LEAKS_AND_SWEEPS),
)

WHEEL_SUITE = Suite("the whole suite on the wheel's build, Python {version}",
                    "{minor} wheel-check", WHEEL, ("-rs", *EVERYTHING))
WHEEL_UBSAN_SUITE = Suite(
    "the suite under UndefinedBehaviorSanitizer on the wheel's toolchain, Python {version}",
    "{minor} wheel-check ubsan", WHEEL_UBSAN, ("-rs", "tests"),
    env={"HYPOTHESIS_PROFILE": "sanitized", "LUMENO_SANITIZED": "undefined"})

# The failure paths count as run only when what exercises them runs: the
# leak loops and the allocation-failure sweeps are in it.
COVERAGE_SUITE = Suite("the whole suite, the leak loops and the allocation-failure sweeps "
                       "included, on the coverage build, Python {minor}", "{minor} pytest",
                       COVERAGE, ("-q", *EVERYTHING))
