"""Allocation failures, one at a time, on every entry path (run by make
check, the way CPython tests its own modules): for k = 1, 2, ... the k-th
allocation of the call fails, until the call runs untouched.  Two sweeps:
the interpreter's allocations, and _lumeno_core's own C++ allocations
(operator new) through the native allocation hook of the test build.

Every outcome must be the call's own result or exception, MemoryError, or
(for the interpreter's allocations only) the NativeFault of an interpreter
call that had to create an object, with the message unchanged; references of
the arguments, the receiver and the three classes must not move, and the
receiver and the next call must work as before.  After a failed native
allocation, the native memory the module holds must be what it was.  The
children (allocation_sweep.py) check all that after every k.

The one crash allowed is deliberate, and only where the interpreter's
allocations fail: when even a NativeFault cannot be raised,
raise_native_fault ends the process with Py_FatalError.  A child that ends
that way is followed by a new one from the next k.

On CPython's debug build, one fault of CPython's own ends a child too: a
list append whose resize fails deallocates the item while the frame has not
saved its stack pointer, and an assertion in _Py_Dealloc aborts.  Printing a
traceback appends to lists, so the paths that print one meet it at some k;
so does a plain Python loop, with no module of ours loaded
(test_cpython_debug_build_aborts_on_a_failed_list_append).  Those points
are skipped, by number, and the sweep goes on from the next.
"""

from __future__ import annotations

import collections
import dataclasses
import importlib.util
import signal
import subprocess
import sys
import textwrap

import pytest

import allocation_sweep

pytestmark = pytest.mark.sweep

# The deliberate aborts of raise_native_fault (pyfacade/native_fault.cpp).
ALLOWED_ABORTS = (
    "_lumeno_core: could not raise NativeFault for an unrecoverable failure",
    "_lumeno_core: could not create the NativeFault class",
)
KINDS = ("result", "error", "MemoryError", "NativeFault", "RuntimeError", "abort", "skipped")

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# CPython's own abort on its debug build (see the top of this file).
DEBUG_APPEND_ABORT = ("_Py_Dealloc: Assertion `tstate->current_frame == NULL || "
                      "tstate->current_frame->stackpointer != NULL' failed")
DEBUG_APPEND_REASON = ("CPython's debug build asserts in _Py_Dealloc when a list append fails "
                       "under an injected allocation failure, with or without this module")


@dataclasses.dataclass
class Sweep:
    allocator: str
    path: str
    points: int  # allocations the call made, each failed once
    counts: collections.Counter
    leaked: list[int] | None  # native blocks and bytes held on after the points, summed


TABLE: list[Sweep] = []


class SweepTable:
    """Prints every sweep after the run, as the leak loops do."""

    def pytest_terminal_summary(self, terminalreporter):
        if not TABLE:
            return
        write = terminalreporter.write_line
        terminalreporter.section("allocation-failure sweep")
        write(f"{'allocator':<11} {'path':<40} {'points':>6} "
              + " ".join(f"{kind:>11}" for kind in KINDS) + f" {'leaked':>12}")
        for sweep in TABLE:
            leaked = "-" if sweep.leaked is None else "{} blk {} B".format(*sweep.leaked)
            write(f"{sweep.allocator:<11} {sweep.path:<40} {sweep.points:>6} "
                  + " ".join(f"{sweep.counts[kind]:>11}" for kind in KINDS) + f" {leaked:>12}")
        write(f"{len(TABLE)} paths, {sum(s.points for s in TABLE)} allocation points failed")


@pytest.fixture(scope="module", autouse=True)
def sweep_table(request, probes):
    manager = request.config.pluginmanager
    if not manager.has_plugin("allocation-sweep-table"):
        manager.register(SweepTable(), "allocation-sweep-table")


def run_sweep(mode, label, allocator="interpreter", limit=20_000):
    """Sweeps one path from k = 1 with as many children as it takes."""
    if allocator == "interpreter":
        pytest.importorskip("_testcapi")
    counts = collections.Counter()
    leaked = None
    bad = []
    skipped = []  # points where CPython's debug build aborted on its own
    k = 1
    while k <= limit:
        child = subprocess.run(
            [sys.executable, "-X", "faulthandler", allocation_sweep.__file__, mode, allocator,
             label, str(k)],
            capture_output=True, text=True, timeout=900)
        armed = finished = None
        for line in child.stdout.splitlines():
            word, number, *rest = line.split(maxsplit=2)
            if word == "arm":
                armed = int(number)
            elif word == "seen":
                kind, *leak = rest[0].split()
                counts[kind] += 1
                if leak:
                    leaked = [a + int(b) for a, b in zip(leaked or [0, 0], leak, strict=True)]
                armed = None  # this k is over
            elif word == "bad":
                bad.append(f"k={number}: {rest[0]}")
            elif word == "untouched":
                finished = int(number)
        if child.returncode == 0 and finished is not None:
            TABLE.append(Sweep(allocator, label, finished - 1, counts, leaked))
            assert counts["bad"] == 0 and not bad, "\n".join(bad)
            if skipped:
                points = "point" if len(skipped) == 1 else "points"
                pytest.skip(f"{label}: allocation {points} k={', '.join(map(str, skipped))} "
                            f"skipped, the rest passed: {DEBUG_APPEND_REASON}")
            return
        if child.returncode == 0:  # cold and import children do one k each
            k += 1
        elif (allocator == "interpreter" and child.returncode == -signal.SIGABRT
              and armed is not None and any(abort in child.stderr for abort in ALLOWED_ABORTS)):
            counts["abort"] += 1
            k = armed + 1
        elif (DEBUG_BUILD and child.returncode == -signal.SIGABRT and armed is not None
              and DEBUG_APPEND_ABORT in child.stderr):
            counts["skipped"] += 1
            skipped.append(armed)
            k = armed + 1
        else:
            pytest.fail(f"{label}: the child ended with {child.returncode} at k={armed}:\n"
                        f"{child.stdout[-2000:]}\n{child.stderr[-4000:]}")
    pytest.fail(f"{label}: still touched after {limit} allocation points")


# Paths that print an exception through the interpreter before anything has
# failed: CPython 3.13.0 can crash while printing one when an allocation
# fails (as plain _testcapi.exception_print shows, with no module of ours).
PRINTS_FIRST = {"NativeFault resumed", "creating a result failed"}
printing_crashes = pytest.mark.skipif(
    sys.version_info[:2] == (3, 13),
    reason="CPython 3.13 itself can crash printing an exception when an allocation fails")


@pytest.mark.parametrize("allocator, label", [
    *[pytest.param("interpreter", label, marks=[printing_crashes] if label in PRINTS_FIRST else [])
      for label in allocation_sweep.warm_labels()],
    *[("native", label) for label in allocation_sweep.warm_labels("native")]])
def test_entry_path(allocator, label):
    run_sweep("warm", label, allocator)


@pytest.mark.parametrize("allocator", ["interpreter", "native"])
@pytest.mark.parametrize("label", list(allocation_sweep.COLD_PATHS))
def test_first_call_of_a_process(allocator, label):
    run_sweep("cold", label, allocator)


# The fault the sweep skips on debug builds, shown without this module: from
# the k-th allocation on every one fails while Python code appends to a list.
# When CPython stops aborting here, this fails, and the skip can go.
FAILING_APPENDS = textwrap.dedent("""\
    import sys, _testcapi
    items = []
    _testcapi.set_nomemory(int(sys.argv[1]), 0)
    for i in range(200):
        items.append(i + 0.5)
    """)


@pytest.mark.skipif(not DEBUG_BUILD, reason="the fault is in CPython's debug build only")
def test_cpython_debug_build_aborts_on_a_failed_list_append():
    pytest.importorskip("_testcapi")
    ends = {}
    for k in range(1, 41):
        child = subprocess.run([sys.executable, "-c", FAILING_APPENDS, str(k)],
                               capture_output=True, text=True, timeout=60)
        ends[k] = (child.returncode, DEBUG_APPEND_ABORT in child.stderr)
    aborted = [k for k, end in ends.items() if end == (-signal.SIGABRT, True)]
    assert aborted, f"no abort in _Py_Dealloc any more: {ends}"
    # Every other point ends in the MemoryError it should.
    assert all(end == (1, False) for k, end in ends.items() if k not in aborted), ends


# From 3.13 on, CPython itself can crash importing a single-phase extension
# module when an allocation fails after its initialisation succeeded (while
# it keeps the module for later imports).  Its own _testsinglephase does,
# with no module of ours (test_cpython_crashes_importing_a_single_phase_module).
IMPORT_CRASHES = sys.version_info >= (3, 13)
import_crashes = pytest.mark.skipif(
    IMPORT_CRASHES,
    reason="CPython 3.13 to 3.15 themselves can crash importing a single-phase extension module "
           "(their own _testsinglephase too) when an allocation fails after its initialisation "
           "succeeded")


@pytest.mark.parametrize("allocator", [pytest.param("interpreter", marks=import_crashes), "native"])
def test_import(allocator):
    run_sweep("import", "import _lumeno_core", allocator)


IMPORT_TESTSINGLEPHASE = textwrap.dedent("""\
    import importlib.util, sys, _testcapi
    found = importlib.util.find_spec("_testsinglephase")
    _testcapi.set_nomemory(int(sys.argv[1]) - 1, int(sys.argv[1]))
    try:
        importlib.util.module_from_spec(found)
    except MemoryError:
        pass
    """)


@pytest.mark.skipif(not IMPORT_CRASHES, reason="CPython survives it")
def test_cpython_crashes_importing_a_single_phase_module():
    # The fault the interpreter import sweep is skipped for, shown without
    # this module.  When CPython stops crashing here, this fails, and the
    # skip can go.
    pytest.importorskip("_testcapi")
    if importlib.util.find_spec("_testsinglephase") is None:
        pytest.skip("this interpreter was built without _testsinglephase")
    ends = {k: subprocess.run([sys.executable, "-c", IMPORT_TESTSINGLEPHASE, str(k)],
                              capture_output=True, timeout=60).returncode
            for k in range(1, 81)}
    # A release build dies of SIGSEGV; a debug build mostly stops at one of
    # its assertions first (SIGABRT).  Which allocation is fatal moves with
    # the interpreter's path and environment, so any death by signal counts.
    assert any(end < 0 for end in ends.values()), f"no crash any more: {ends}"
