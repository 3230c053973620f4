"""The README's Python examples, run as written against the installed
package: what a user reads is what the package does."""

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
# A fenced block of Python; its closing fence is not part of the last output.
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# The page shows the package with its native core.  Installed without it, the
# examples of the core itself have nothing to run, `corvantis.native` says
# False, and every other answer is the same.
NO_CORE = os.environ.get("LUMENO_CORE") == "absent"


def blocks():
    if not README.exists():
        return []
    text = README.read_text(encoding="utf-8")
    return [pytest.param(line, m.group(1), id=f"line {line}")
            for m in BLOCK.finditer(text)
            for line in [text.count("\n", 0, m.start()) + 2]]


@pytest.mark.skipif(not README.exists(), reason="README.md is not beside the tests")
@pytest.mark.parametrize("line, source", blocks())
def test_readme_example(line, source):
    if NO_CORE and "_lumeno_core" in source:
        pytest.skip("an example of the native core, which this install does not have")
    test = doctest.DocTestParser().get_doctest(source, {}, f"README.md:{line}", str(README),
                                               line - 1)
    assert test.examples, "a Python block with no example in it"
    for example in test.examples:
        if NO_CORE and example.source.startswith("corvantis.native"):
            example.want = "False\n"
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)


@pytest.mark.skipif(not README.exists(), reason="README.md is not beside the tests")
@pytest.mark.needs_core  # the page as it is, the core's examples and all
def test_readme_passes_plain_doctest():
    # As a reader may check the page: `python -m doctest README.md`, with no
    # option flags, where an expected output ends only at a blank line, so a
    # code fence right after it would be read as output.
    child = subprocess.run([sys.executable, "-m", "doctest", str(README)], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
