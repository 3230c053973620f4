"""The package around the native core: its pure-Python twins answer exactly
as the native side does, with or without the extension; signatures, help
and the typed usage file."""

import importlib.metadata
import inspect
import json
import math
import pydoc
import struct
import subprocess
import sys

import pytest

import corvantis
from corvantis import _pure

from test_formulas_registry import NAMES

MISSES = [" ", "nope", "N_GEN", "n_gen ", "ñ", "a`b", "n_gen\x00", "\U0001f600"]
BAD_NAMES = [5, b"n_gen", None, 1.5, ["n_gen"], "\ud800"]


def outcome(call, *args):
    """What a call gives, in a form that compares bit for bit: the result
    with its key order and float bits, or the exception's class and args."""
    try:
        result = call(*args)
    except Exception as error:  # noqa: BLE001 - the class is part of what is compared
        return ("raised", type(error), error.args)
    if isinstance(result, dict):
        return ("dict", [(k, tagged(v)) for k, v in result.items()])
    return ("value", result)


def tagged(value):
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    return (type(value).__name__, value)


def test_the_native_side_answers_here():
    assert corvantis.native is True


@pytest.mark.parametrize("name", NAMES + MISSES + BAD_NAMES)
def test_datasheet_twins_agree(core, name):
    native = outcome(core.py_get_constant, name)
    assert native == outcome(_pure.get_constant, name)
    assert native == outcome(corvantis.Get, name)


def test_list_twins_agree(core):
    assert core.py_list_constants() == _pure.list_constants() == corvantis.list_constants()
    assert core.py_list_quarks() == _pure.list_quarks() == corvantis.list_quarks()


def test_get_treats_the_empty_name_as_a_miss_on_both_sides():
    message = ("constant `` not found in registry",)
    assert outcome(corvantis.Get, "") == ("raised", KeyError, message)
    assert outcome(_pure.get_constant, "") == ("raised", KeyError, message)


def test_twins_answer_identically_without_the_extension(core):
    probe = f"""
import json, struct, sys
sys.modules["corvantis._lumeno_core"] = None  # as if the extension were not built
import corvantis
assert corvantis.native is False
out = {{"constants": corvantis.list_constants(), "quarks": corvantis.list_quarks(), "sheets": {{}}}}
for name in {NAMES + MISSES[:4] + ['']!r}:
    try:
        sheet = corvantis.Get(name)
        out["sheets"][name] = [[k, struct.pack("<d", v).hex() if isinstance(v, float) else v]
                               for k, v in sheet.items()]
    except KeyError as error:
        out["sheets"][name] = ["KeyError", list(error.args)]
print(json.dumps(out))
"""
    child = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    pure = json.loads(child.stdout)
    assert pure["constants"] == core.py_list_constants()
    assert pure["quarks"] == core.py_list_quarks()
    for name, answer in pure["sheets"].items():
        if answer[0] == "KeyError":
            with pytest.raises(KeyError) as info:
                corvantis.Get(name)
            assert list(info.value.args) == answer[1]
        else:
            native = [[k, struct.pack("<d", v).hex() if isinstance(v, float) else v]
                      for k, v in core.py_get_constant(name).items()]
            assert native == answer, name


def test_signatures(core):
    expected = {
        core.PyFormulasRegistry: "()",
        core.PyQuarkRegistry: "()",
        core.PyFormulasRegistry.get: "(self, /, name)",
        core.PyFormulasRegistry().get: "(name)",
        core.PyFormulasRegistry.version: "()",
        core.PyCKMMatrix.from_topology: "()",
        core.PyCKMMatrix.is_unitary: "(self, /, tol)",
        core.PyCKMMatrix.jarlskog: "(self, /)",
        core.py_list_constants: "()",
        core.py_list_quarks: "()",
        core.py_get_constant: "(name)",
        corvantis.Get: "(name: 'str') -> 'Datasheet'",
    }
    for obj, signature in expected.items():
        assert str(inspect.signature(obj)) == signature, obj
    # PyCKMMatrix has no constructor and carries no text signature.
    with pytest.raises(ValueError):
        inspect.signature(core.PyCKMMatrix)


def test_help_reads_well(core):
    text = pydoc.render_doc(core, renderer=pydoc.plaintext)
    for name in core.__all__[:-1]:
        assert name in text
    assert f"VERSION\n    {importlib.metadata.version('corvantis')}" in text
    assert "py_get_constant(name)" in text
    assert "Retrieve the numeric value for `name`." in text


def test_typed_usage_runs():
    import typed_usage

    summary = typed_usage.main()
    assert summary["entries"] == 17 and summary["quark_registry"] == 0
    assert summary["unitary"] is True and summary["jarlskog"] == 0.0
    assert summary["phi"] == 1.618033988749895
    assert summary["missing"] == repr("constant `missing` not found in registry")
    assert math.isclose(summary["seeds"], 24 + 72 + 3 + 288 + 125 + 163 + 1.618033988749895
                        + 0.5772156649015329 + 153 + 288)
