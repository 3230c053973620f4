"""The formatting and lint check of make check (tools/lint.py), on a small
tree with the project's own .clang-format and pyproject.toml: it passes a
clean tree, fails naming each fault put into one, and make format's --fix
leaves a tree that passes."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
LINT = ROOT / "tools" / "lint.py"
TOOLS = Path(sys.executable).parent

pytestmark = [
    pytest.mark.skipif(not LINT.exists(),
                       reason="the lint script is in the source tree, not beside the package"),
    pytest.mark.skipif(not ((TOOLS / "clang-format").exists() and (TOOLS / "ruff").exists()),
                       reason="clang-format and ruff are not installed (requirements/lint.txt)"),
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
    "bench/sample.py": "VALUE = 1\n",
    "examples/sample.py": "VALUE = [1, 2]\n",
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
    run = subprocess.run([sys.executable, LINT, *options, root], capture_output=True, text=True,
                         timeout=120)
    return run.returncode, run.stdout + run.stderr


def test_a_clean_tree_passes(tree):
    status, output = lint(tree)
    assert status == 0, output
    assert "3 C++ files, all formatted" in output
    assert "All checks passed!" in output


# Each fault alone, in each place the check covers; what the report must say.
@pytest.mark.parametrize("path, text, reported", [
    ("lumeno_core/src/sample.cpp", UNFORMATTED_CXX, "lumeno_core/src/sample.cpp: 1 line"),
    ("lumeno_core/src/nested/sample.hpp", "#pragma once\nint  twice(int);\n",
     "lumeno_core/src/nested/sample.hpp: 1 line"),
    ("bench/sample.c", "int thrice(int x) { return 3*x; }\n", "bench/sample.c: 1 line"),
    ("python/sample/__init__.py", '"""A sample."""\n\nimport os\n', "F401"),
    ("tests/test_sample.py", UNSORTED_IMPORTS, "I001"),
    ("tools/sample.py", "def f(x=[]):\n    return x\n", "B006"),
    ("bench/sample.py", "VALUE = 1 \n", "W291"),
    ("examples/sample.py", f"VALUE = {list(range(40))}\n", "E501"),
], ids=["cpp", "nested hpp", "bench c", "unused import", "import order", "mutable default",
        "trailing blank", "long line"])
def test_a_fault_fails_the_check_and_is_named(tree, path, text, reported):
    (tree / path).write_text(text)
    status, output = lint(tree)
    assert status == 1, output
    assert reported in output
    kind = "C++" if path.endswith((".cpp", ".hpp", ".c")) else "Python"
    if kind == "C++":
        assert "3 C++ files, 1 not formatted (1 line would change)" in output
        assert "All checks passed!" in output
    else:
        assert "all formatted" in output and "Found 1 error" in output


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
