"""devkit/check_debug_build.py, which make check runs on the extensions it
builds for CPython's debug build: an extension passes only if it counts
references the debug way, whatever its file name says."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parents[1] / "devkit" / "check_debug_build.py"

pytestmark = [
    pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed"),
]


def run_check(*paths):
    return subprocess.run([sys.executable, str(CHECK), *paths], capture_output=True, text=True,
                          timeout=60)


def test_the_extensions_of_this_interpreter():
    # On a release interpreter the extensions count references the release
    # way and must be refused; on the debug build they must pass.
    core = pytest.importorskip("corvantis._lumeno_core")
    probes = pytest.importorskip("corvantis._lumeno_testing")
    paths = [core.__file__, probes.__file__]
    checked = run_check(*paths)
    if hasattr(sys, "gettotalrefcount"):
        assert (checked.returncode, checked.stderr) == (0, "")
        assert checked.stdout.splitlines() == [
            f"{path}: debug reference counting (_Py_INCREF_IncRefTotal, _Py_DECREF_DecRefTotal)"
            for path in paths]
    else:
        assert checked.returncode == 1
        assert [line.split(": not a debug build: ")[0] for line in checked.stderr.splitlines()] \
            == paths


def test_an_extension_it_cannot_read_fails_the_check(tmp_path):
    checked = run_check(str(tmp_path / "missing.so"))
    assert checked.returncode == 1
    assert "cannot list its symbols with nm" in checked.stderr
