"""Importing the module: registration, re-import, the one exported symbol and
the refusal of a second interpreter."""

import ast
import importlib
import importlib.metadata
import importlib.util
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Every test here uses the native core.
pytestmark = pytest.mark.needs_core


def stub_of(core):
    """The parsed stub that ships beside the module, the one written list of
    what it exports (its __all__, in registration order)."""
    return ast.parse(Path(core.__file__).with_name("_lumeno_core.pyi").read_text("utf-8"))


def declared_all(stub):
    [value] = [node.value for node in stub.body if isinstance(node, ast.Assign)
               and [getattr(target, "id", None) for target in node.targets] == ["__all__"]]
    return ast.literal_eval(value)


def test_exports_are_the_stubs_in_its_order(core):
    stub = stub_of(core)
    declared = declared_all(stub)
    assert core.__all__ == declared
    # The list names what the stub types and what the module holds, no more.
    typed = {node.name for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    typed |= {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    assert typed == set(declared)
    public = {name for name in vars(core) if not name.startswith("_")}
    assert public | {"__version__"} == set(declared)


def test_registration_version_and_name(core):
    assert core.__version__ == importlib.metadata.version("corvantis")
    assert core.PyFormulasRegistry.version() == core.__version__
    # The import system names the module within its package.
    assert core.__name__ == "corvantis._lumeno_core"
    assert core.__doc__.endswith(" Wired as `corvantis._lumeno_core`.")
    assert "\n" not in core.__doc__


def test_reimport_returns_the_same_module_without_registering_again(core):
    saved = sys.modules.pop("corvantis._lumeno_core")
    try:
        again = importlib.import_module("corvantis._lumeno_core")
        assert again is core
        assert again.__all__ == declared_all(stub_of(core))
    finally:
        sys.modules["corvantis._lumeno_core"] = saved


def test_functions_are_bound_to_the_module(core):
    for name in ("py_list_constants", "py_list_quarks", "py_get_constant"):
        function = getattr(core, name)
        assert function.__self__ is core
        assert function.__module__ == core.__name__
        assert function.__name__ == name


def test_only_the_init_function_is_exported(core):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", core.__file__], check=True, capture_output=True, text=True
    ).stdout
    exported = ["PyInit__lumeno_core"]
    if importlib.util.find_spec("corvantis._lumeno_testing") is not None:
        # The test build's native allocation hook (testing/native_allocations.hpp).
        exported.append("lumeno_native_allocations")
    assert [line.split()[-1] for line in out.splitlines()] == exported


def subinterpreter_code(result_file):
    """What a sub-interpreter runs: try the import, write down the outcome."""
    return textwrap.dedent(
        f"""
        try:
            import corvantis._lumeno_core
            outcome = "imported"
        except ImportError as error:
            outcome = "ImportError: " + str(error)
        with open({str(result_file)!r}, "w") as f:
            f.write(outcome)
        """
    )


def run_child(code, run_in_subinterpreter):
    """A child process that runs `code` in a sub-interpreter, then imports the
    module in its main interpreter and uses it."""
    source = (
        f"code = {code!r}\n"
        + textwrap.dedent(run_in_subinterpreter)
        + "import corvantis._lumeno_core as core\nprint(core.py_list_quarks())\n"
    )
    return subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=120
    )


LEGACY_RUN = """
    import _testcapi
    import corvantis._lumeno_core  # the main interpreter initialises it first
    assert _testcapi.run_in_subinterp(code) == 0
"""

ISOLATED_RUN = {
    (3, 12): """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=True)
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
    """,
    (3, 13): """
        import _interpreters as interpreters
        interp = interpreters.create()
        assert interpreters.run_string(interp, code) is None
        interpreters.destroy(interp)
    """,
    (3, 14): """
        from concurrent import interpreters
        interp = interpreters.create()
        interp.exec(code)
        interp.close()
    """,
}
# Later versions keep 3.14's way.
ISOLATED_RUN_HERE = ISOLATED_RUN.get(sys.version_info[:2], ISOLATED_RUN[(3, 14)])


# A legacy sub-interpreter is refused by our initialisation; an isolated one
# imports first and is refused before it: had our initialisation run in it,
# it would own the module and the main interpreter's import would fail.  The
# main interpreter goes on working after either.
@pytest.mark.parametrize("runs, refusal", [
    pytest.param(LEGACY_RUN, "sub-interpreters", id="legacy", marks=pytest.mark.skipif(
        importlib.util.find_spec("_testcapi") is None,
        reason="this interpreter was built without _testcapi")),
    pytest.param(ISOLATED_RUN_HERE, "does not support loading in subinterpreters",
                 id="isolated, before initialisation"),
])
def test_subinterpreter_is_refused_and_main_keeps_working(tmp_path, runs, refusal):
    result_file = tmp_path / "result.txt"
    child = run_child(subinterpreter_code(result_file), runs)
    assert child.returncode == 0, child.stderr
    outcome = result_file.read_text()
    assert outcome.startswith("ImportError: ")
    assert refusal in outcome
    assert "'bottom'" in child.stdout


LEGACY_FIRST_RUN = """
    import _testcapi
    assert _testcapi.run_in_subinterp(code) == 0
"""


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                    reason="this interpreter was built without _testcapi")
def test_legacy_subinterpreter_that_imports_first(core, tmp_path):
    # A legacy sub-interpreter imports before the main one.  On 3.12 the
    # version-specific build lets it in, and it becomes the owner: the main
    # interpreter is the one refused.  The abi3 build cannot read the
    # interpreter's features on 3.12, so it refuses every interpreter but the
    # main one until the module has an owner; 3.13 and later run the
    # initialisation in the main interpreter anyway, which so becomes the
    # owner.  Either way the refused interpreter gets an ImportError, and the
    # process goes on.
    sub_owns = sys.version_info[:2] == (3, 12) and not core.__file__.endswith(".abi3.so")
    result_file = tmp_path / "result.txt"
    child = run_child(subinterpreter_code(result_file), LEGACY_FIRST_RUN)
    outcome = result_file.read_text()
    if sub_owns:
        assert outcome == "imported"
        assert child.returncode != 0
        assert "already initialised in another interpreter" in child.stderr
    else:
        assert outcome.startswith("ImportError: ")
        assert child.returncode == 0, child.stderr
        assert "'bottom'" in child.stdout
