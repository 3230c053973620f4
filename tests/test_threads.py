"""Several Python threads calling every entry point at once: every answer
stays right while the interpreter switches between them."""

import importlib.metadata
import sys
import threading
import time

import pytest

from test_formulas_registry import NAMES

DURATION = 2.0  # seconds of calls
THREADS = 6


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def test_every_entry_point_from_many_threads(core, fast_switching):
    version = importlib.metadata.version("corvantis")
    shared_registry = core.PyFormulasRegistry()
    shared_matrix = core.PyCKMMatrix.from_topology()
    values = {name: shared_registry.get(name) for name in NAMES}
    sheets = {name: core.py_get_constant(name) for name in NAMES}
    quarks = core.py_list_quarks()

    checks = [
        lambda i: core.py_list_constants() == NAMES,
        lambda i: core.py_list_quarks() == quarks,
        lambda i: core.py_get_constant(NAMES[i % 17]) == sheets[NAMES[i % 17]],
        lambda i: shared_registry.get(NAMES[i % 17]) == values[NAMES[i % 17]],
        lambda i: len(shared_registry) == 17,
        lambda i: core.PyFormulasRegistry().get(NAMES[-1 - i % 17]) == values[NAMES[-1 - i % 17]],
        lambda i: core.PyFormulasRegistry.version() == version,
        lambda i: len(core.PyQuarkRegistry()) == 0,
        lambda i: shared_matrix.is_unitary(0.0) is True,
        lambda i: shared_matrix.is_unitary(-1.0) is False,
        lambda i: shared_matrix.jarlskog() == 0.0,
        lambda i: core.PyCKMMatrix.from_topology().jarlskog() == 0.0,
        lambda i: raises(KeyError, shared_registry.get, "missing"),
        lambda i: raises(KeyError, core.py_get_constant, "missing"),
        lambda i: raises(TypeError, shared_matrix.is_unitary, "x"),
    ]
    failures = []
    counts = [0] * THREADS
    start = threading.Barrier(THREADS)
    deadline = time.monotonic() + DURATION

    def worker(index):
        start.wait()
        i = index
        while time.monotonic() < deadline:
            for check in checks:
                if not check(i):
                    failures.append((index, i))
                counts[index] += 1
            i += 1

    raised = run_threads(worker, THREADS)
    assert raised == []
    assert failures == []
    assert all(count > len(checks) for count in counts)


def run_threads(worker, count):
    """Runs worker(0) .. worker(count - 1) on threads of their own and waits
    for them all.  Returns what the workers raised, as (index, exception):
    an exception ends only its own thread, and would otherwise leave no more
    than a warning behind."""
    raised = []

    def run(index):
        try:
            worker(index)
        except BaseException as error:  # noqa: BLE001 - every one is a finding
            raised.append((index, error))

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return raised


def raises(kind, call, *args):
    try:
        call(*args)
    except kind:
        return True
    return False
