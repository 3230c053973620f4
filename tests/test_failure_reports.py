"""How failures are described and reported where the usual way is closed: an
underlying exception of a Python class whose str() itself fails, an error
value (not a failure) ending a destructor, an append to __all__ that fails,
and an arena asked whether memory may go back to another arena."""

import json
import subprocess
import sys
import textwrap

import pytest

from test_errors import fault_from


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("str() refused")


def test_failed_expectation_names_a_python_class_whose_str_fails(probes):
    # The class is named from the heap type itself; the message it cannot
    # give is replaced, and the str() error does not escape.
    fault = fault_from(lambda: probes.expectation_failure(UnprintableError()))
    assert type(fault).__name__ == "NativeFault"
    (message,) = fault.args
    assert message == "a result that had to be a success held an error: UnprintableError: ?"


def test_error_value_in_a_destructor_is_unraisable(probes, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert probes.destructor_error() is None
    assert [(type(s.exc_value), s.exc_value.args, s.object) for s in seen] == [
        (KeyError, ("a destructor's error",), None)]


def test_an_arena_is_equal_only_to_itself(probes):
    assert probes.arena_equality() == (True, False)


# Registering a name whose append to __all__ fails, each interpreter
# allocation of the call failed in turn (in a child: a failure there is
# fatal to nothing but the child).
APPEND_FAILING = textwrap.dedent("""\
    import json, types, _testcapi
    from corvantis import _lumeno_testing as probes
    probes.add_to_module(types.ModuleType("warm"), "warm", 0)  # its names made and kept
    outcomes = []
    for k in range(1, 30):
        module = types.ModuleType("scratch")
        module.__all__ = []  # no room yet: the append must allocate
        _testcapi.set_nomemory(k - 1, k)
        try:
            probes.add_to_module(module, "x", 1)
            outcome = None
        except BaseException as error:
            outcome = error
        _testcapi.remove_mem_hooks()
        outcomes.append(None if outcome is None else [type(outcome).__name__, str(outcome)])
        if outcome is None:
            break
    print(json.dumps(outcomes))
    """)


def test_a_failed_append_to_all_is_a_native_fault_naming_it(probes):
    pytest.importorskip("_testcapi")
    child = subprocess.run([sys.executable, "-X", "faulthandler", "-c", APPEND_FAILING],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    outcomes = json.loads(child.stdout)
    assert outcomes[-1] is None  # the last k was past every allocation: the call succeeded
    assert {kind for kind, _ in outcomes[:-1]} <= {"MemoryError", "NativeFault"}, outcomes
    faults = [message for kind, message in outcomes[:-1] if kind == "NativeFault"]
    assert len(faults) == 1, outcomes
    assert faults[0].startswith("could not append __name__ to __all__: MemoryError")
