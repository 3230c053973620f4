"""Formatting and lint of the sources, each tool as the tree's own configuration
says: clang-format on the C++ (.clang-format), ruff on the Python
(pyproject.toml), mypy --strict on the command layer for the oldest Python it
runs on, and shellcheck on every shell script.  Exits 1 naming every C++ file
that clang-format would change and every finding of the others, 2 when a
check cannot run; with --fix, formats the C++ and applies ruff's fixes first.
"""

from __future__ import annotations

import argparse
import difflib
import os
import re
import sys
from pathlib import Path

from devkit import ROOT
from devkit.steps import CommandError, call, output

# What each tool looks at, relative to the root.
CXX_GLOBS = ["lumeno_core/**/*.cpp", "lumeno_core/**/*.hpp", "bench/*.c"]
PYTHON_DIRS = ["python", "tests", "tools", "bench", "examples"]
TYPED_PACKAGE = "tools/devkit"
TYPED_FOR = "3.10"  # the oldest python3 the commands run on


def tool(name: str) -> Path:
    """The tool installed beside this interpreter (requirements/lint.txt),
    never another on PATH, whose version could format differently."""
    path = Path(sys.executable).parent / name
    if not path.is_file():
        raise CommandError(f"{name} is not installed beside {sys.executable} "
                           "(pip install -r requirements/lint.txt)")
    return path


def version_of(path: Path) -> str:
    return output([path, "--version"]).strip()


def count(n: int, noun: str) -> str:
    return f"{n} {noun}{'s' * (n != 1)}"


def cxx_sources(root: Path) -> list[Path]:
    files = sorted({f for pattern in CXX_GLOBS for f in root.glob(pattern) if f.is_file()})
    if not files:
        raise CommandError(f"no C++ sources under {root} ({', '.join(CXX_GLOBS)})")
    return files


def clang_format(root: Path, fix: bool) -> bool:
    """True when every C++ file is formatted (after formatting it, with fix)."""
    binary = tool("clang-format")
    style = root / ".clang-format"
    if not style.is_file():  # clang-format would silently fall back to its own style
        raise CommandError(f"{style} is missing")
    files = cxx_sources(root)
    unformatted = []
    for path in files:
        text = path.read_text(encoding="utf-8")
        formatted = output([binary, f"--style=file:{style}", path])
        if formatted == text:
            continue
        changed = sum(1 for line in difflib.unified_diff(
            text.splitlines(), formatted.splitlines(), lineterm="", n=0)
            if line.startswith("-") and not line.startswith("---"))
        unformatted.append((path.relative_to(root), changed))
        if fix:
            path.write_text(formatted, encoding="utf-8")
    print(f"{version_of(binary)}: {len(files)} C++ files", end="")
    if not unformatted:
        print(", all formatted")
        return True
    lines = sum(changed for _, changed in unformatted)
    if fix:
        print(f", {len(unformatted)} formatted ({count(lines, 'line')} changed):")
    else:
        print(f", {len(unformatted)} not formatted ({count(lines, 'line')} would change):")
    for name, changed in unformatted:
        print(f"    {name}: {count(changed, 'line')}")
    return fix


def ruff(root: Path, fix: bool) -> bool:
    """True when ruff finds nothing (left to fix, with fix)."""
    binary = tool("ruff")
    config = root / "pyproject.toml"
    if "[tool.ruff" not in config.read_text(encoding="utf-8"):  # else ruff's defaults
        raise CommandError(f"{config} holds no ruff configuration")
    print(f"{version_of(binary)} check{' --fix' if fix else ''} {' '.join(PYTHON_DIRS)}:",
          flush=True)
    fixing = ["--fix"] if fix else []
    return call([binary, "check", *fixing, "--no-cache", "--config", config, *PYTHON_DIRS],
                cwd=root) == 0


def mypy(root: Path) -> bool:
    """True when mypy --strict finds nothing in the command layer."""
    package = root / TYPED_PACKAGE
    if not package.is_dir():
        raise CommandError(f"{package} is missing")
    print(f"mypy --strict --python-version {TYPED_FOR} {TYPED_PACKAGE}:", flush=True)
    command: list[str | Path] = [
        sys.executable, "-m", "mypy", "--strict", "--python-version", TYPED_FOR,
        "--cache-dir", root / ".mypy_cache" / "tools", "-p", package.name]
    return call(command, cwd=root, env={"MYPYPATH": str(package.parent)}) == 0


def shell_scripts(root: Path) -> list[Path]:
    """Every file under the root (but the folders that tools and builds make)
    whose first line runs a shell, and every *.sh."""
    found = []
    for folder, subfolders, files in os.walk(root):
        if folder == str(root):
            # Not walked at all: the environments alone hold most of the tree's files.
            subfolders[:] = [f for f in subfolders if f not in {".git", ".venv", "build", "dist"}]
        for path in (Path(folder, name) for name in files):
            if not path.is_file():
                continue
            with path.open("rb") as file:
                first = file.readline(200)
            if path.suffix == ".sh" or re.match(rb"#!\s*/(usr/)?bin/(env\s+)?(ba)?sh\b", first):
                found.append(path)
    return sorted(found)


def shellcheck(root: Path) -> bool:
    """True when shellcheck finds nothing in any shell script."""
    binary = tool("shellcheck")
    scripts = shell_scripts(root)
    print(f"shellcheck {version_of(binary).splitlines()[1].split()[-1]}: "
          f"{count(len(scripts), 'shell script')}", flush=True)
    if not scripts:
        return True
    return call([binary, *(p.relative_to(root) for p in scripts)], cwd=root) == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fix", action="store_true",
                        help="format the C++ in place and apply ruff's fixes")
    parser.add_argument("root", nargs="?", type=Path, default=ROOT)
    args = parser.parse_args()
    try:
        # All run, so one report names every fault.
        results = [clang_format(args.root, args.fix), ruff(args.root, args.fix),
                   mypy(args.root), shellcheck(args.root)]
    except (CommandError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
