"""Every public function, class and method, called the way a user first
calls it: each answers what the README says, the native answers agree with
the pure-Python twins for every name, and one misuse of each raises its
documented error.  Quick and self-contained (no hypothesis, no child
processes), so it also runs where the interpreter is emulated: the aarch64
wheels under qemu."""

import os
import struct

import pytest

import corvantis
from corvantis import _pure

QUARKS = ["bottom", "charm", "down", "strange", "top", "up"]


def bits(value):
    return struct.pack("<d", value)


# (the public entry it exercises, the call, what it returns)
ANSWERS = [
    ("corvantis.native", lambda core: corvantis.native, "=native"),
    ("corvantis.__version__", lambda core: corvantis.__version__, "=version"),
    ("corvantis.list_constants", lambda core: corvantis.list_constants(), "=names"),
    ("corvantis.list_quarks", lambda core: corvantis.list_quarks(), QUARKS),
    ("corvantis.Get", lambda core: corvantis.Get("b3"),
     {"name": "b3", "status": "Seed", "uncertainty": None, "units": "dimensionless",
      "value": 24.0}),
    ("__version__", lambda core: core.__version__, "=version"),
    ("py_list_constants", lambda core: core.py_list_constants(), "=names"),
    ("py_list_quarks", lambda core: core.py_list_quarks(), QUARKS),
    ("py_get_constant", lambda core: core.py_get_constant("n_gen"),
     {"name": "n_gen", "status": "Seed", "uncertainty": None, "units": "count", "value": 3.0}),
    ("PyFormulasRegistry", lambda core: len(core.PyFormulasRegistry()), 17),
    ("PyFormulasRegistry.get", lambda core: core.PyFormulasRegistry().get("phi"),
     1.618033988749895),
    ("PyFormulasRegistry.get", lambda core: core.PyFormulasRegistry().get(name="n_gen_sq"), 0.0),
    ("PyFormulasRegistry.version", lambda core: core.PyFormulasRegistry.version(), "=version"),
    ("PyQuarkRegistry", lambda core: len(core.PyQuarkRegistry()), 0),
    ("PyCKMMatrix.from_topology", lambda core: type(core.PyCKMMatrix.from_topology()).__name__,
     "PyCKMMatrix"),
    ("PyCKMMatrix.is_unitary",
     lambda core: core.PyCKMMatrix.from_topology().is_unitary(1e-12), True),
    ("PyCKMMatrix.is_unitary", lambda core: core.PyCKMMatrix.from_topology().is_unitary(-1e-300),
     False),
    ("PyCKMMatrix.jarlskog", lambda core: core.PyCKMMatrix.from_topology().jarlskog(), 0.0),
]

# (the public entry, the misuse, the exception, a part of its message)
MISUSES = [
    ("corvantis.Get", lambda core: corvantis.Get(""), KeyError, "constant `` not found"),
    ("corvantis.Get", lambda core: corvantis.Get(3), TypeError, "'int' object cannot be converted"),
    ("py_get_constant", lambda core: core.py_get_constant("N_GEN"), KeyError, "`N_GEN` not found"),
    ("py_list_constants", lambda core: core.py_list_constants(1), TypeError, "takes no arguments"),
    ("py_list_quarks", lambda core: core.py_list_quarks(x=1), TypeError,
     "takes no keyword arguments"),
    ("PyFormulasRegistry.get", lambda core: core.PyFormulasRegistry().get(), TypeError,
     "missing 1 required positional argument: 'name'"),
    ("PyFormulasRegistry.get", lambda core: core.PyFormulasRegistry().get(b"phi"), TypeError,
     "argument 'name'"),
    ("PyQuarkRegistry", lambda core: core.PyQuarkRegistry(1), TypeError, "takes 0 positional"),
    ("PyCKMMatrix", lambda core: core.PyCKMMatrix(), TypeError, "No constructor defined"),
    ("PyCKMMatrix.is_unitary", lambda core: core.PyCKMMatrix.from_topology().is_unitary("x"),
     TypeError, "must be real number, not str"),
]


def expected_value(expected, core):
    if expected == "=native":  # the core answers, but where the package is installed without it
        return os.environ.get("LUMENO_CORE") != "absent"
    if expected == "=version":
        return corvantis.__version__
    if expected == "=names":
        return _pure.list_constants()
    return expected


def core_for(entry, request):
    """The native core for a row of its own entries; the package's entries
    (corvantis.*) answer without it, from whichever side is installed."""
    return None if entry.startswith("corvantis.") else request.getfixturevalue("core")


@pytest.mark.parametrize("entry, call, expected", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_each_entry_answers(request, entry, call, expected):
    core = core_for(entry, request)
    result = call(core)
    want = expected_value(expected, core)
    assert result == want
    assert type(result) is type(want)
    if isinstance(want, float):
        assert bits(result) == bits(want)


@pytest.mark.parametrize("entry, call, error, text", MISUSES, ids=[m[0] for m in MISUSES])
def test_each_entry_refuses_a_misuse(request, entry, call, error, text):
    core = core_for(entry, request)
    with pytest.raises(error) as raised:
        call(core)
    assert type(raised.value) is error
    assert text in str(raised.value)


def test_every_public_name_is_exercised(core):
    """A public function, class or method added without a line above fails
    here, so the smoke test keeps covering the whole surface."""
    public = set(core.__all__)
    for name in ("PyFormulasRegistry", "PyQuarkRegistry", "PyCKMMatrix"):
        public |= {f"{name}.{attribute}" for attribute in vars(getattr(core, name))
                   if not attribute.startswith("_")}
    public |= {f"corvantis.{name}" for name in corvantis.__all__} - {
        "corvantis.Datasheet", "corvantis.Status"}  # types, checked below
    exercised = {entry for entry, *_ in ANSWERS + MISUSES}
    assert public - exercised == set()
    assert exercised - public == set()


@pytest.mark.parametrize("name", _pure.list_constants())
def test_every_datasheet_and_value_agrees_with_the_twins(core, name):
    """Every stored number, through both the datasheet's text and the
    registry, bit for bit as the pure-Python side has it: a build whose
    number text or arithmetic differs on this machine fails here."""
    sheet = core.py_get_constant(name)
    twin = _pure.get_constant(name)
    assert list(sheet) == list(corvantis.Datasheet.__annotations__)
    assert sheet == twin
    for key in ("value", "uncertainty"):
        if twin[key] is not None:
            assert bits(sheet[key]) == bits(twin[key])
    assert bits(core.PyFormulasRegistry().get(name)) == bits(_pure._build_constants()[name].value)
    assert sheet["status"] in corvantis.Status.__args__
