"""Every kind of error value the module makes gives its native state back:
calls that fail in each way, many times over, leave _lumeno_core holding
the native blocks and bytes it held before (counted through the test
build's allocation hook)."""

import json

import pytest

CALLS = 50


class FloatRaises:
    def __float__(self):
        raise ValueError("no float")


def loads_raises(text):
    raise LookupError(text)


# Each row ends in one kind of error value: deferred with a message
# (KeyError, the argument and conversion TypeErrors), deferred from an
# object, fetched from the interpreter, or the NativeFault of an
# unrecoverable failure.
FAILING_CALLS = [
    ("miss, get", lambda core: core.PyFormulasRegistry().get("missing"), KeyError),
    ("miss, py_get_constant", lambda core: core.py_get_constant("missing"), KeyError),
    ("too many arguments", lambda core: core.py_get_constant("a", "b"), TypeError),
    ("unexpected keyword", lambda core: core.py_get_constant(nam="b3"), TypeError),
    ("missing argument", lambda core: core.PyFormulasRegistry().get(), TypeError),
    ("twice given", lambda core: core.PyFormulasRegistry().get("b3", name="b3"), TypeError),
    ("constructor argument", lambda core: core.PyQuarkRegistry(1), TypeError),
    ("not a str", lambda core: core.py_get_constant(5), TypeError),
    ("no UTF-8", lambda core: core.py_get_constant("\ud800"), UnicodeEncodeError),
    ("tol not a number", lambda core: core.PyCKMMatrix.from_topology().is_unitary("x"),
     TypeError),
    ("tol's own error", lambda core: core.PyCKMMatrix.from_topology().is_unitary(FloatRaises()),
     ValueError),
    ("no constructor", lambda core: core.PyCKMMatrix(), TypeError),
    ("json.loads raises", lambda core: core.py_get_constant("b3"), LookupError),
    ("empty name", lambda core: core.py_get_constant(""), BaseException),
]


@pytest.fixture
def native_blocks(core, probes):
    """What _lumeno_core holds natively, as (blocks, bytes), while its
    allocations are counted."""
    if not probes.attach_native_allocations(core.__file__):
        pytest.skip("this build's hook does not see every native release")
    probes.count_native_allocations(True)
    yield lambda: probes.native_allocation_counts()[1:]
    probes.count_native_allocations(False)


@pytest.mark.parametrize("label, call, kind", FAILING_CALLS, ids=[row[0] for row in FAILING_CALLS])
def test_failing_calls_give_their_native_state_back(core, native_blocks, monkeypatch, capfd,
                                                    label, call, kind):
    monkeypatch.setattr(json, "loads", loads_raises)

    def fail_once():
        with pytest.raises(kind) as info:
            call(core)
        if kind is BaseException:
            assert type(info.value).__name__ == "NativeFault"

    fail_once()  # what the first call makes once and keeps (the NativeFault class)
    held = native_blocks()
    for _ in range(CALLS):
        fail_once()
    assert native_blocks() == held, label
    capfd.readouterr()  # the empty name's reports
