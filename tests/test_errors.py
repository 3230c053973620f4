"""How failures reach Python: fetched exceptions unchanged, the SystemError
for a missing one, NativeFault and its report, resumption of a NativeFault
coming back from Python, MemoryError, unraisable failures in destructors and
the failures of registration."""

import re
import sys
import types

import pytest


def fault_from(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def test_native_fault_class(probes):
    first = fault_from(lambda: probes.fail("boom"))
    second = fault_from(lambda: probes.fail("again"))
    fault = type(first)
    assert type(second) is fault
    assert (fault.__module__, fault.__name__) == ("native_runtime", "NativeFault")
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)
    assert fault.__doc__.startswith("\n") and fault.__doc__.endswith("\n")
    assert "BaseException" in fault.__doc__
    assert first.args == ("boom",)
    assert not any(isinstance(v, type) and v is fault for v in vars(probes).values())


def test_native_fault_is_not_caught_as_an_exception(probes):
    with pytest.raises(BaseException) as info:  # noqa: PT012 - the handler inside is the test
        try:
            probes.fail("through")
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("NativeFault was caught as an Exception")
    assert type(info.value).__name__ == "NativeFault"


def test_failure_report_names_thread_location_and_message(probes, capfd):
    fault_from(lambda: probes.fail("reported here"))
    err = capfd.readouterr().err
    assert re.search(
        r"unrecoverable failure on thread \d+ at lumeno_core/src/testing/facade_probes\.cpp:\d+ "
        r"in .*: reported here\n",
        err,
    ), err


def test_native_fault_coming_back_from_python_is_resumed(probes, capfd):
    inner = None

    def callback():
        nonlocal inner
        try:
            probes.fail("deep failure")
        except BaseException as error:
            inner = error
            raise

    outer = fault_from(lambda: probes.call(callback))
    assert type(outer) is type(inner)
    assert outer is not inner
    assert outer.args == ("deep failure",)
    err = capfd.readouterr().err
    # One report at the point of failure, then the two banner lines and the
    # Python traceback of the resumed exception; no second report.
    assert err.count("unrecoverable failure") == 1
    assert "resuming a native failure" in err
    assert "the Python stack trace follows" in err
    assert "in callback" in err and "NativeFault: deep failure" in err


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("argument", [Unprintable(), "lone \ud800 surrogate"],
                         ids=["str raises", "not UTF-8"])
def test_resumed_native_fault_whose_message_cannot_be_read(probes, capfd, argument):
    fault = type(fault_from(lambda: probes.fail("the class")))
    capfd.readouterr()

    def callback():
        raise fault(argument)

    outer = fault_from(lambda: probes.call(callback))
    assert type(outer) is fault
    assert outer.args == ("NativeFault (its message could not be read)",)
    err = capfd.readouterr().err
    assert "resuming a native failure" in err and "in callback" in err
    assert probes.echo("still", 1) == ("still", 1.0)


def test_fetched_exception_passes_unchanged(probes):
    error = ValueError("mine")
    assert fault_from(lambda: probes.raise_fetched(error)) is error

    def raising():
        raise LookupError("from python")

    raised = fault_from(lambda: probes.call(raising))
    assert type(raised) is LookupError
    frames = []
    tb = raised.__traceback__
    while tb:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "raising" in frames


def test_fetch_without_pending_error_is_a_system_error(probes):
    error = fault_from(probes.fetch_without_error)
    assert type(error) is SystemError
    assert error.args == ("attempted to fetch exception but none was set",)


def test_failure_to_create_a_result_object(probes, capfd):
    error = fault_from(probes.api_failure)
    assert type(error).__name__ == "NativeFault"
    assert error.args == ("Python API call failed",)
    assert "MemoryError: simulated failure to create an object" in capfd.readouterr().err


def test_exhausted_native_memory_is_a_memory_error(probes):
    assert type(fault_from(probes.exhaust_memory)) is MemoryError
    assert probes.echo("still", 1) == ("still", 1.0)


@pytest.mark.parametrize("call", [
    lambda core: (core.PyFormulasRegistry, ()),
    lambda core: (core.py_list_constants, ()),
    lambda core: (core.PyFormulasRegistry().get, ("missing",)),
], ids=["PyFormulasRegistry()", "py_list_constants()", "registry.get(miss)"])
def test_native_allocations_that_fail_raise_memory_error(core, probes, native_allocations, call):
    # Each of the module's own allocations in the call fails in turn (the
    # whole sweep, on every entry, is test_allocation_sweep.py's): each is a
    # MemoryError that leaves nothing held, and the next call works.
    function, args = call(core)
    expected, expected_raised, _ = probes.call_failing_native_allocation(function, args, None, 0)
    k = 1
    while True:
        held = probes.native_allocation_counts()[1:]
        outcome, raised, made = probes.call_failing_native_allocation(function, args, None, k)
        if made < k:
            break
        assert raised and type(outcome) is MemoryError, (k, outcome)
        del outcome
        if native_allocations:
            assert probes.native_allocation_counts()[1:] == held, k
        again, again_raised, _ = probes.call_failing_native_allocation(function, args, None, 0)
        assert (type(again), again_raised) == (type(expected), expected_raised), k
        assert not again_raised or again.args == expected.args, k
        k += 1
    assert k > 1  # the call allocates: something was failed


@pytest.mark.parametrize(
    "throw, message, report",
    [
        (lambda p: p.throw_std_exception("went wrong"), "unexpected C++ exception: went wrong",
         "unexpected C++ exception: went wrong"),
        (lambda p: p.throw_non_exception(), "native code failed without a message",
         "unknown C++ exception"),
    ],
    ids=["std::exception", "not an exception class"],
)
def test_foreign_cpp_exception_is_a_native_fault(probes, capfd, throw, message, report):
    fault = fault_from(lambda: throw(probes))
    assert type(fault).__name__ == "NativeFault"
    assert fault.args == (message,)
    assert f"_lumeno_core: unrecoverable failure: {report}\n" in capfd.readouterr().err
    assert probes.echo("still", 1) == ("still", 1.0)


def test_failure_in_a_destructor_is_unraisable(probes, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert probes.unraisable_failure() is None
    assert len(seen) == 1
    assert type(seen[0].exc_value).__name__ == "NativeFault"
    assert seen[0].exc_value.args == ("failure during destruction",)
    assert seen[0].object is None


def test_failing_destructor_leaves_a_propagating_exception_alone(probes, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    zero = 0
    with pytest.raises(ZeroDivisionError) as info:
        # The half-built list is dropped, and the Doomed instance with it,
        # while the ZeroDivisionError is on its way out.
        [probes.Doomed(), 1 / zero]
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert [(type(s.exc_value).__name__, s.exc_value.args) for s in seen] == [
        ("NativeFault", ("a Doomed instance failed while it was destroyed",))]
    assert seen[0].exc_value.__context__ is None


class TestAddingToAModule:
    def test_creates_and_extends_all(self, probes):
        module = types.ModuleType("scratch")
        probes.add_to_module(module, "first", 1)
        probes.add_to_module(module, "second", 2)
        assert module.__all__ == ["first", "second"]
        assert (module.first, module.second) == (1, 2)

    def test_all_that_is_not_a_list(self, probes):
        module = types.ModuleType("scratch")
        module.__all__ = ("fixed",)
        with pytest.raises(TypeError, match="__all__ must be a list, not 'tuple'"):
            probes.add_to_module(module, "x", 1)
        assert not hasattr(module, "x")

    def test_failure_reading_all_passes_unchanged(self, probes):
        module = types.ModuleType("scratch")
        error = ValueError("no attributes today")

        def refuse(name):
            raise error

        module.__getattr__ = refuse
        assert fault_from(lambda: probes.add_to_module(module, "x", 1)) is error

    def test_failure_creating_all_passes_unchanged(self, probes):
        error = ValueError("no __all__ here")

        class Refusing(types.ModuleType):
            def __setattr__(self, name, value):
                if name == "__all__":
                    raise error
                super().__setattr__(name, value)

        module = Refusing("scratch")
        assert fault_from(lambda: probes.add_to_module(module, "x", 1)) is error
        assert not hasattr(module, "__all__") and not hasattr(module, "x")


def test_type_creation_failure(probes, capfd):
    error = fault_from(probes.create_broken_class)
    assert type(error) is RuntimeError
    assert error.args == ("An error occurred while initializing class Broken",)
    assert type(error.__cause__) is ValueError
    # Nothing half-made is cached: the next attempt fails the same way.
    assert type(fault_from(probes.create_broken_class)) is RuntimeError

    # A call that needs the type ends as an unrecoverable failure, after the
    # type error is printed.
    capfd.readouterr()
    fault = fault_from(lambda: probes.broken_access(object()))
    assert type(fault).__name__ == "NativeFault"
    assert fault.args == ("failed to create type object for Broken",)
    err = capfd.readouterr().err
    assert "RuntimeError: An error occurred while initializing class Broken" in err


def test_failed_expectation_renders_the_underlying_error(probes):
    def make_error():
        try:
            raise ValueError("underneath")
        except ValueError as error:
            return error

    fault = fault_from(lambda: probes.expectation_failure(make_error()))
    assert type(fault).__name__ == "NativeFault"
    (message,) = fault.args
    assert message.startswith(
        "a result that had to be a success held an error: ValueError: underneath")
    assert ", in make_error" in message
