"""The formatting and lint check of make lint (devkit/lint.py), on a small
tree with the project's own .clang-format and pyproject.toml: it passes a
clean tree, fails naming each fault put into one, and make format's --fix
leaves a tree that passes."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from devkit import ROOT

TOOLS = Path(sys.executable).parent

pytestmark = [
    pytest.mark.skipif(not all((TOOLS / t).exists() for t in ("clang-format", "ruff", "mypy",
                                                             "shellcheck")),
                       reason="the lint tools are not installed (requirements/lint.txt)"),
    pytest.mark.skipif(bool(os.environ.get("LUMENO_SANITIZED")),
                       reason="the tools run no native code of ours for a sanitizer to watch"),
]

CLEAN = {
    "lumeno_core/src/sample.cpp": """\
// A sample laid out as clang-format lays it out.
#include "sample.hpp"

namespace sample {

int twice(int x) {
    return 2 * x;
}

}  // namespace sample
""",
    "lumeno_core/src/nested/sample.hpp": """\
// A sample header.
#pragma once

namespace sample {

int twice(int x);

}  // namespace sample
""",
    "bench/sample.c": """\
/* A sample in C. */
int thrice(int x) {
    return 3 * x;
}
""",
    "python/sample/__init__.py": '"""A sample package."""\n\nimport os\n\nSEP = os.sep\n',
    "tests/test_sample.py": "import sys\n\n\ndef test_sample():\n    assert sys.maxsize\n",
    "tools/sample.py": 'print("sample")\n',
    "tools/devkit/__init__.py": 'def twice(x: int) -> int:\n    return 2 * x\n',
    ".ci/run": '#!/usr/bin/env bash\nset -eu\necho "$@"\n',
    "bench/sample.py": "VALUE = 1\n",
    "examples/sample.py": "VALUE = [1, 2]\n",
    # Scripts that environments and builds hold are not the tree's own.
    ".venv/bin/activate.sh": "echo $1\n",
    "build/left/over": "#!/bin/sh\necho $1\n",
}

UNFORMATTED_CXX = "int  twice( int x ){return 2*x;}\n"
UNSORTED_IMPORTS = "import sys\nimport os\n\nprint(os.sep, sys.maxsize)\n"


@pytest.fixture
def tree(tmp_path):
    for config in (".clang-format", "pyproject.toml"):
        shutil.copy(ROOT / config, tmp_path / config)
    for name, text in CLEAN.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def lint(root, *options):
    run = subprocess.run([sys.executable, "-m", "devkit.lint", *options, root],
                         capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONPATH": str(ROOT / "tools")})
    return run.returncode, run.stdout + run.stderr


def test_a_clean_tree_passes(tree):
    status, output = lint(tree)
    assert status == 0, output
    assert "3 C++ files, all formatted" in output
    assert "All checks passed!" in output
    assert "Success: no issues found in 1 source file" in output
    assert "shellcheck 0.11.0: 1 shell script" in output


# Each fault alone, in each place the check covers: the tool that finds it,
# and what the report must say.
@pytest.mark.parametrize("path, text, tool, reported", [
    ("lumeno_core/src/sample.cpp", UNFORMATTED_CXX, "clang-format",
     "lumeno_core/src/sample.cpp: 1 line"),
    ("lumeno_core/src/nested/sample.hpp", "#pragma once\nint  twice(int);\n", "clang-format",
     "lumeno_core/src/nested/sample.hpp: 1 line"),
    ("bench/sample.c", "int thrice(int x) { return 3*x; }\n", "clang-format",
     "bench/sample.c: 1 line"),
    ("python/sample/__init__.py", '"""A sample."""\n\nimport os\n', "ruff", "F401"),
    ("tests/test_sample.py", UNSORTED_IMPORTS, "ruff", "I001"),
    ("tools/sample.py", "def f(x=[]):\n    return x\n", "ruff", "B006"),
    ("bench/sample.py", "VALUE = 1 \n", "ruff", "W291"),
    ("examples/sample.py", f"VALUE = {list(range(40))}\n", "ruff", "E501"),
    ("tools/devkit/__init__.py", "def twice(x):\n    return 2 * x\n", "mypy",
     "no-untyped-def"),
    ("tools/devkit/__init__.py", 'def name() -> int:\n    return "x"\n', "mypy",
     "return-value"),
    (".ci/run", "#!/usr/bin/env bash\necho $1\n", "shellcheck", "SC2086"),
    ("tools/sample.sh", '#!/bin/sh\ncd "$HOME"\n', "shellcheck", "SC2164"),
], ids=["cpp", "nested hpp", "bench c", "unused import", "import order", "mutable default",
        "trailing blank", "long line", "untyped", "wrong type", "unquoted", "unchecked cd"])
def test_a_fault_fails_the_check_and_is_named(tree, path, text, tool, reported):
    (tree / path).write_text(text)
    status, output = lint(tree)
    assert status == 1, output
    assert reported in output
    # The other tools still run, and pass: one fault, one report.
    formatted = "3 C++ files, all formatted" in output
    assert formatted == (tool != "clang-format"), output
    assert ("All checks passed!" in output) == (tool != "ruff"), output
    assert ("Success: no issues found" in output) == (tool != "mypy"), output
    assert ("SC" in output) == (tool == "shellcheck"), output


def test_fix_formats_the_cxx_and_applies_ruffs_fixes(tree):
    (tree / "lumeno_core/src/sample.cpp").write_text(UNFORMATTED_CXX)
    (tree / "tests/test_sample.py").write_text(UNSORTED_IMPORTS)
    status, output = lint(tree, "--fix")
    assert status == 0, output
    assert "1 formatted (1 line changed)" in output
    assert (tree / "lumeno_core/src/sample.cpp").read_text() == (
        "int twice(int x) {\n    return 2 * x;\n}\n")
    assert (tree / "tests/test_sample.py").read_text() == (
        "import os\nimport sys\n\nprint(os.sep, sys.maxsize)\n")
    status, output = lint(tree)
    assert status == 0, output
    # What ruff cannot fix still fails the command.
    (tree / "tools/sample.py").write_text("def f(x=[]):\n    return x\n")
    status, output = lint(tree, "--fix")
    assert status == 1 and "B006" in output, output


# The check refuses to pass what it did not check: with no style file
# clang-format would use its own defaults, and with no C++ there is nothing
# to format.
@pytest.mark.parametrize("remove, reported", [
    (".clang-format", ".clang-format is missing"),
    ("lumeno_core", "no C++ sources under"),
    ("examples", "E902 No such file or directory"),
    ("tools/devkit", "tools/devkit is missing"),
])
def test_the_check_fails_when_it_cannot_do_its_work(tree, remove, reported):
    target = tree / remove
    if target.is_dir():
        shutil.rmtree(target)
    else:
        target.unlink()
    if remove == "lumeno_core":
        (tree / "bench/sample.c").unlink()
    status, output = lint(tree)
    assert status != 0, output
    assert reported in output
