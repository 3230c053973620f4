"""Checks that only mean something in the sanitizer builds of make check,
which set LUMENO_SANITIZED to "address" (with UndefinedBehaviorSanitizer),
"thread", or "undefined" (the wheel's toolchain with UndefinedBehaviorSanitizer
alone): the native concurrency tests run under ThreadSanitizer, and each
sanitizer is shown to report a fault of the module's own kind."""

import os
import subprocess
import sys

import pytest

SANITIZER = os.environ.get("LUMENO_SANITIZED", "")

address = pytest.mark.skipif(SANITIZER != "address", reason="AddressSanitizer build only")
thread = pytest.mark.skipif(SANITIZER != "thread", reason="ThreadSanitizer build only")
undefined = pytest.mark.skipif(SANITIZER not in ("address", "undefined"),
                               reason="UndefinedBehaviorSanitizer builds only")


def run_child(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)


@address
def test_leak_sanitizer_reports_a_leak_of_ours():
    child = run_child("import corvantis._lumeno_testing as p; p.leak_native_memory(48)")
    assert child.returncode != 0
    assert "LeakSanitizer: detected memory leaks" in child.stderr
    assert "Direct leak of 48 byte(s) in 1 object(s)" in child.stderr
    assert "leak_native_memory" in child.stderr


@address
def test_a_clean_child_exits_cleanly():
    child = run_child(
        "import corvantis._lumeno_core as c; c.py_get_constant('phi'); c.PyFormulasRegistry()")
    assert child.returncode == 0, child.stderr


@thread
def test_registry_read_from_native_threads(probes):
    # Any race ThreadSanitizer sees ends the process (halt_on_error), failing
    # the run; the answers must be right as well.
    reads, wrong = probes.read_registry_concurrently(4, 2000)
    assert (reads, wrong) == (4 * 2000 * 36, 0)


@thread
def test_registry_written_and_read_from_native_threads(probes):
    length, wrong = probes.write_and_read_concurrently(4, 2000)
    assert (length, wrong) == (17 + 2 * 2000, 0)


@thread
def test_sealed_arena_serves_native_threads_at_once(probes):
    # Once sealed, every request goes to the heap; one for no bytes used to
    # move the buffer's offset on every thread.
    for size in (0, 1, 100):
        assert probes.arena_allocate(size, 8, 4) is True


@thread
def test_thread_sanitizer_reports_a_race():
    child = run_child("import corvantis._lumeno_testing as p; p.racy_increments(4)")
    assert "WARNING: ThreadSanitizer: data race" in child.stderr
    assert "racy_increments" in child.stderr


@undefined
def test_undefined_behavior_sanitizer_reports_an_overflow_of_ours():
    reaching = run_child("import corvantis._lumeno_testing as p; print(p.overflow_int(1))")
    assert (reaching.returncode, reaching.stdout) == (0, "2147483647\n"), reaching.stderr
    past = run_child("import corvantis._lumeno_testing as p; p.overflow_int(2)")
    assert past.returncode != 0
    assert "signed integer overflow" in past.stderr
