"""The make commands on a machine with no CPython 3.12 or newer: each stops
with a non-zero exit and says what it found, why it rejected each
interpreter and where it looked, instead of reporting success."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from devkit import ROOT
from devkit.__main__ import COMMANDS

MAKE = shutil.which("make")

pytestmark = pytest.mark.skipif(MAKE is None, reason="make is not installed")


@pytest.fixture
def bare_machine(tmp_path):
    """An environment whose search finds no usable interpreter: a home with
    no pyenv, an empty CPYTHON_ROOT, the system folders and one folder on
    PATH holding a python3.13 that does not run."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    broken = bin_dir / "python3.13"
    broken.write_text("#!/bin/sh\necho 'cannot execute: broken on purpose' >&2\nexit 3\n")
    broken.chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path),
           "CPYTHON_ROOT": str(tmp_path / "cpython"), "LANG": "C.UTF-8"}
    return tmp_path, env


def old_system_python():
    """'/usr/bin/python3 is 3.11.2' when the system's python3 is too old."""
    python = Path("/usr/bin/python3")
    if not os.access(python, os.X_OK):
        return None
    out = subprocess.run([python, "-c", "import sys; print(sys.version_info[:3])"],
                         capture_output=True, text=True)
    version = tuple(int(x) for x in out.stdout.strip("()\n").split(", "))
    return f"{python} is {'.'.join(map(str, version))}" if version < (3, 12) else None


def run(command, env):
    return subprocess.run([MAKE, "-s", *command.split()], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("command", COMMANDS)
def test_command_fails_and_explains_when_no_python_is_found(command, bare_machine):
    home, env = bare_machine
    result = run(command, env)
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "no CPython 3.12 or newer (with the GIL) found" in output
    assert "passed" not in output
    # Why each candidate was turned down, and the folders as they were searched.
    assert f"{home}/bin/python3.13 does not run: cannot execute: broken on purpose" in output
    if (system := old_system_python()) is not None:
        assert system in output
    assert f"{home}/.pyenv/versions/*/bin (no such folder)" in output
    assert f"{home}/cpython/*/bin (no such folder)" in output
    assert "PYENV_ROOT" not in output and "$HOME" not in output


def test_named_interpreters_that_do_not_serve_fail_the_command(bare_machine):
    home, env = bare_machine
    env = {**env, "PYTHONS": f"{home}/bin/python3.13 {home}/nowhere/python3.12"}
    result = run("test", env)
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert f"{home}/bin/python3.13 does not run" in output
    assert f"{home}/nowhere/python3.12 does not exist" in output
    assert "nothing else was searched" in output


@pytest.mark.parametrize("command", ["", "help"], ids=["bare make", "make help"])
def test_help_lists_every_command_and_needs_no_interpreter(command, bare_machine):
    _, env = bare_machine
    result = run(command, env)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert [line.split()[:2] for line in lines] == [
        ["make", name] for name in [*COMMANDS, "clean"]]
    for line, (_, summary) in zip(lines, COMMANDS.values(), strict=False):
        assert line.endswith(f"  {summary}")


def test_a_name_that_is_no_command_fails(bare_machine):
    _, env = bare_machine
    result = run("tset", env)
    assert result.returncode != 0
    assert "invalid choice: 'tset'" in result.stderr
