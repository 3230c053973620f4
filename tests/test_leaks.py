"""Reference and memory leak loops over every public entry point, on its
success path and on each of its failure paths (run by make check)."""

import json
import sys

import pytest

from leakcheck import TOTAL_REFS_NOISE, measure

debug_build = hasattr(sys, "gettotalrefcount")

pytestmark = pytest.mark.leaks
pytest.importorskip("corvantis._lumeno_testing",
                    reason="the internal test module is not built (LUMENO_TESTING=OFF)")

CALLS = 50_000  # per loop, for the cheap calls
SLOW_CALLS = 10_000  # for calls that build a registry or go through json


class Floaty:
    def __float__(self):
        raise ValueError("no float")


def cases(core, probes, fault):
    registry = core.PyFormulasRegistry()
    quarks = core.PyQuarkRegistry()
    matrix = core.PyCKMMatrix.from_topology()
    name, miss, empty, number = "sterile_check", "nope", "", 5
    surrogate = "\ud800"
    raising = Floaty()
    tol = 0.5
    bad_tol = "0.5"
    return [
        # label, call, arguments watched, calls, expected exception
        ("py_list_constants()", core.py_list_constants, {}, SLOW_CALLS, None),
        ("py_list_constants(1)", lambda: core.py_list_constants(number),
         {"arg": number}, CALLS, TypeError),
        ("py_list_quarks()", core.py_list_quarks, {}, CALLS, None),
        ("py_get_constant(hit)", lambda: core.py_get_constant(name),
         {"name": name}, SLOW_CALLS, None),
        ("py_get_constant(name=hit)", lambda: core.py_get_constant(name=name),
         {"name": name}, SLOW_CALLS, None),
        ("py_get_constant(miss)", lambda: core.py_get_constant(miss),
         {"name": miss}, SLOW_CALLS, KeyError),
        ("py_get_constant('')", lambda: core.py_get_constant(empty), {}, SLOW_CALLS, BaseException),
        ("py_get_constant(5)", lambda: core.py_get_constant(number),
         {"arg": number}, CALLS, TypeError),
        ("py_get_constant(surrogate)", lambda: core.py_get_constant(surrogate),
         {"arg": surrogate}, CALLS, UnicodeEncodeError),
        ("py_get_constant(nam=)", lambda: core.py_get_constant(nam=name),
         {"name": name}, CALLS, TypeError),
        ("PyFormulasRegistry()", core.PyFormulasRegistry, {}, SLOW_CALLS, None),
        ("PyFormulasRegistry(1)", lambda: core.PyFormulasRegistry(number),
         {"arg": number}, CALLS, TypeError),
        ("registry.get(hit)", lambda: registry.get(name),
         {"self": registry, "name": name}, CALLS, None),
        ("registry.get(miss)", lambda: registry.get(miss),
         {"self": registry, "name": miss}, CALLS, KeyError),
        ("registry.get(5)", lambda: registry.get(number), {"self": registry}, CALLS, TypeError),
        ("registry.get(surrogate)", lambda: registry.get(surrogate),
         {"self": registry, "arg": surrogate}, CALLS, UnicodeEncodeError),
        ("registry.get()", lambda: registry.get(), {"self": registry}, CALLS, TypeError),
        ("len(registry)", lambda: len(registry), {"self": registry}, CALLS, None),
        ("PyFormulasRegistry.version()", core.PyFormulasRegistry.version, {}, CALLS, None),
        ("PyQuarkRegistry()", core.PyQuarkRegistry, {}, CALLS, None),
        ("PyQuarkRegistry(x=1)", lambda: core.PyQuarkRegistry(x=number),
         {"arg": number}, CALLS, TypeError),
        ("len(quarks)", lambda: len(quarks), {"self": quarks}, CALLS, None),
        ("PyCKMMatrix.from_topology()", core.PyCKMMatrix.from_topology, {}, CALLS, None),
        ("PyCKMMatrix()", lambda: core.PyCKMMatrix(), {}, CALLS, TypeError),
        ("matrix.is_unitary(tol)", lambda: matrix.is_unitary(tol),
         {"self": matrix, "tol": tol}, CALLS, None),
        ("matrix.is_unitary(tol=)", lambda: matrix.is_unitary(tol=tol),
         {"self": matrix, "tol": tol}, CALLS, None),
        ("matrix.is_unitary('0.5')", lambda: matrix.is_unitary(bad_tol),
         {"self": matrix, "tol": bad_tol}, CALLS, TypeError),
        ("matrix.is_unitary(raising)", lambda: matrix.is_unitary(raising),
         {"self": matrix, "tol": raising}, CALLS, ValueError),
        ("matrix.is_unitary()", lambda: matrix.is_unitary(), {"self": matrix}, CALLS, TypeError),
        ("matrix.jarlskog()", matrix.jarlskog, {"self": matrix}, CALLS, None),
        # Failure paths that only the test module can reach.
        ("NativeFault resumed", lambda: probes.call(lambda: probes.fail("x")),
         {}, SLOW_CALLS, fault),
        ("fetched exception", lambda: probes.raise_fetched(KeyError("x")), {}, CALLS, KeyError),
        ("nothing to fetch", probes.fetch_without_error, {}, CALLS, SystemError),
        ("native memory exhausted", probes.exhaust_memory, {}, CALLS, MemoryError),
    ]


def all_cases():
    # The parameters are built per test from the session's modules; here only
    # their labels are needed for the test ids.
    import corvantis._lumeno_core as core
    import corvantis._lumeno_testing as probes

    return [case[0] for case in cases(core, probes, BaseException)]


@pytest.mark.parametrize("label", all_cases())
def test_no_leak(core, probes, probes_native_fault, label):
    _, call, watched, calls, expect = next(
        case for case in cases(core, probes, probes_native_fault) if case[0] == label
    )
    watched = {**watched, "PyFormulasRegistry": core.PyFormulasRegistry,
               "PyQuarkRegistry": core.PyQuarkRegistry, "PyCKMMatrix": core.PyCKMMatrix}
    report = measure(label, call, watched, calls, expect)
    assert report.problems() == []


def test_raising_json_loads_does_not_leak(core, monkeypatch):
    # A new exception each call: raising one object again and again would
    # grow its own traceback, which is no leak of ours.
    def loads(text):
        raise ValueError(text)

    monkeypatch.setattr(json, "loads", loads)
    report = measure("py_get_constant(raising loads)", lambda: core.py_get_constant("phi"),
                     {"loads": loads}, SLOW_CALLS, ValueError)
    assert report.problems() == []


def test_failed_json_import_does_not_leak(core, monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    report = measure("py_get_constant(no json)", lambda: core.py_get_constant("phi"), {},
                     SLOW_CALLS, ImportError)
    assert report.problems() == []


def test_the_check_flags_a_leaked_reference(probes):
    kept = object()
    report = measure("deliberate: leak_reference(kept)", lambda: probes.leak_reference(kept),
                     {"kept": kept}, 5_000)
    assert report.ref_drift["kept"] == 5_000
    expected = ["kept gained 5000 references"]
    if debug_build:
        expected.append("total references grew by 5000")
    assert report.problems() == expected


@pytest.mark.skipif(not debug_build,
                    reason="only CPython's debug build keeps a total of references")
def test_the_total_of_references_flags_a_leak_nothing_watched_shows(probes):
    # A new object kept alive on every call: no watched count moves, the
    # total does, by the one reference kept per call.
    report = measure("deliberate: leak_reference(object()), total",
                     lambda: probes.leak_reference(object()), {}, 5_000)
    assert report.ref_drift == {}
    assert 5_000 <= report.total_ref_growth <= 5_000 + TOTAL_REFS_NOISE
    assert "total references grew by" in "; ".join(report.problems())


def test_the_check_flags_a_leaked_object(probes):
    # A new object kept alive on every call: nothing watched drifts, but the
    # traced memory grows.  Enough calls that the growth clears the noise
    # allowance where an object() takes 8 bytes (a 32-bit machine), not 16.
    report = measure("deliberate: leak_reference(object())",
                     lambda: probes.leak_reference(object()), {}, 20_000)
    assert any("traced memory grew" in problem for problem in report.problems())


def test_the_check_flags_lost_native_memory(probes):
    # tracemalloc does not see native allocations; the native heap does, and
    # the resident set, given enough of them.
    report = measure("deliberate: leak_native_memory(64)", lambda: probes.leak_native_memory(64),
                     {}, 50_000)
    assert report.native_growth >= 64 * 50_000
    assert any("native heap grew" in problem for problem in report.problems())
    big = measure("deliberate: leak_native_memory(4096)",
                  lambda: probes.leak_native_memory(4096), {}, 2_000)
    assert any("resident set grew" in problem for problem in big.problems())
