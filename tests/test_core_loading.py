"""How the package finds its native core, in child processes on a copy of the
installed package: a core that is not there, or that refuses a
sub-interpreter, leaves the pure-Python twins to answer in silence and
`from corvantis import _lumeno_core` raising ImportError; a core that is
there and fails to load is reported; CORVANTIS_CORE requires the core or
leaves it out."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import corvantis

from test_module_entry import ISOLATED_RUN_HERE, LEGACY_RUN

# Every test here uses the native core.
pytestmark = pytest.mark.needs_core

INSTALLED = Path(corvantis.__file__).parent
PHI = 1.618033988749895

# What a child reports of `import corvantis`: every warning it gave, which
# side answers, whether the core was loaded, and what importing the core
# from the package gives.
REPORT = """
import json, sys, warnings
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    import corvantis
out = {
    "warnings": [[w.category.__name__, str(w.message), w.filename] for w in seen],
    "native": corvantis.native,
    "loaded": sys.modules.get("corvantis._lumeno_core") is not None,
    "phi": corvantis.Get("phi")["value"],
}
try:
    from corvantis import _lumeno_core
    out["from corvantis import _lumeno_core"] = ["module", _lumeno_core.__name__]
except ImportError as error:
    out["from corvantis import _lumeno_core"] = ["ImportError", str(error)]
"""


def child_env(switch):
    env = {k: v for k, v in os.environ.items() if k != "CORVANTIS_CORE"}
    if switch is not None:
        env["CORVANTIS_CORE"] = switch
    return env


def run(source, *flags, path=None, switch=None):
    prelude = "" if path is None else f"import sys; sys.path.insert(0, {str(path)!r})\n"
    return subprocess.run([sys.executable, *flags, "-c", prelude + source],
                          capture_output=True, text=True, timeout=120, env=child_env(switch))


def report(path=None, switch=None, *flags, before=""):
    child = run(before + REPORT + "print(json.dumps(out))\n", *flags, path=path, switch=switch)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.fixture
def package(tmp_path):
    """A copy of the installed package, without the internal test module:
    (the folder to put on sys.path, the core's file in it)."""
    site = tmp_path / "site"
    shutil.copytree(INSTALLED, site / "corvantis",
                    ignore=shutil.ignore_patterns("__pycache__", "_lumeno_testing*"))
    (core,) = (site / "corvantis").glob("_lumeno_core*.so")
    return site, core


def break_core(core, how):
    if how == "truncated":  # as an interrupted copy leaves it: the ELF header alone
        with core.open("r+b") as file:
            file.truncate(64)
    else:  # "another machine": the header names AArch64 (e_machine 183), or x86-64 (62) there
        with core.open("r+b") as file:
            file.seek(18)
            own = int.from_bytes(file.read(2), sys.byteorder)
            file.seek(18)
            file.write((62 if own == 183 else 183).to_bytes(2, sys.byteorder))


@pytest.fixture
def broken(package):
    """The copy with its core truncated."""
    break_core(package[1], "truncated")
    return package


def assert_twins_answer_in_silence(out, *, reason_has):
    assert out["warnings"] == []
    assert out["native"] is False and out["loaded"] is False
    assert out["phi"] == PHI
    kind, message = out["from corvantis import _lumeno_core"]
    assert kind == "ImportError" and reason_has in message, message


def test_the_core_answers_where_it_loads(package):
    out = report(package[0])
    assert out == {"warnings": [], "native": True, "loaded": True, "phi": PHI,
                   "from corvantis import _lumeno_core": ["module", "corvantis._lumeno_core"]}


@pytest.mark.parametrize("how, reason_has", [
    ("not built", "cannot import name '_lumeno_core'"),
    ("built for another interpreter", "cannot import name '_lumeno_core'"),
    ("blocked", "halted; None in sys.modules"),
])
def test_a_missing_core_raises_importerror_and_is_not_reported(package, how, reason_has):
    site, core = package
    if how == "not built":  # a source checkout: the package's sources, no extension
        core.unlink()
        out = report(site)
    elif how == "built for another interpreter":  # a file this one does not look for
        core.rename(core.with_name("_lumeno_core.cpython-399-x86_64-linux-gnu.so"))
        out = report(site)
    else:
        block = 'sys.modules["corvantis._lumeno_core"] = None\n'
        child = run(block + REPORT + "print(json.dumps(out))\n", "-W", "error", path=site)
        assert child.returncode == 0, child.stderr
        out = json.loads(child.stdout)
    assert_twins_answer_in_silence(out, reason_has=reason_has)


# The interpreter refuses the core in an isolated sub-interpreter; the core
# refuses itself in a legacy one.
@pytest.mark.parametrize("runner, reason_has", [
    pytest.param(ISOLATED_RUN_HERE, "does not support loading in subinterpreters",
                 id="isolated"),
    pytest.param(LEGACY_RUN, "does not support sub-interpreters", id="legacy",
                 marks=pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                          reason="this interpreter was built without _testcapi")),
])
def test_a_subinterpreter_uses_the_twins_in_silence(tmp_path, runner, reason_has):
    # The installed package, whose core the main interpreter may hold (the
    # legacy runner imports it there first).
    result = tmp_path / "result.json"
    code = REPORT + f"open({str(result)!r}, 'w').write(json.dumps(out))\n"
    child = run(f"code = {code!r}\n" + textwrap.dedent(runner))
    assert child.returncode == 0, child.stderr
    assert_twins_answer_in_silence(json.loads(result.read_text()), reason_has=reason_has)


@pytest.mark.parametrize("how", ["truncated", "another machine"])
def test_a_broken_core_is_reported_once_with_its_file_and_reason(package, how):
    site, core = package
    break_core(core, how)
    out = report(site)
    assert len(out["warnings"]) == 1, out["warnings"]
    category, message, filename = out["warnings"][0]
    assert category == "RuntimeWarning"
    assert message.startswith(f"corvantis: the native core {core} could not be loaded (")
    # The loader's own reason, as importing the file by itself gives it.
    direct = run("import corvantis._lumeno_core", path=site, switch="pure")
    reason = direct.stderr.strip().splitlines()[-1].split(f"{core}: ")[-1]
    assert reason and f"({reason})" in message, (reason, message)
    assert "CORVANTIS_CORE=native" in message and "CORVANTIS_CORE=pure" in message
    assert filename == "<string>"  # the line that imported corvantis
    assert out["native"] is False and out["phi"] == PHI


def test_warnings_as_errors_make_a_broken_core_fail_the_import(broken):
    child = run("import corvantis", "-X", "dev", "-W", "error", path=broken[0])
    assert child.returncode == 1
    assert "RuntimeWarning: corvantis: the native core" in child.stderr, child.stderr


@pytest.mark.parametrize("switch", ["native", "Native"])
def test_requiring_the_core_fails_the_import_where_it_does_not_load(broken, switch):
    site, core = broken
    child = run("import corvantis", path=site, switch=switch)
    assert child.returncode == 1
    last = child.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: CORVANTIS_CORE=native, and the native core "
                           "corvantis._lumeno_core could not be imported: "), last
    assert str(core) in last
    assert "The above exception was the direct cause" in child.stderr  # the loader's error


def test_requiring_the_core_fails_the_import_where_it_is_missing(package):
    site, core = package
    core.unlink()
    child = run("import corvantis", "-W", "error", path=site, switch="native")
    assert child.returncode == 1
    assert "ImportError: CORVANTIS_CORE=native" in child.stderr, child.stderr


@pytest.mark.parametrize("switch", ["native", "", "auto"])
def test_the_core_answers_under_each_switch_that_allows_it(package, switch):
    out = report(package[0], switch)
    assert out["native"] is True and out["warnings"] == []


# The switch is read from os.environ where os is loaded, so that a change
# made there before the import counts, and from the process's own
# environment where it is not (-S: no site, no os).
@pytest.mark.parametrize("flags, switch, before", [
    ((), "pure", ""),
    (("-S",), "pure", ""),
    ((), None, 'import os; os.environ["CORVANTIS_CORE"] = "pure"\n'),
], ids=["environment", "environment, no os", "os.environ before the import"])
def test_the_twins_alone_leave_even_a_broken_core_unloaded(broken, flags, switch, before):
    out = report(broken[0], switch, "-W", "error", *flags, before=before)
    assert out["warnings"] == [] and out["native"] is False and out["loaded"] is False
    assert out["phi"] == PHI


def test_an_unknown_switch_value_fails_the_import(package):
    child = run("import corvantis", path=package[0], switch="fast")
    assert child.returncode == 1
    assert ("ImportError: CORVANTIS_CORE='fast': set it to 'native' (require the native core), "
            "'pure' (the pure-Python code alone), or leave it unset") in child.stderr
