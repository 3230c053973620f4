"""The virtual environments the commands work in, under .venv/: one per command
and Python version, with the pinned requirements of requirements/*.txt,
brought up to date when those files change.

uv makes them and installs into them.  It comes from PyPI, bootstrapped once
into .venv/uv with an interpreter's own venv and pip, and uses the
interpreters found here: it never downloads one of its own.
"""

from __future__ import annotations

import hashlib
import re
import shutil
import threading
from dataclasses import dataclass
from pathlib import Path

from devkit import ROOT
from devkit.steps import Steps, output

VENVS = ROOT / ".venv"
STAMP = ".requirements.sha256"
UV_ENV = {"UV_PYTHON_DOWNLOADS": "never", "UV_NO_PROGRESS": "1"}


def requirements_digest(path: Path) -> str:
    """A digest of the file and of every file it includes with -r."""
    digest = hashlib.sha256()
    pending = [path]
    while pending:
        current = pending.pop(0)
        text = current.read_text()
        digest.update(text.encode())
        for match in re.finditer(r"^-r\s*(\S+)", text, re.MULTILINE):
            pending.append(current.parent / match[1])
    return digest.hexdigest()


@dataclass(frozen=True)
class Venv:
    path: Path

    @property
    def python(self) -> Path:
        return self.bin("python")

    def bin(self, name: str) -> Path:
        return self.path / "bin" / name


class Uv:
    """uv in .venv/uv, bootstrapped when first needed with the interpreter
    given here (one of this machine's)."""

    def __init__(self, steps: Steps, bootstrap_python: Path) -> None:
        self.steps = steps
        self.bootstrap_python = bootstrap_python
        self._uv: Path | None = None
        # make wheels works on two machines at once: an environment they
        # share (.venv/wheel-3.13, uv itself) is made by one of them alone.
        self._making = threading.RLock()

    def executable(self) -> Path:
        """uv, installed first if it is not there yet (or not as pinned)."""
        with self._making:
            if self._uv is None:
                self._uv = self._bootstrap()
            return self._uv

    def _bootstrap(self) -> Path:
        home = Venv(VENVS / "uv")
        requirements = ROOT / "requirements/uv.txt"
        want = requirements_digest(requirements)
        if not home.bin("uv").exists() or _stamp(home) != want:
            with self.steps.step(f"installing uv into .venv/uv with {self.bootstrap_python}"):
                shutil.rmtree(home.path, ignore_errors=True)
                output([self.bootstrap_python, "-m", "venv", home.path])
                output([home.python, "-m", "pip", "install", "--quiet", "--progress-bar", "off",
                        "-r", requirements])
                (home.path / STAMP).write_text(want)
        return home.bin("uv")

    def _run(self, *args: str | Path) -> None:
        output([self.executable(), *args], env=UV_ENV)

    def new_venv(self, path: Path, python: Path) -> Venv:
        """A new environment (anything there before is gone) with pip in it:
        the builds, and a user's install of a wheel, go through pip."""
        self._run("venv", "--quiet", "--clear", "--seed", "--python", python, path)
        return Venv(path)

    def install(self, into: Path, *args: str | Path) -> None:
        """uv pip install ARGS into the environment of the interpreter `into`."""
        self._run("pip", "install", "--quiet", "--python", into, *args)

    def environment(self, name: str, python: Path, requirements: str) -> Venv:
        """.venv/NAME made once with `python`, with REQUIREMENTS (a path from
        the root) installed, again whenever they change."""
        env = Venv(VENVS / name)
        with self._making:
            if not env.python.exists():
                with self.steps.step(f"creating .venv/{name} with {python}"):
                    self.new_venv(env.path, python)
            want = requirements_digest(ROOT / requirements)
            if _stamp(env) != want:
                with self.steps.step(f"installing {requirements} into .venv/{name}"):
                    self.install(env.python, "-r", ROOT / requirements)
                    (env.path / STAMP).write_text(want)
        return env


def _stamp(env: Venv) -> str:
    try:
        return (env.path / STAMP).read_text()
    except OSError:
        return ""

