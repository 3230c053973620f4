"""devkit.foreign: a virtual environment whose interpreter runs through an
emulator or a loader.  Stand-ins for qemu and for i386's loader run this
machine's own interpreter the way the real ones run a foreign one: they
take its path, the arguments and the path it is to report (qemu's -0, the
loader's --argv0), and note every call."""

from __future__ import annotations

import os
import platform
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from devkit import foreign
from devkit.platforms import BY_MACHINE

VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"

# Each drops its own options, notes which path the interpreter is to report
# and which interpreter it runs, then runs it with argv[0] set to that path, as
# qemu-user and ld.so do.
FAKE_QEMU = """#!/bin/bash
argv0=
while :; do case $1 in -L) shift 2;; -0) argv0=$2; shift 2;; *) break;; esac; done
prog=$1; shift
echo "$argv0 runs $prog" >> "$(dirname "$0")/calls"
exec -a "${argv0:-$prog}" "$prog" "$@"
"""
FAKE_LOADER = """#!/bin/bash
argv0=
while :; do case $1 in --library-path) shift 2;; --argv0) argv0=$2; shift 2;; *) break;; esac; done
prog=$1; shift
echo "$argv0 runs $prog" >> "$(dirname "$0")/calls"
exec -a "${argv0:-$prog}" "$prog" "$@"
"""


def fake_root(base: Path, machine: str) -> tuple[Path, Path]:
    """A root (its path has a space, which the scripts must quote) whose
    interpreter is this machine's, and where its runner notes its calls."""
    platform = BY_MACHINE[machine]
    root = base / "a root"
    python = root / "usr" / "bin" / f"python{VERSION}"
    python.parent.mkdir(parents=True)
    python.symlink_to(os.path.realpath(sys.executable))
    if platform.emulator is None:
        runner = root / platform.loader.lstrip("/")
        text = FAKE_LOADER
    else:
        runner = base / "qemu" / platform.emulator
        text = FAKE_QEMU
    runner.parent.mkdir(parents=True, exist_ok=True)
    # A root's interpreter finds its standard library in the root; this
    # machine's, linked into a root that has none, is told where its own is.
    home = f"export PYTHONHOME={shlex.quote(sys.base_prefix)}:{shlex.quote(sys.base_exec_prefix)}\n"
    runner.write_text(text.replace("\nprog=", f"\n{home}prog=", 1))
    runner.chmod(0o755)
    return root, runner.parent / "calls"


REPORT = (
    "import platform, subprocess, sys\n"
    "child = subprocess.run([sys.executable, '-c', 'import sys; print(sys.executable)'],\n"
    "                       check=True, capture_output=True, text=True).stdout.strip()\n"
    "print(sys.executable, sys.prefix, child, platform.machine(), sep='\\n')\n"
)


@pytest.mark.parametrize("machine", [
    "armv7l",
    pytest.param("i686", marks=pytest.mark.skipif(
        platform.machine() != "x86_64" or shutil.which("setarch") is None,
        reason="runs i386 natively on x86_64 only, through setarch")),
])
def test_venv_runs_through_the_runner(tmp_path, machine):
    root, calls = fake_root(tmp_path, machine)
    interp = foreign.interpreter(BY_MACHINE[machine], VERSION, root, tmp_path / "qemu")
    assert (interp.emulator is None) == (machine == "i686")
    venv = tmp_path / "venv"
    assert foreign.make_venv(interp, venv) == venv / "bin" / "python"
    for name in ("python", "python3", f"python{VERSION}"):
        script = venv / "bin" / name
        out = subprocess.run([str(script), "-c", REPORT], check=True, capture_output=True,
                             text=True).stdout.splitlines()
        # The interpreter reports the script as its own path, finds the
        # environment from it, and a child started through sys.executable
        # runs the same way; on i386 it sees the machine it was built for.
        assert out[:3] == [str(script), str(venv), str(script)]
        if machine == "i686":
            assert out[3] == "i686"
    # Run by a relative path, it still reports the absolute one.
    out = subprocess.run([os.path.join("..", "venv", "bin", "python"), "-c", REPORT], cwd=root,
                         check=True, capture_output=True, text=True)
    assert out.stdout.splitlines()[:3] == [str(venv / "bin" / "python"), str(venv),
                                           str(venv / "bin" / "python")]
    assert out.stderr == ""
    # One call made the environment, two ran each script (itself and a child).
    runs = f" runs {interp.python}"
    assert calls.read_text().splitlines() == [runs] + [
        f"{venv / 'bin' / name}{runs}"
        for name in ("python", "python3", f"python{VERSION}", "python") for _ in range(2)]


def test_interpreter_needs_its_emulator(tmp_path):
    s390x = BY_MACHINE["s390x"]
    with pytest.raises(foreign.ForeignError, match="no folder of emulators"):
        foreign.interpreter(s390x, "3.15", tmp_path)
    with pytest.raises(foreign.ForeignError, match=r"no emulator .*/qemu-s390x for s390x"):
        foreign.interpreter(s390x, "3.15", tmp_path, tmp_path)
    with pytest.raises(foreign.ForeignError, match="x86_64's interpreters are this machine's"):
        foreign.interpreter(BY_MACHINE["x86_64"], "3.15", tmp_path, tmp_path)


def test_make_venv_reports_the_interpreter_failing(tmp_path):
    root, _ = fake_root(tmp_path, "armv7l")
    (root / "usr" / "bin" / f"python{VERSION}").unlink()
    interp = foreign.interpreter(BY_MACHINE["armv7l"], VERSION, root, tmp_path / "qemu")
    with pytest.raises(foreign.ForeignError,
                       match=f"armv7l CPython {VERSION}, making a venv at .*, exited with"):
        foreign.make_venv(interp, tmp_path / "venv")


@pytest.mark.parametrize("host", [False, True], ids=["emulated", "host interpreter"])
def test_precompile_writes_the_bytecode_once(tmp_path, host):
    root, calls = fake_root(tmp_path, "armv7l")
    stdlib = root / "usr" / "lib" / f"python{VERSION}"
    (stdlib / "json").mkdir(parents=True)
    (stdlib / "json" / "__init__.py").write_text("VALUE = 1\n")
    interp = foreign.interpreter(BY_MACHINE["armv7l"], VERSION, root, tmp_path / "qemu")
    host_python = Path(sys.executable) if host else None
    foreign.precompile(interp, host_python)
    assert [p.suffix for p in (stdlib / "json" / "__pycache__").iterdir()] == [".pyc"]
    ran = calls.read_text() if calls.exists() else ""
    assert (ran == "") == host  # the emulated interpreter ran unless the host's did
    foreign.precompile(interp, host_python)
    assert (calls.read_text() if calls.exists() else "") == ran
