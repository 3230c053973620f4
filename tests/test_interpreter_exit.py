"""A daemon thread that is inside a call of the module when the interpreter
exits.  On CPython 3.12 and 3.13 such a thread, asking for the interpreter
lock back while the interpreter finalizes, is ended by unwinding its stack
through the module's frames; on 3.14 and later it is parked for good
instead.  Either way the process must exit as it would without the module:
status 0, nothing on standard error.

Each scenario runs in child processes, several times, because where the
thread stands when it is ended differs from run to run."""

import os
import subprocess
import sys
import textwrap

import pytest

# Every test here uses the native core.
pytestmark = pytest.mark.needs_core

RUNS = 5

# What a thread ended or parked at exit held stays allocated, on purpose: the
# references our frames keep on 3.12 and 3.13, the interpreter's own objects
# on 3.14 and later.  Under AddressSanitizer (make check) the children leave
# LeakSanitizer out: these tests are about how the process exits, not about
# the memory a dying process keeps.  Every other check stays on.
CHILD_ENV = {**os.environ}
if os.environ.get("LUMENO_SANITIZED") == "address":
    CHILD_ENV["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

# The thread calls `work` in a loop; the main thread waits until it has
# returned once, then ends.  An object of the main module sleeps in __del__,
# so finalization releases the lock while the thread is still calling in.
PRELUDE = textwrap.dedent("""\
    import threading, time
    from corvantis import _lumeno_core as core

    def run_in_daemon(work):
        running = threading.Event()
        raised = []

        def loop():
            try:
                work()
            except BaseException as error:
                raised.append(error)
                raise
            finally:
                running.set()
            while True:
                work()

        # A call that raises later ends the thread and prints its traceback,
        # which the test sees on standard error.
        threading.Thread(target=loop, daemon=True).start()
        if not running.wait(30):
            raise SystemExit("the daemon thread never completed a call")
        if raised:
            raise SystemExit(f"the daemon thread's first call raised {raised[0]!r}")
        print("calls running", flush=True)

    class Slow:
        def __del__(self):
            time.sleep(0.3)

    keeper = Slow()
    """)

SCENARIOS = {
    # The thread is ended inside json.loads, which py_get_constant calls.
    "py_get_constant": """\
        run_in_daemon(lambda: core.py_get_constant("phi"))
        """,
    # ... inside a Python __float__ that is_unitary converts its tol with,
    # while the call holds shared access to the matrix.
    "is_unitary with a Python __float__": """\
        class Tol:
            def __float__(self):
                for _ in range(50):
                    pass
                return 0.5

        matrix, tol = core.PyCKMMatrix.from_topology(), Tol()
        run_in_daemon(lambda: matrix.is_unitary(tol))
        """,
    # ... inside either of two calls, one of which builds a registry.
    "py_get_constant then PyFormulasRegistry().get": """\
        def work():
            core.py_get_constant("b3")
            core.PyFormulasRegistry().get("phi")

        run_in_daemon(work)
        """,
    # ... inside a __del__ that the call itself runs when it drops the last
    # reference to an exception: is_unitary names the parameter in a new
    # TypeError and lets the original go, and with it the frame of __float__
    # and the object that frame holds.
    "a __del__ run by the call dropping an exception": """\
        class Lingering:
            def __del__(self):
                for _ in range(200):
                    pass

        class Tol:
            def __float__(self):
                held = Lingering()
                raise TypeError("no float here")

        matrix, tol = core.PyCKMMatrix.from_topology(), Tol()

        def work():
            try:
                matrix.is_unitary(tol)
            except TypeError:
                pass

        run_in_daemon(work)
        """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_daemon_thread_inside_a_call_at_exit(scenario):
    script = PRELUDE + textwrap.dedent(SCENARIOS[scenario])
    children = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=CHILD_ENV)
                for _ in range(RUNS)]
    outcomes = []
    for child in children:
        stdout, stderr = child.communicate(timeout=120)
        outcomes.append((child.returncode, stdout, stderr))
    for status, stdout, stderr in outcomes:
        assert (status, stdout, stderr) == (0, "calls running\n", ""), \
            f"a run ended with status {status}:\n{stderr[-3000:]}"


# A reference or access count is given back only by a thread that has a
# thread state.  Calls made once the exit has begun by the exiting thread
# itself (from a __del__ run as the main module is torn down) have one, and
# must give back every reference and access count as before.
AFTER_THE_EXIT_BEGAN = textwrap.dedent("""\
    import json, sys
    from corvantis import _lumeno_core as core, _lumeno_testing as probes

    class CallsAtTeardown:
        # What __del__ needs is kept here: the module's globals may be gone.
        def __init__(self):
            self.modules = core, probes, json, sys

        def __del__(self):
            core, probes, json, sys = self.modules
            kept = object()
            probe = probes.Probe()
            registry, matrix = core.PyFormulasRegistry(), core.PyCKMMatrix.from_topology()
            watched = [kept, probe, registry, matrix, json]
            before = [sys.getrefcount(item) for item in watched]
            for _ in range(1000):
                probes.call_then_allocate(lambda: kept, (), None)  # drops its Ref to kept
                probe.call(lambda: kept)
                registry.get("phi")
                matrix.is_unitary(0.0)
                try:  # imports json: the import system may be gone by now
                    core.py_get_constant("phi")
                except ImportError:
                    pass
            after = [sys.getrefcount(item) for item in watched]
            drift = [a - b for a, b in zip(after, before)]
            held = [probes.access_count(item) for item in (probe, registry, matrix)]
            begun = sys.is_finalizing()
            sys.__stdout__.write(f"exit begun: {begun} drift: {drift} held: {held}\\n")
            sys.__stdout__.flush()

    keeper = CallsAtTeardown()
    print("exit begun before the exit:", sys.is_finalizing(), flush=True)
    """)


def test_calls_after_the_exit_began_give_back_what_they_hold(probes):
    child = subprocess.run([sys.executable, "-c", AFTER_THE_EXIT_BEGAN],
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.splitlines() == [
        "exit begun before the exit: False",
        "exit begun: True drift: [0, 0, 0, 0, 0] held: [0, 0, 0]",
    ]
