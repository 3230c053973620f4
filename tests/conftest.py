"""Shared fixtures: the module under test and its internal test module."""

import importlib
import importlib.util
import os

import pytest
from hypothesis import HealthCheck, settings

settings.register_profile(
    "default", deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
# Sanitizer builds run several times slower: fewer examples, no deadline.
settings.register_profile(
    "sanitized",
    max_examples=40,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

# What the run expects of the internal test module: "required" (make test and
# make check, where a build without it must fail the run rather than skip its
# tests), "absent" (beside an installed wheel, which must not carry it), or
# unset (a plain pytest: the tests that need it skip when it is not built).
TEST_MODULE = os.environ.get("LUMENO_TEST_MODULE", "")
NOT_BUILT = "the internal test module is not built (LUMENO_TESTING=OFF)"
# What the run expects of the native core: unset, that it loads (a build or a
# wheel of the package with its core: a core that does not load fails the
# tests that use it), or "absent" (the pure-Python package installed alone,
# -Cwheel.cmake=false), where the core must not be there at all, the tests
# that need it skip, and the twins answer everything else.
CORE = os.environ.get("LUMENO_CORE", "")
NO_CORE = "the package is installed without its native core (LUMENO_CORE=absent)"


def pytest_configure(config):
    if TEST_MODULE not in ("", "required", "absent"):
        raise pytest.UsageError(f"LUMENO_TEST_MODULE={TEST_MODULE!r}: use 'required' or 'absent'")
    if CORE not in ("", "absent"):
        raise pytest.UsageError(f"LUMENO_CORE={CORE!r}: leave it unset, or use 'absent'")
    if CORE == "absent":
        # Not a core that failed to load: no core, and the twins answering.
        import corvantis

        found = importlib.util.find_spec("corvantis._lumeno_core")
        if found is not None or corvantis.native:
            raise pytest.UsageError(
                "LUMENO_CORE=absent, and the package has its native core "
                f"({found.origin if found else 'corvantis.native is True'})")
        if TEST_MODULE == "required":
            raise pytest.UsageError("LUMENO_CORE=absent leaves no core for the internal test "
                                    "module (LUMENO_TEST_MODULE=required) to test")
    if TEST_MODULE == "required":
        try:
            importlib.import_module("corvantis._lumeno_testing")
        except ImportError as error:
            raise pytest.UsageError(
                f"this run needs the internal test module, and it does not import ({error}); "
                "build with LUMENO_TESTING=ON"
            ) from error


def pytest_collection_modifyitems(items):
    """Without the core, the tests marked needs_core skip (those that use the
    core fixture skip as it is set up)."""
    if CORE != "absent":
        return
    skip = pytest.mark.skip(reason=NO_CORE)
    for item in items:
        if item.get_closest_marker("needs_core"):
            item.add_marker(skip)


@pytest.fixture(scope="session")
def core():
    if CORE == "absent":
        pytest.skip(NO_CORE)
    return importlib.import_module("corvantis._lumeno_core")


@pytest.fixture(scope="session")
def probes():
    try:
        return importlib.import_module("corvantis._lumeno_testing")
    except ImportError:
        if TEST_MODULE == "required":
            pytest.fail(NOT_BUILT + ", and this run requires it")
        pytest.skip(NOT_BUILT)


def raised_class(call):
    """The class of what call() raises, BaseException included."""
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - a NativeFault is one
        return type(error)
    pytest.fail(f"{call} raised nothing")


# No module exports its NativeFault class, and each native module makes its
# own (the test module carries its own copy of the facade): a test takes the
# class of the module it calls from what a call of it raises.
@pytest.fixture(scope="session")
def native_fault(core):
    """_lumeno_core's NativeFault, as py_get_constant("") raises it."""
    return raised_class(lambda: core.py_get_constant(""))


@pytest.fixture(scope="session")
def probes_native_fault(probes):
    """The test module's NativeFault, as its fail() raises it."""
    return raised_class(lambda: probes.fail("probe"))


@pytest.fixture
def native_allocations(core, probes):
    """_lumeno_core's native allocations counted, through its hook, and
    whether the hook sees every one given back (the sanitizer builds use the
    shared C++ library, whose own allocations it does not see)."""
    sees_every_release = probes.attach_native_allocations(core.__file__)
    probes.count_native_allocations(True)
    yield sees_every_release
    probes.count_native_allocations(False)


def pytest_terminal_summary(terminalreporter):
    """After a leak run, a table of every loop: calls made and what moved."""
    from leakcheck import REPORTS

    if not REPORTS:
        return
    write = terminalreporter.write_line
    terminalreporter.section("leak loops")
    write(f"{'loop':<40} {'calls':>8} {'refs':>6} {'total':>6} {'traced B':>9} {'rss KiB':>8} "
          f"{'heap B':>9}  verdict")
    for report in REPORTS:
        drift = sum(report.ref_drift.values()) + report.result_extra_refs
        # The interpreter's total of references: only a debug build keeps one.
        total = "-" if report.total_ref_growth is None else report.total_ref_growth
        verdict = "ok" if not report.problems() else "LEAK: " + "; ".join(report.problems())
        write(f"{report.label:<40} {report.calls:>8} {drift:>6} {total:>6} "
              f"{report.traced_growth:>9} {report.rss_growth // 1024:>8} "
              f"{report.native_growth:>9}  {verdict}")
    write(f"{len(REPORTS)} loops, {sum(r.calls for r in REPORTS)} calls in all")
