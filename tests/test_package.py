"""The package around the native core: its pure-Python twins answer exactly
as the native side does, with or without the extension; signatures, help
and the typed usage file."""

import importlib.metadata
import inspect
import json
import math
import os
import pydoc
import re
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import corvantis
from corvantis import _pure

from test_formulas_registry import NAMES
from test_quarks_and_ckm import QUARKS

MISSES = [" ", "nope", "N_GEN", "n_gen ", "ñ", "a`b", "n_gen\x00", "\U0001f600"]
BAD_NAMES = [5, b"n_gen", None, 1.5, ["n_gen"], "\ud800"]
B3_SHEET = {"name": "b3", "status": "Seed", "uncertainty": None, "units": "dimensionless",
            "value": 24.0}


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


def test_the_side_the_install_has_answers_here():
    # The native core, but where the package is installed without it.
    assert corvantis.native is (os.environ.get("LUMENO_CORE") != "absent")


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
    child = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                           check=True)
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


def run_child(source, *flags, native=True):
    """Runs `source` in a new interpreter started with `flags`, where the
    package imports from where this one found it, and the extension is
    missing when `native` is False; returns what it printed, as JSON.
    The package is not imported before `source` runs."""
    prelude = f"""
import json, sys
sys.path.insert(0, {str(Path(corvantis.__file__).parent.parent)!r})
if not {native!r}:
    sys.modules["corvantis._lumeno_core"] = None  # as if the extension were not built
def own_modules():
    return sorted(name for name, module in sys.modules.items()
                  if name.startswith("corvantis.") and module is not None)
"""
    child = subprocess.run([sys.executable, *flags, "-c", prelude + textwrap.dedent(source)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


# A bare interpreter is the same one in the same environment with nothing
# imported by the user: with site (what `python -c pass` holds, its .pth
# files processed) and without (`python -S -c pass`: only the interpreter's
# own start-up, which nothing the package needs may hide behind).
@pytest.mark.parametrize("flags", [(), ("-S",)], ids=["site", "no-site"])
@pytest.mark.parametrize("native, added", [
    pytest.param(True, ["corvantis", "corvantis._lumeno_core"], marks=pytest.mark.needs_core),
    (False, ["corvantis"]),
], ids=["native", "pure"])
def test_import_loads_nothing_outside_the_package(flags, native, added):
    loaded = run_child("""
        before = set(sys.modules)
        import corvantis
        print(json.dumps(sorted(set(sys.modules) - before)))
        """, *flags, native=native)
    assert loaded == added


# What each step of first use imports, with and without the native core:
# the twins (and the datasheet type they use) only where the pure-Python
# code answers, otherwise the datasheet type and the version only when asked
# for.
@pytest.mark.parametrize("native, twins", [
    pytest.param(True, [], marks=pytest.mark.needs_core),
    (False, ["corvantis._pure", "corvantis._types"]),
], ids=["native", "pure"])
def test_modules_load_on_first_use(native, twins):
    steps = run_child("""
        import corvantis
        steps = {"import": own_modules()}
        calls = [corvantis.list_constants(), corvantis.list_quarks(), corvantis.Get("b3")]
        try:
            corvantis.Get("")
        except KeyError as error:
            calls.append(list(error.args))
        steps["calls"] = own_modules()
        version = corvantis.__version__
        steps["__version__"] = own_modules()
        from corvantis import Datasheet, Status
        steps["Datasheet"] = own_modules()
        import corvantis._types, corvantis._version
        print(json.dumps({
            "steps": steps, "calls": calls, "native": corvantis.native,
            "same objects": [Datasheet is corvantis._types.Datasheet,
                             Status is corvantis._types.Status,
                             version is corvantis._version.__version__],
        }))
        """, native=native)
    core_module = ["corvantis._lumeno_core"] if native else []
    assert steps["steps"] == {
        "import": core_module,
        "calls": sorted(core_module + twins),
        "__version__": sorted(core_module + twins + ["corvantis._version"]),
        "Datasheet": sorted({*core_module, *twins, "corvantis._types", "corvantis._version"}),
    }
    assert steps["native"] is native
    assert steps["calls"] == [NAMES, QUARKS, B3_SHEET, ["constant `` not found in registry"]]
    assert steps["same objects"] == [True, True, True]


# Tools that read annotations (pydantic, FastAPI, typeguard, Sphinx) call
# these in a fresh interpreter, before anything has asked for Datasheet, and
# they evaluate the text in the package's globals, not through __getattr__.
def test_annotations_resolve_right_after_import():
    resolved = run_child("""
        import inspect, typing
        import corvantis
        hints = typing.get_type_hints(corvantis.Get)
        signature = inspect.signature(corvantis.Get, eval_str=True)
        lists = [typing.get_type_hints(f) for f in (corvantis.list_constants,
                                                    corvantis.list_quarks)]
        print(json.dumps([hints == {"name": str, "return": corvantis.Datasheet},
                          str(signature), lists == [{"return": list[str]}] * 2]))
        """)
    assert resolved == [True, "(name: str) -> corvantis._types.Datasheet", True]


def test_public_names_resolve():
    namespace = {}
    exec("from corvantis import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(corvantis.__all__)
    from corvantis import _types

    assert namespace["Datasheet"] is _types.Datasheet and namespace["Status"] is _types.Status
    assert namespace["__version__"] == importlib.metadata.version("corvantis")
    assert set(corvantis.__all__) <= set(dir(corvantis))
    assert "corvantis" not in dir(corvantis)  # bound for the annotations only
    with pytest.raises(AttributeError, match=r"^module 'corvantis' has no attribute 'Datasheets'$"):
        corvantis.Datasheets  # noqa: B018 - the lookup is what is tested


# A source checkout has no _version.py, which the build writes: the version
# comes from the checkout's own pyproject.toml, and from nowhere else.
@pytest.mark.parametrize("pyproject, version", [
    ('[project]\nname = "corvantis"\nversion = "9.8.7"\n', "9.8.7"),
    (None, "0+unknown"),
    ('[project]\nname = "another"\nversion = "1.0"\n', "0+unknown"),
], ids=["checkout", "no pyproject", "another project's"])
def test_version_is_there_in_a_source_checkout(tmp_path, pyproject, version):
    shutil.copytree(Path(corvantis.__file__).parent, tmp_path / "python" / "corvantis",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "_version.py"))
    if pyproject is not None:
        (tmp_path / "pyproject.toml").write_text(pyproject)
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "python")}
    probe = """if True:
        import json, corvantis
        namespace = {}
        exec("from corvantis import *", namespace)
        print(json.dumps([corvantis.native, hasattr(corvantis, "__version__"),
                          getattr(corvantis, "__version__", None), namespace["__version__"]]))
        """
    child = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                           env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [False, True, version, version]
    doc = subprocess.run([sys.executable, "-m", "pydoc", "corvantis"], capture_output=True,
                         text=True, env=env, timeout=120)
    assert doc.returncode == 0 and f"VERSION\n    {version}\n" in doc.stdout, doc.stderr


@pytest.mark.skipif(bool(os.environ.get("LUMENO_SANITIZED")),
                    reason="a type check runs no native code for a sanitizer to watch")
def test_type_checkers_see_the_lazy_names_and_no_others(tmp_path):
    pytest.importorskip("mypy")
    user = tmp_path / "user.py"
    user.write_text("import corvantis\n"
                    "reveal_type(corvantis.Get)\n"
                    "reveal_type(corvantis.Get('b3')['status'])\n"
                    "corvantis.Datasheets\n")
    check = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                            "--cache-dir", os.devnull, "--no-error-summary", str(user)],
                           capture_output=True, text=True, timeout=300)
    lines = check.stdout.splitlines()
    assert check.returncode == 1 and len(lines) == 3, check.stdout + check.stderr
    assert 'Revealed type is "def (name: str) -> TypedDict(corvantis._types.Datasheet, {' \
        in lines[0], lines[0]
    assert "Literal['Seed']" in lines[1] and "Literal['External']" in lines[1], lines[1]
    # A module __getattr__ in the type checker's view would make this Any.
    assert lines[2].endswith('error: Module has no attribute "Datasheets"; maybe "Datasheet"?  '
                             "[attr-defined]"), lines[2]


# PyCKMMatrix has no constructor: every call of the class raises TypeError,
# and both type checkers flag it, while from_topology() passes.
CKM_USER = """\
from corvantis import _lumeno_core as core

core.PyCKMMatrix()
matrix: core.PyCKMMatrix = core.PyCKMMatrix.from_topology()
print(matrix.jarlskog())
"""
CHECKERS = {
    "mypy": ["-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
             "--no-error-summary"],
    "pyright": ["-m", "pyright", "--pythonpath", sys.executable],
}


@pytest.mark.skipif(bool(os.environ.get("LUMENO_SANITIZED")),
                    reason="a type check runs no native code for a sanitizer to watch")
@pytest.mark.parametrize("checker", CHECKERS)
def test_type_checkers_flag_a_call_of_the_class_without_constructor(tmp_path, checker):
    pytest.importorskip(checker)
    user = tmp_path / "user.py"
    user.write_text(CKM_USER)
    check = subprocess.run([sys.executable, *CHECKERS[checker], str(user)], capture_output=True,
                           text=True, timeout=300, cwd=tmp_path)
    flagged = sorted({int(m[1]) for m in re.finditer(r"user\.py:(\d+)\S* -? ?error\b",
                                                     check.stdout)})
    assert check.returncode == 1 and flagged == [3], check.stdout + check.stderr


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
        corvantis.Get: "(name: 'str') -> 'corvantis.Datasheet'",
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


@pytest.mark.needs_core
def test_typed_usage_runs():
    import typed_usage

    summary = typed_usage.main()
    assert summary["entries"] == 17 and summary["quark_registry"] == 0
    assert summary["unitary"] is True and summary["jarlskog"] == 0.0
    assert summary["phi"] == 1.618033988749895
    assert summary["missing"] == repr("constant `missing` not found in registry")
    assert math.isclose(summary["seeds"], 24 + 72 + 3 + 288 + 125 + 163 + 1.618033988749895
                        + 0.5772156649015329 + 153 + 288)
