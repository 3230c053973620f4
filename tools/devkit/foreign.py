"""Another machine's CPython, run on this one.

A root from devkit.debian.unpack_cpython_root runs under its qemu-user
emulator (qemu-arm -L ROOT ROOT/usr/bin/pythonX.Y), or, for i386 on x86_64,
natively through the root's own loader (ROOT/lib/ld-linux.so.2 --library-path
... ROOT/usr/bin/pythonX.Y), under `setarch i686` so that the interpreter sees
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

    PYTHONPATH=tools python3 -m devkit.foreign venv armhf 3.15 ROOT VENV --qemu-dir DIR \\
        --uv .venv/uv/bin/uv -r requirements/pytest.txt
"""

from __future__ import annotations

import argparse
import dataclasses
import platform
import shlex
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path

from devkit import debian


class ForeignError(Exception):
    """Running or installing into another machine's interpreter failed."""


# The Debian architectures this machine runs without an emulator, and the
# machine name that `setarch` makes the kernel report to them.
NATIVE = {"x86_64": {"amd64": "x86_64", "i386": "i686"}}


def runs_natively(arch: str, machine: str | None = None) -> bool:
    return arch in NATIVE.get(machine or platform.machine(), {})


@dataclasses.dataclass(frozen=True)
class Interpreter:
    """Debian's CPython `version` of `arch` in `root`; `emulator` runs it, or,
    when it is None, the root's own loader does (a machine this one runs
    natively)."""

    arch: str
    version: str
    root: Path
    emulator: Path | None = None

    @property
    def python(self) -> Path:
        return debian.root_interpreter(self.root, self.version)

    def command(self, argv0: str | None = None) -> list[str]:
        """The command that runs the interpreter; argv0 is the path it is to
        report as its own (sys.executable), which a shell script gives as "$0"."""
        if self.emulator is None:
            machine = NATIVE.get(platform.machine(), {}).get(self.arch)
            if machine is None:
                raise ForeignError(
                    f"this {platform.machine()} machine cannot run {self.arch} natively"
                )
            libdir = self.root / "usr" / "lib" / debian.arch_of(self.arch).triplet
            loader = debian.root_loader(self.root, self.arch)
            command = ["setarch", machine, str(loader), "--library-path", str(libdir)]
            if argv0 is not None:
                command += ["--argv0", argv0]
        else:
            command = [str(self.emulator), "-L", str(self.root)]
            if argv0 is not None:
                command += ["-0", argv0]
        return [*command, str(self.python)]


def interpreter(arch: str, version: str, root: Path, qemu_dir: Path | None = None) -> Interpreter:
    """The interpreter of a root, run natively where this machine can, else by
    the emulator for `arch` in qemu_dir (see devkit.debian.fetch_emulators)."""
    if runs_natively(arch):
        return Interpreter(arch, version, root.absolute())
    if qemu_dir is None:
        raise ForeignError(f"{arch} needs an emulator: no folder of emulators given")
    emulator = (qemu_dir / debian.arch_of(arch).qemu).absolute()
    if not emulator.is_file():
        raise ForeignError(f"no emulator {emulator} for {arch}")
    return Interpreter(arch, version, root.absolute(), emulator)


def launcher(interp: Interpreter) -> str:
    """A shell script that runs the interpreter with its arguments, reporting
    the script's own path as the interpreter's: absolute, with no "..", as the
    interpreter would make it (a relative one stops matching the environment
    once a program changes folder, and the interpreter warns about it)."""
    marker = "\0"  # in no path: where the script's own path goes
    words = ['"$self"' if word == marker else shlex.quote(word) for word in interp.command(marker)]
    return (
        "#!/bin/sh\n"
        'self=$(cd -- "$(dirname -- "$0")" && pwd)/${0##*/}\n'
        f'exec {" ".join(words)} "$@"\n'
    )


def make_venv(interp: Interpreter, venv: Path) -> Path:
    """A new virtual environment (without pip) of the interpreter at venv, whose
    python, python3 and pythonX.Y run it; returns venv/bin/python."""
    venv = venv.absolute()
    if venv.exists():
        shutil.rmtree(venv)
    result = subprocess.run(
        [*interp.command(), "-m", "venv", "--without-pip", str(venv)],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        raise ForeignError(
            f"{interp.arch} CPython {interp.version} could not make a venv at {venv}:\n"
            f"{result.stderr.strip()}"
        )
    script = launcher(interp)
    for name in ("python", "python3", f"python{interp.version}"):
        path = venv / "bin" / name
        path.unlink(missing_ok=True)
        path.write_text(script)
        path.chmod(0o755)
    return venv / "bin" / "python"


def precompile(interp: Interpreter, host_python: Path | None = None) -> None:
    """Writes the bytecode of the root's standard library, once.

    Debian's packages ship none (their installer writes it), so without this
    every start of the interpreter compiles what it imports, under emulation
    (importing pytest and hypothesis took four times as long); and with
    PYTHONDONTWRITEBYTECODE set nothing would keep it.  Bytecode is the same
    on every machine, so host_python, this machine's interpreter of the same
    X.Y where there is one, writes it in seconds; else the root's own
    interpreter does, through a venv's script (compileall's worker processes
    start through sys.executable)."""
    stdlib = interp.root / "usr" / "lib" / f"python{interp.version}"
    stamp = stdlib / ".bytecode-written"
    if stamp.is_file():
        return
    with tempfile.TemporaryDirectory() as work:
        python = host_python or make_venv(interp, Path(work) / "venv")
        result = subprocess.run(
            [str(python), "-m", "compileall", "-q", "-j0", "-x", "/(test|idlelib)/", str(stdlib)],
            capture_output=True,
            text=True,
        )
    if result.returncode != 0:
        raise ForeignError(
            f"compileall of {stdlib} failed:\n{result.stdout}{result.stderr}".strip()
        )
    stamp.write_text("")


def uv_install(uv: Path, venv_python: Path, *args: str) -> None:
    """uv pip install ARGS into the environment of venv_python, with the
    bytecode of what it installs written (by that interpreter)."""
    result = subprocess.run(
        [
            str(uv),
            "pip",
            "install",
            "--quiet",
            "--compile-bytecode",
            "--python",
            str(venv_python),
            *args,
        ],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        raise ForeignError(
            f"uv pip install {' '.join(args)} into {venv_python} failed:\n{result.stderr.strip()}"
        )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m devkit.foreign", description=__doc__.split("\n")[0]
    )
    commands = parser.add_subparsers(dest="command", required=True)
    venv = commands.add_parser("venv", help="a virtual environment of a root's interpreter")
    venv.add_argument("arch", choices=sorted(debian.ARCHES))
    venv.add_argument("version", metavar="X.Y")
    venv.add_argument("root", type=Path)
    venv.add_argument("venv", type=Path)
    venv.add_argument("--qemu-dir", type=Path, help="where the emulators are")
    venv.add_argument("--uv", type=Path, help="uv, to install what -r and --install name")
    venv.add_argument("-r", dest="requirements", action="append", default=[], type=Path)
    venv.add_argument("--install", action="append", default=[], help="a wheel or requirement")
    venv.add_argument(
        "--host-python", type=Path, help="this machine's CPython X.Y, to write the root's bytecode"
    )
    args = parser.parse_args(argv)
    try:
        interp = interpreter(args.arch, args.version, args.root, args.qemu_dir)
        precompile(interp, args.host_python)
        python = make_venv(interp, args.venv)
        wanted = [*args.install, *(f"-r{r}" for r in args.requirements)]
        if wanted:
            if args.uv is None:
                raise ForeignError("--uv is needed to install into the environment")
            uv_install(args.uv, python, *wanted)
    except ForeignError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    print(python)
    return 0


if __name__ == "__main__":
    sys.exit(main())
