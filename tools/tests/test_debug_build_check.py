"""make check's check on the extensions it builds for CPython's debug build:
an extension passes only if it counts references the debug way, whatever its
file name says."""

import shutil
import sys

import pytest

from devkit import commands
from devkit.steps import CommandError

pytestmark = [
    pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed"),
]


@pytest.mark.parametrize("module", ["corvantis._lumeno_core", "corvantis._lumeno_testing"])
def test_the_extensions_of_this_interpreter(module, capsys):
    # On a release interpreter the extensions count references the release
    # way and must be refused; on the debug build they must pass.
    path = pytest.importorskip(module).__file__
    if hasattr(sys, "gettotalrefcount"):
        commands.counts_references_the_debug_way(path)
        assert capsys.readouterr().err == (f"    {path}: debug reference counting "
                                           "(_Py_INCREF_IncRefTotal, _Py_DECREF_DecRefTotal)\n")
    else:
        with pytest.raises(CommandError, match=r": not a debug build: it imports no "
                           r"_Py_INCREF_IncRefTotal or _Py_DECREF_DecRefTotal, so"):
            commands.counts_references_the_debug_way(path)


def test_an_extension_it_cannot_read_fails_the_check(tmp_path):
    with pytest.raises(CommandError, match=r"nm -D --undefined-only .*missing\.so exited"):
        commands.counts_references_the_debug_way(tmp_path / "missing.so")
