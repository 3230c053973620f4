"""Finding the interpreters the package supports on this machine: every CPython
3.12 or newer with the GIL, its headers and venv, the newest of each minor
version; and CPython's debug build, for make check.  PYTHONS, when set, names
the interpreters and nothing is searched; search_folders says where the
search looks otherwise.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path

from devkit.steps import CommandError

# Run by each candidate on its standard input; its last line is the verdict:
# "ok MINOR MICRO REALPATH", or "no" and why not.
PROBE = r'''
import os, sys, sysconfig
v = sys.version_info
version = f"{v.major}.{v.minor}.{v.micro}"
if sys.implementation.name != "cpython":
    print(f"no is {sys.implementation.name} {version}, not CPython")
elif v[:2] < (3, 12):
    print(f"no is {version}")
elif sysconfig.get_config_var("Py_GIL_DISABLED"):
    print(f"no is {version} without the GIL (free-threaded), which the extension does not support")
elif not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")):
    print(f"no is {version} without its C headers (Python.h), needed to build the extension")
else:
    try:
        import ensurepip, venv
    except ImportError:
        print(f"no is {version} without venv/ensurepip "
              f"(on Debian: the python3.{v.minor}-venv package)")
    else:
        debug = int(hasattr(sys, "gettotalrefcount") and bool(sysconfig.get_config_var("Py_DEBUG")))
        print(f"ok {v.major}.{v.minor} {v.micro} {debug} {os.path.realpath(sys.executable)}")
'''


@dataclass(frozen=True)
class Python:
    """One usable interpreter."""

    path: Path  # as the interpreter reports itself (its real path)
    minor: str  # "3.12"
    micro: int
    debug: bool = False  # CPython's debug build (Py_DEBUG)

    @property
    def version(self) -> str:
        return f"{self.minor}.{self.micro}"

    @property
    def minor_key(self) -> tuple[int, int]:
        major, minor = self.minor.split(".")
        return int(major), int(minor)

    def __str__(self) -> str:
        return f"{self.version} ({self.path})"


def describe(candidate: Path) -> Python | str:
    """The interpreter, or why it will not do (as the end of "<path> ...")."""
    if not candidate.exists():
        return "does not exist"
    try:
        done = subprocess.run([str(candidate), "-"], input=PROBE, capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as fault:
        return f"does not run: {fault}"
    said = (done.stdout + done.stderr).strip().splitlines() or ["(no output)"]
    if done.returncode != 0:
        return f"does not run: {said[0]}"
    verdict = (done.stdout.strip().splitlines() or said)[-1]
    if match := re.fullmatch(r"ok (\d+\.\d+) (\d+) ([01]) (.+)", verdict):
        return Python(Path(match[4]), match[1], int(match[2]), match[3] == "1")
    if verdict.startswith("no "):
        return verdict.removeprefix("no ")
    return f"does not answer as CPython does: {verdict}"


@dataclass
class Search:
    """What a search found: the interpreters to use, one per minor version,
    oldest first, and a line for every candidate looked at."""

    found: list[Python]
    report: list[str]
    searched: str


def cpython_root(env: Mapping[str, str] = os.environ) -> Path:
    """Where CPython's own installs are, one per folder (/opt/cpython/3.14,
    /opt/cpython/3.15-dbg): searched here, and where devkit.debian installs."""
    return Path(env.get("CPYTHON_ROOT") or "/opt/cpython")


def search_folders(env: Mapping[str, str]) -> tuple[list[Path], str]:
    """The folders searched, and how the report names them: those of PATH but
    pyenv's shims (which only run the versions searched next, slowly),
    pyenv's versions, the installs under cpython_root, /usr/local/bin and
    /usr/bin."""
    pyenv = Path(env.get("PYENV_ROOT") or Path(env.get("HOME", "/root")) / ".pyenv")
    path = [Path(p) for p in env.get("PATH", "").split(":") if p]
    installs = [pyenv / "versions", cpython_root(env)]
    folders = [p for p in path if p != pyenv / "shims"]
    for parent in installs:
        folders += sorted(parent.glob("*/bin"))
    folders += [Path("/usr/local/bin"), Path("/usr/bin")]
    skipped = "; not pyenv's shims" if pyenv / "shims" in path else ""
    named = [f"{parent}/*/bin{'' if parent.is_dir() else ' (no such folder)'}"
             for parent in installs]
    searched = (f"python3 and python3.N in the folders of PATH ({env.get('PATH', '')}{skipped}), "
                f"{', '.join(named)}, /usr/local/bin, /usr/bin")
    return folders, searched


def candidates(env: Mapping[str, str]) -> tuple[list[Path], str]:
    """The paths to try, and a description of where they were looked for."""
    if env.get("PYTHONS"):
        named = []
        for word in env["PYTHONS"].split():
            found = word if "/" in word else shutil.which(word, path=env.get("PATH", ""))
            named.append(Path(found or word))
        return named, f'PYTHONS="{env["PYTHONS"]}" (set by you; nothing else was searched)'
    folders, searched = search_folders(env)
    paths = []
    for folder in folders:
        if folder.is_dir():
            paths += sorted(p for p in folder.iterdir()
                            if re.fullmatch(r"python3(\.\d+)?", p.name) and os.access(p, os.X_OK))
    return paths, searched


def select(looked_at: Iterable[tuple[Path, Python | str]]) -> tuple[list[Python], list[str]]:
    """The newest interpreter of each minor version (debug builds aside), and
    the report: why each other candidate was passed over."""
    best: dict[str, Python] = {}
    report = []
    for path, verdict in looked_at:
        if isinstance(verdict, str):
            report.append(f"{path} {verdict}")
        elif verdict.debug:
            report.append(f"{path} is the debug build of {verdict.version}, "
                          "which only make check uses")
        elif (held := best.get(verdict.minor)) is None or verdict.micro > held.micro:
            if held is not None:
                report.append(f"{held.path} is {held.version}; {verdict.version} is newer")
            best[verdict.minor] = verdict
        else:
            report.append(f"{path} is {verdict.version}; {held.path} ({held.version}) "
                          "is newer or the same")
    found = sorted(best.values(), key=lambda p: p.minor_key)
    report += [f"{p.path} is {p.version}: used" for p in found]
    return found, report


def find_pythons(env: Mapping[str, str] = os.environ) -> Search:
    paths, searched = candidates(env)
    # A link and the file it names are one interpreter, looked at once.
    unique: dict[Path, Path] = {}
    for path in paths:
        unique.setdefault(path.resolve(), path)
    found, report = select((path, describe(path)) for path in unique.values())
    return Search(found, report, searched)


def require_pythons(env: Mapping[str, str] = os.environ) -> list[Python]:
    """The interpreters to use; CommandError, naming every candidate and why it was
    turned down, when there is none."""
    search = find_pythons(env)
    if not search.found:
        lines = "\n".join(f"  {line}" for line in search.report) or \
            "  (no python3 or python3.N anywhere)"
        raise CommandError("no CPython 3.12 or newer (with the GIL) found.\n"
                           f"Interpreters found, and why each was rejected:\n{lines}\n"
                           f"Searched: {search.searched}.\n"
                           "Install one (for example 'pyenv install 3.12') or name "
                           'interpreters in PYTHONS="/path/to/python3.12 ...".')
    return search.found


def find_debug_python(env: Mapping[str, str] = os.environ) -> tuple[Python | None, list[str]]:
    """The newest usable debug build (DEBUG_PYTHON, else CPYTHON_ROOT/*-dbg/
    bin/python3.Nd), and why each candidate was or was not taken."""
    if env.get("DEBUG_PYTHON"):
        paths = [Path(env["DEBUG_PYTHON"])]
    else:
        root = cpython_root(env)
        paths = sorted(root.glob("*-dbg/bin/python3.*d"), reverse=True,
                       key=lambda path: [int(n) for n in re.findall(r"\d+", path.name)])
        if not paths:
            return None, [f"no {root}/*-dbg/bin/python3.Nd"]
    report = []
    for path in paths:
        verdict = describe(path)
        if isinstance(verdict, Python) and not verdict.debug:
            verdict = "is a release build (no Py_DEBUG), not CPython's debug build"
        if isinstance(verdict, Python):
            report.append(f"{path} is the debug build of {verdict.version}: used")
            return verdict, report
        report.append(f"{path} {verdict}")
    return None, report

