"""Another machine's CPython, run on this one.

A root from devkit.debian.root runs under its qemu-user emulator (qemu-arm
-L ROOT ROOT/usr/bin/pythonX.Y), or, for i686 on x86_64, natively through
the root's own loader (ROOT/lib/ld-linux.so.2 --library-path ...
ROOT/usr/bin/pythonX.Y), under `setarch i686` so that the interpreter sees
the machine it was built for, as on a 32-bit system.

A virtual environment of such an interpreter cannot hold the interpreter
itself: this machine cannot execute it ("Exec format error").  make_venv puts
scripts in its place (python, python3 and pythonX.Y) that run the interpreter
the same way, and give it the script's own path as the one it reports
(qemu's -0, the loader's --argv0): sys.executable is then the script, so a
program that the tests start through sys.executable runs the same way, and
the interpreter finds the environment's pyvenv.cfg beside it.  The
environment has no pip: uv installs into it, asking the interpreter (through
the script) which wheels it takes.
"""

from __future__ import annotations

import dataclasses
import shlex
import shutil
import tempfile
from pathlib import Path

from devkit.platforms import EMULATED, LOADER, Platform
from devkit.steps import CommandError, output


class ForeignError(CommandError):
    """Running another machine's interpreter, or making an environment of it, failed."""


@dataclasses.dataclass(frozen=True)
class Interpreter:
    """Debian's CPython `version` of the machine in `root`; `emulator` runs
    it, or, when it is None, the root's own loader does."""

    platform: Platform
    version: str
    root: Path
    emulator: Path | None = None

    @property
    def python(self) -> Path:
        return self.root / "usr" / "bin" / f"python{self.version}"

    def command(self, argv0: str | None = None) -> list[str]:
        """The command that runs the interpreter; argv0 is the path it is to
        report as its own (sys.executable), which a shell script gives as "$0"."""
        if self.emulator is None:
            libdir = self.root / "usr" / "lib" / self.platform.triplet
            loader = self.root / self.platform.loader.lstrip("/")
            runner = ["setarch", self.platform.machine, str(loader), "--library-path", str(libdir)]
            naming = "--argv0"
        else:
            runner = [str(self.emulator), "-L", str(self.root)]
            naming = "-0"
        return [*runner, *([] if argv0 is None else [naming, argv0]), str(self.python)]


def interpreter(platform: Platform, version: str, root: Path,
                emulators: Path | None = None) -> Interpreter:
    """The interpreter of a root, run natively through its loader where the
    row says so, else by the machine's emulator in `emulators` (see
    devkit.debian.emulators)."""
    if platform.interpreters == LOADER:
        return Interpreter(platform, version, root.absolute())
    if platform.interpreters != EMULATED or platform.emulator is None:
        raise ForeignError(f"{platform.machine}'s interpreters are {platform.interpreters}")
    if emulators is None:
        raise ForeignError(f"{platform.machine} needs an emulator: no folder of emulators given")
    emulator = (emulators / platform.emulator).absolute()
    if not emulator.is_file():
        raise ForeignError(f"no emulator {emulator} for {platform.machine}")
    return Interpreter(platform, version, root.absolute(), emulator)


def launcher(interp: Interpreter) -> str:
    """A shell script that runs the interpreter with its arguments, reporting
    the script's own path as the interpreter's: absolute, with no "..", as the
    interpreter would make it (a relative one stops matching the environment
    once a program changes folder, and the interpreter warns about it)."""
    marker = "\0"  # in no path: where the script's own path goes
    words = ['"$self"' if word == marker else shlex.quote(word) for word in interp.command(marker)]
    return ('#!/bin/sh\nself=$(cd -- "$(dirname -- "$0")" && pwd)/${0##*/}\n'
            f'exec {" ".join(words)} "$@"\n')


def make_venv(interp: Interpreter, venv: Path) -> Path:
    """A new virtual environment (without pip) of the interpreter at venv, whose
    python, python3 and pythonX.Y run it; returns venv/bin/python."""
    venv = venv.absolute()
    if venv.exists():
        shutil.rmtree(venv)
    output([*interp.command(), "-m", "venv", "--without-pip", venv], error=ForeignError,
           what=f"{interp.platform.machine} CPython {interp.version}, making a venv at {venv},")
    script = launcher(interp)
    for name in ("python", "python3", f"python{interp.version}"):
        path = venv / "bin" / name
        path.unlink(missing_ok=True)  # a link to the root's interpreter: not written through
        path.write_text(script)
        path.chmod(0o755)
    return venv / "bin" / "python"


def precompile(interp: Interpreter, host_python: Path | None = None) -> None:
    """Writes the bytecode of the root's standard library, once.

    Debian's packages ship none (their installer writes it), so without this
    every start of the interpreter compiles what it imports, under emulation
    (importing pytest and hypothesis took four times as long); and with
    PYTHONDONTWRITEBYTECODE set nothing would keep it.  host_python, this
    machine's interpreter of the same X.Y where there is one, writes it in
    seconds (write_bytecode); else the root's own interpreter does, through a
    venv's script (compileall's worker processes start through
    sys.executable)."""
    stdlib = interp.root / "usr" / "lib" / f"python{interp.version}"
    stamp = stdlib / ".bytecode-written"
    if stamp.is_file():
        return
    with tempfile.TemporaryDirectory() as work:
        write_bytecode(stdlib, host_python or make_venv(interp, Path(work) / "venv"))
    stamp.write_text("")


def write_bytecode(folder: Path, python: Path) -> None:
    """The bytecode of every module under folder, written by `python`: the
    same on every machine, so this machine's interpreter of the version
    writes it for another machine's (under emulation, uv's own compile of
    the test requirements took 13 s an environment; this takes one or two)."""
    output([python, "-m", "compileall", "-q", "-j0", "-x", "/(test|idlelib)/", folder],
           what=f"compileall of {folder}", error=ForeignError)
