"""py_get_constant and the datasheet's JSON text: exact bytes for every
entry, the number rule, the escape table, and json.loads taken as found."""

import importlib
import json
import math
import re
import struct
import sys

import pytest
from hypothesis import example, given, strategies as st

import corvantis

from test_formulas_registry import NAMES

TEXTS = {
    "b3": '{"name":"b3","status":"Seed","uncertainty":null,'
          '"units":"dimensionless","value":24.0}',
    "chi_eff": '{"name":"chi_eff","status":"Seed","uncertainty":null,'
               '"units":"dimensionless","value":72.0}',
    "gamma_em": '{"name":"gamma_em","status":"Seed","uncertainty":null,'
                '"units":"dimensionless","value":0.5772156649015329}',
    "h0_central": '{"name":"h0_central","status":"Pending","uncertainty":null,'
                  '"units":"km/s/Mpc","value":0.0}',
    "jc_constant": '{"name":"jc_constant","status":"Seed","uncertainty":null,'
                   '"units":"count","value":153.0}',
    "logic_closure": '{"name":"logic_closure","status":"Seed","uncertainty":null,'
                     '"units":"count","value":288.0}',
    "m_tau_mev": '{"name":"m_tau_mev","status":"Pending","uncertainty":null,'
                 '"units":"MeV","value":0.0}',
    "n_gen": '{"name":"n_gen","status":"Seed","uncertainty":null,'
             '"units":"count","value":3.0}',
    "n_gen_sq": '{"name":"n_gen_sq","status":"Pending","uncertainty":null,'
                '"units":"count","value":0.0}',
    "phi": '{"name":"phi","status":"Seed","uncertainty":null,'
           '"units":"dimensionless","value":1.618033988749895}',
    "roots_total": '{"name":"roots_total","status":"Seed","uncertainty":null,'
                   '"units":"count","value":288.0}',
    "sterile_check": '{"name":"sterile_check","status":"Pending","uncertainty":null,'
                     '"units":"count","value":0.0}',
    "sterile_sector": '{"name":"sterile_sector","status":"Seed","uncertainty":null,'
                      '"units":"count","value":163.0}',
    "topo_gen_check": '{"name":"topo_gen_check","status":"Pending","uncertainty":null,'
                      '"units":"count","value":0.0}',
    "v_higgs_mev": '{"name":"v_higgs_mev","status":"Pending","uncertainty":null,'
                   '"units":"MeV","value":0.0}',
    "visible_sector": '{"name":"visible_sector","status":"Seed","uncertainty":null,'
                      '"units":"count","value":125.0}',
    "w0_central": '{"name":"w0_central","status":"Pending","uncertainty":null,'
                  '"units":"dimensionless","value":0.0}',
}


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


@pytest.fixture
def recorded_loads(monkeypatch):
    """Replaces json.loads with a recorder that still answers like loads."""
    calls = []

    def loads(*args, **kwargs):
        calls.append((args, kwargs))
        return json.JSONDecoder().decode(args[0])

    monkeypatch.setattr(json, "loads", loads)
    return calls


def test_worked_example_is_79_bytes(recorded_loads, core):
    core.py_get_constant("n_gen")
    assert recorded_loads == [((TEXTS["n_gen"],), {})]
    assert len(TEXTS["n_gen"].encode()) == 79


@pytest.mark.parametrize("name", NAMES)
def test_every_datasheet(recorded_loads, core, name):
    sheet = core.py_get_constant(name)
    assert recorded_loads == [((TEXTS[name],), {})]
    assert list(sheet) == ["name", "status", "uncertainty", "units", "value"]
    assert sheet["name"] == name and sheet["uncertainty"] is None
    assert type(sheet["value"]) is float
    assert bits(sheet["value"]) == bits(core.PyFormulasRegistry().get(name))


@pytest.mark.parametrize("name", NAMES)
def test_the_package_answers_every_datasheet(name):
    # From whichever side answers: the native core, or the pure-Python twins
    # where the package is installed without it.
    sheet = corvantis.Get(name)
    want = json.loads(TEXTS[name])
    assert list(sheet) == list(want) and sheet == want
    assert bits(sheet["value"]) == bits(want["value"])


def test_datasheet_of_an_entry_with_an_uncertainty_and_odd_text(probes):
    entry = {"name": 'q"\\/\x01é', "value": -0.0, "units": "\n", "uncertainty": 1.5e-7,
             "status": "Cached", "dependencies": ["x"], "expression": "x"}
    assert probes.datasheet_json(entry) == (
        '{"name":"q\\"\\\\/\\u0001é","status":"Cached","uncertainty":1.5e-7,'
        '"units":"\\n","value":-0.0}')
    entry.update(value=math.inf, uncertainty=math.nan)
    assert probes.datasheet_json(entry).endswith('"uncertainty":null,"units":"\\n","value":null}')


def test_datasheet_longer_than_its_first_128_bytes(probes):
    # The text outgrows the buffer's room inside it and moves to the heap.
    entry = {"name": "n" * 100, "value": 1.5, "units": "\x02" * 40, "uncertainty": None,
             "status": "Seed", "dependencies": [], "expression": None}
    assert probes.datasheet_json(entry) == (
        '{"name":"' + "n" * 100 + '","status":"Seed","uncertainty":null,"units":"'
        + "\\u0002" * 40 + '","value":1.5}')


@pytest.mark.parametrize(
    "value, text",
    [
        (3.0, "3.0"), (288.0, "288.0"), (1.618033988749895, "1.618033988749895"),
        (0.5772156649015329, "0.5772156649015329"), (1e15, "1000000000000000.0"),
        (1e16, "1e+16"), (1e-5, "0.00001"), (1e-6, "1e-6"), (1.5e-7, "1.5e-7"),
        (0.0, "0.0"), (-0.0, "-0.0"), (-2.5, "-2.5"), (123456.789, "123456.789"),
        (1.2345e-5, "0.000012345"), (9999999999999998.0, "9999999999999998.0"),
        (5e-324, "5e-324"), (sys.float_info.max, "1.7976931348623157e+308"),
        (math.inf, "null"), (-math.inf, "null"), (math.nan, "null"),
    ],
)
def test_number_rule_table(probes, value, text):
    assert probes.json_number(value) == text


def significant_digits(text):
    mantissa = re.split("[eE]", text.lstrip("-"))[0]
    return mantissa.replace(".", "").strip("0")


finite_bits = st.integers(min_value=0, max_value=2**64 - 1).filter(
    lambda b: (b >> 52) & 0x7FF != 0x7FF
)


@given(finite_bits)
@example(0)  # +0.0
@example(1 << 63)  # -0.0
@example(1)  # the smallest subnormal
@example(0x000FFFFFFFFFFFFF)  # the largest subnormal
@example(0x7FEFFFFFFFFFFFFF)  # the largest finite value
@example(0xFFEFFFFFFFFFFFFF)
def test_number_text_reads_back_with_reprs_digits(probes, pattern):
    check_number_text(probes, struct.unpack("<d", struct.pack("<Q", pattern))[0])


# Numbers as people write them, with up to 17 significant digits: those of
# 15 or fewer take the quick search for short digits, the rest the general one.
few_digit_decimals = st.builds(
    lambda negative, digits, exponent: float(f"{'-' if negative else ''}{digits}e{exponent}"),
    st.booleans(), st.integers(min_value=1, max_value=10**17 - 1),
    st.integers(min_value=-40, max_value=25))


@given(few_digit_decimals)
@example(1776.86)
@example(0.1 + 0.2)  # 17 digits
@example(999999999999999.9)
@example(1e15 - 0.5)
@example(9007199254740993.0)  # above 2**53
def test_number_text_of_decimals_with_few_digits(probes, value):
    check_number_text(probes, value)


def check_number_text(probes, value):
    text = probes.json_number(value)
    assert bits(float(text)) == bits(value)
    assert significant_digits(text) == significant_digits(repr(value))
    assert "." in text or "e" in text  # json.loads makes a float of it
    assert type(json.loads(text)) is float


def expected_escape(byte):
    special = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n",
               0x0C: b"\\f", 0x0D: b"\\r"}
    if byte in special:
        return special[byte]
    if byte < 0x20:
        return b"\\u00%02x" % byte
    return bytes([byte])


def test_escape_table_on_every_byte(probes):
    for byte in range(256):
        assert probes.json_string(bytes([byte])) == b'"' + expected_escape(byte) + b'"', byte
    everything = bytes(range(256))
    escaped = b"".join(map(expected_escape, everything))
    assert probes.json_string(everything) == b'"' + escaped + b'"'
    # Every byte at every place of texts long enough to be scanned eight
    # bytes at a time, the overlapping last word included.
    for n in (8, 9, 15, 16, 17):
        for place in range(n):
            for byte in range(256):
                text = b"x" * place + bytes([byte]) + b"x" * (n - place - 1)
                expected = b'"' + b"".join(map(expected_escape, text)) + b'"'
                assert probes.json_string(text) == expected, (n, place, byte)


# ---- json taken as found on every call --------------------------------------


def test_loads_result_passes_through_unchanged(monkeypatch, core):
    sentinel = object()
    monkeypatch.setattr(json, "loads", lambda text: sentinel)
    assert core.py_get_constant("phi") is sentinel


def test_loads_exception_reaches_the_caller_as_the_same_object(monkeypatch, core):
    error = ArithmeticError("from loads")

    def loads(text):
        raise error

    monkeypatch.setattr(json, "loads", loads)
    with pytest.raises(ArithmeticError) as info:
        core.py_get_constant("phi")
    assert info.value is error


def test_import_failure_passes_unchanged(monkeypatch, core):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError) as expected:
        importlib.import_module("json")
    with pytest.raises(ImportError) as info:
        core.py_get_constant("b3")
    assert type(info.value) is type(expected.value)
    assert info.value.args == expected.value.args


def test_a_replacement_json_module_is_used(monkeypatch, core):
    class FakeJson:
        @staticmethod
        def loads(text):
            return ("fake", text)

    monkeypatch.setitem(sys.modules, "json", FakeJson)
    assert core.py_get_constant("n_gen") == ("fake", TEXTS["n_gen"])


@pytest.mark.parametrize("name", ["nope", " ", "N_GEN", "n_gen "])
def test_miss_is_a_key_error_and_never_calls_loads(recorded_loads, core, name):
    with pytest.raises(KeyError) as info:
        core.py_get_constant(name)
    assert info.value.args == (f"constant `{name}` not found in registry",)
    assert recorded_loads == []


def test_empty_name_is_a_native_fault(recorded_loads, core, capfd):
    with pytest.raises(BaseException) as first:
        core.py_get_constant("")
    with pytest.raises(BaseException) as second:
        core.py_get_constant(name="")
    fault = type(first.value)
    assert type(second.value) is fault
    assert (fault.__module__, fault.__name__, fault.__bases__) == (
        "native_runtime", "NativeFault", (BaseException,))
    assert first.value.args == ("py_get_constant: name must be non-empty",)
    assert recorded_loads == []
    err = capfd.readouterr().err
    assert err.count("unrecoverable failure on thread") == 2
    assert "py_get_constant: name must be non-empty" in err
    assert not hasattr(core, "NativeFault")


def test_docstring(core):
    assert core.py_get_constant.__text_signature__ == "(name)"
    doc = core.py_get_constant.__doc__
    paragraphs = doc.split("\n\n")
    assert len(paragraphs) == 3
    assert "`corvantis.Get`" in paragraphs[0] and "constants branch" in paragraphs[0]
    assert paragraphs[1] == (
        "Returns a JSON-serialised dict with `name`, `value`, `units`,\n"
        "`uncertainty`, and `status` fields \u2014 matching the Python constant\n"
        "datasheet schema so callers don't need to branch.")
    assert "KeyError" in paragraphs[2] and "`name`" in paragraphs[2]
