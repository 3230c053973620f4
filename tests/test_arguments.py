"""Argument parsing and conversion, in the order and wording Python itself
uses for functions written in Python."""

import pytest


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "echo() missing 2 required positional arguments: 'text' and 'number'"),
        (("a",), {}, "echo() missing 1 required positional argument: 'number'"),
        (("a", 1.0, 2), {}, "echo() takes 2 positional arguments but 3 were given"),
        # Surplus positionals are found before any keyword is looked at ...
        (("a", 1.0, 2), {"nope": 1}, "echo() takes 2 positional arguments but 3 were given"),
        # ... keywords are checked in the order given ...
        (("a",), {"nope": 1, "text": "b"}, "echo() got an unexpected keyword argument 'nope'"),
        (("a",), {"text": "b", "nope": 1}, "echo() got multiple values for argument 'text'"),
        # ... and missing parameters come last.
        ((), {"nope": 1}, "echo() got an unexpected keyword argument 'nope'"),
        ((), {"number": 1.0}, "echo() missing 1 required positional argument: 'text'"),
    ],
)
def test_argument_errors_in_order(probes, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probes.echo(*args, **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.PyFormulasRegistry().get(),
         "PyFormulasRegistry.get() missing 1 required positional argument: 'name'"),
        (lambda m: m.PyFormulasRegistry().get("b3", "x"),
         "PyFormulasRegistry.get() takes 1 positional argument but 2 were given"),
        (lambda m: m.PyFormulasRegistry().get("b3", name="b3"),
         "PyFormulasRegistry.get() got multiple values for argument 'name'"),
        (lambda m: m.py_get_constant(nam="b3"),
         "py_get_constant() got an unexpected keyword argument 'nam'"),
        (lambda m: m.PyFormulasRegistry(1),
         "PyFormulasRegistry.__new__() takes 0 positional arguments but 1 was given"),
        (lambda m: m.PyFormulasRegistry(x=1),
         "PyFormulasRegistry.__new__() got an unexpected keyword argument 'x'"),
        (lambda m: m.PyQuarkRegistry(1, 2),
         "PyQuarkRegistry.__new__() takes 0 positional arguments but 2 were given"),
        (lambda m: m.PyCKMMatrix.from_topology().is_unitary(),
         "PyCKMMatrix.is_unitary() missing 1 required positional argument: 'tol'"),
        (lambda m: m.PyCKMMatrix.from_topology().is_unitary(0.1, tolerance=1),
         "PyCKMMatrix.is_unitary() got an unexpected keyword argument 'tolerance'"),
        (lambda m: m.py_get_constant(5),
         "argument 'name': 'int' object cannot be converted to 'str'"),
        (lambda m: m.PyFormulasRegistry().get(b"b3"),
         "argument 'name': 'bytes' object cannot be converted to 'str'"),
        (lambda m: m.PyCKMMatrix.from_topology().is_unitary("0.1"),
         "argument 'tol': must be real number, not str"),
    ],
)
def test_public_entries_name_themselves_and_the_parameter(core, call, message):
    with pytest.raises(TypeError) as info:
        call(core)
    assert info.value.args == (message,)


def test_keywords_work_like_positions(probes, core):
    assert probes.echo(number=2.5, text="x") == ("x", 2.5)
    assert core.py_get_constant(name="b3") == core.py_get_constant("b3")
    assert core.PyFormulasRegistry().get(name="b3") == 24.0


def test_noargs_entries_get_the_interpreters_own_error(core):
    with pytest.raises(TypeError, match=r"py_list_constants\(\) takes no arguments \(1 given\)"):
        core.py_list_constants(1)


def test_conversion_happens_in_parameter_order(probes):
    with pytest.raises(TypeError, match="argument 'text'"):
        probes.echo(1, "not a number either")


class Text(str):
    pass


class Real(float):
    pass


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "text, number, expected",
    [
        (Text("sub"), 1.0, ("sub", 1.0)),
        ("é\x00ü", -1.0, ("é\x00ü", -1.0)),  # -1.0 is a value, not a failure
        ("a", Real(2.5), ("a", 2.5)),
        ("a", 3, ("a", 3.0)),
        ("a", True, ("a", 1.0)),
        ("a", FloatLike(-1.0), ("a", -1.0)),
        ("a", IndexLike(), ("a", 7.0)),
    ],
)
def test_accepted_conversions(probes, text, number, expected):
    result = probes.echo(text, number)
    assert result == expected
    assert type(result[0]) is str and type(result[1]) is float


def test_non_typeerror_from_a_conversion_passes_unchanged(probes):
    error = ValueError("no float here")

    class Raising:
        def __float__(self):
            raise error

    with pytest.raises(ValueError) as info:
        probes.echo("a", Raising())
    assert info.value is error

    with pytest.raises(OverflowError):
        probes.echo("a", 10**400)
    with pytest.raises(UnicodeEncodeError):
        probes.echo("\ud800", 1.0)


def test_typeerror_from_a_conversion_names_the_parameter_and_keeps_its_cause(probes):
    root = KeyError("root cause")

    class Raising:
        def __float__(self):
            raise TypeError("refused") from root

    with pytest.raises(TypeError) as info:
        probes.echo("a", Raising())
    assert type(info.value) is TypeError
    assert info.value.args == ("argument 'number': refused",)
    assert info.value.__cause__ is root


def test_typeerror_subclass_from_a_conversion_passes_unchanged(probes):
    class RefusalError(TypeError):
        pass

    class Raising:
        def __float__(self):
            raise RefusalError("mine")

    with pytest.raises(RefusalError, match=r"^mine$"):
        probes.echo("a", Raising())
