"""Every entry point called with random mixes of positional and keyword
arguments of random types: only the exception class named for that case,
never a crash, and the module keeps working."""

import math

import pytest
from hypothesis import given, strategies as st

from test_formulas_registry import NAMES


class HostileError(Exception):
    """Raised by the hostile objects' own conversions."""


class FloatRaises:
    def __float__(self):
        raise HostileError("__float__")


class FloatReturnsStr:
    def __float__(self):
        return "not a float"


class FloatReturnsNan:
    def __float__(self):
        return math.nan


class IndexRaises:
    def __index__(self):
        raise HostileError("__index__")


class IndexHuge:
    def __index__(self):
        return 10**400


class FloatRaisesTypeError:
    def __float__(self):
        raise TypeError("refused")


class Text(str):
    """A str subclass: accepted wherever a str is."""


values = st.one_of(
    st.text(alphabet=st.characters(exclude_categories=()), max_size=6),  # surrogates, NUL
    st.sampled_from(NAMES + ["", " ", "\x00", "n_gen\x00"]),
    st.builds(Text, st.sampled_from(NAMES + ["", "x"])),
    st.binary(max_size=6),
    st.integers(min_value=-(10**400), max_value=10**400),
    st.floats(),
    st.none(),
    st.booleans(),
    st.sampled_from([FloatRaises(), FloatReturnsStr(), FloatReturnsNan(), IndexRaises(),
                     IndexHuge(), FloatRaisesTypeError(), object()]),
    st.lists(st.integers(), max_size=2),
)
keywords = st.one_of(st.sampled_from(["name", "tol", "nam", "x", "self"]),
                     st.text(alphabet=st.characters(exclude_categories=()), max_size=4))
arguments = st.tuples(st.lists(values, max_size=3),
                      st.dictionaries(keywords, values, max_size=2))


def bound_one(args, kwargs, parameter):
    """The single argument a one-parameter entry binds, or None when the
    arguments cannot bind."""
    if len(args) == 1 and not kwargs:
        return args[0]
    if not args and list(kwargs) == [parameter]:
        return kwargs[parameter]
    return None


def outcome(call, args, kwargs):
    try:
        return call(*args, **kwargs), None
    except BaseException as error:  # noqa: BLE001 - classified by the caller
        return None, error


def check_module_still_works(core):
    assert core.py_list_quarks() == ["bottom", "charm", "down", "strange", "top", "up"]
    assert core.PyFormulasRegistry().get("n_gen") == 3.0


NOARGS = {
    "py_list_constants": (lambda m: m.py_list_constants, list),
    "py_list_quarks": (lambda m: m.py_list_quarks, list),
    "PyFormulasRegistry.version": (lambda m: m.PyFormulasRegistry.version, str),
    "PyCKMMatrix.from_topology": (lambda m: m.PyCKMMatrix.from_topology, None),
    "PyCKMMatrix.jarlskog": (lambda m: m.PyCKMMatrix.from_topology().jarlskog, float),
    "PyFormulasRegistry": (lambda m: m.PyFormulasRegistry, None),
    "PyQuarkRegistry": (lambda m: m.PyQuarkRegistry, None),
}


@pytest.mark.parametrize("entry", sorted(NOARGS))
@given(arguments)
def test_entries_without_parameters(core, entry, call_args):
    args, kwargs = call_args
    get, result_type = NOARGS[entry]
    result, error = outcome(get(core), args, kwargs)
    if args or kwargs:
        assert type(error) is TypeError, error
    else:
        assert error is None
        if result_type is not None:
            assert type(result) is result_type
    check_module_still_works(core)


@given(arguments)
def test_matrix_constructor(core, call_args):
    args, kwargs = call_args
    _, error = outcome(core.PyCKMMatrix, args, kwargs)
    assert type(error) is TypeError
    assert error.args == ("No constructor defined for PyCKMMatrix",)


@pytest.mark.parametrize("entry", ["py_get_constant", "PyFormulasRegistry.get"])
@given(arguments)
def test_entries_taking_a_name(core, native_fault, entry, call_args):
    args, kwargs = call_args
    call = core.py_get_constant if entry == "py_get_constant" else core.PyFormulasRegistry().get
    result, error = outcome(call, args, kwargs)
    name = bound_one(args, kwargs, "name")
    if error is None:
        assert isinstance(name, str) and name in NAMES
        assert type(result) is (dict if entry == "py_get_constant" else float)
    elif isinstance(error, native_fault):
        assert entry == "py_get_constant" and name == ""
        assert error.args == ("py_get_constant: name must be non-empty",)
    elif type(error) is KeyError:
        assert isinstance(name, str) and name not in NAMES
        assert error.args == (f"constant `{name}` not found in registry",)
    elif type(error) is UnicodeEncodeError:
        assert isinstance(name, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in name)
    else:
        assert type(error) is TypeError, error
        assert not isinstance(name, str)  # a bound str never gives a TypeError
    check_module_still_works(core)


@given(arguments)
def test_is_unitary(core, call_args):
    args, kwargs = call_args
    result, error = outcome(core.PyCKMMatrix.from_topology().is_unitary, args, kwargs)
    tol = bound_one(args, kwargs, "tol")
    if type(tol) in (float, bool):
        assert error is None
    if error is None:
        assert type(result) is bool
    else:
        assert type(error) in (TypeError, HostileError, OverflowError), error
        if type(error) is HostileError:
            assert isinstance(tol, (FloatRaises, IndexRaises))
    check_module_still_works(core)
