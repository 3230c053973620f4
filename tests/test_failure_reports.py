"""How failures are described and reported where the usual way is closed: an
underlying exception of a Python class whose str() itself fails, an error
value (not a failure) ending a destructor, and an arena asked whether memory
may go back to another arena."""

import sys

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
