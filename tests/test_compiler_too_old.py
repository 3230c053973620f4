"""A compiler too old for the code (GCC 11, the default of Ubuntu 22.04 and
RHEL 9) stops the build as it is configured, before any source is compiled,
with one message that names the compiler and says what to use instead.  The
source tree is built as a user builds it: with pip, CXX naming the
compiler."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
OLD_CXX = shutil.which("g++-11")

pytestmark = [
    pytest.mark.skipif(not (ROOT / "CMakeLists.txt").exists(),
                       reason="the source tree is not beside the tests"),
    pytest.mark.skipif(OLD_CXX is None,
                       reason="no g++-11 on PATH (on Debian and Ubuntu: apt-get install g++-11)"),
    pytest.mark.skipif(not all(importlib.util.find_spec(m) for m in ("pip", "scikit_build_core")),
                       reason="pip and scikit-build-core are not installed here"),
    pytest.mark.skipif(bool(os.environ.get("LUMENO_SANITIZED")),
                       reason="a failed build runs no native code for a sanitizer to watch"),
]


def test_gcc_11_stops_the_build_with_one_message_before_compiling(tmp_path):
    build = tmp_path / "build"
    child = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "-w", str(tmp_path / "wheel"), f"-Cbuild-dir={build}", str(ROOT)],
        capture_output=True, text=True, timeout=600, env={**os.environ, "CXX": OLD_CXX})
    output = child.stdout + child.stderr
    words = " ".join(output.split())  # as CMake wraps the message
    assert child.returncode != 0, output
    assert output.count("CMake Error") == 1, output
    assert re.search(re.escape(OLD_CXX) + r" is GNU 11\.\d+\.\d+, which cannot build corvantis: "
                     r"it needs a C\+\+23 compiler, GCC 12 or newer, or a clang and C\+\+ library "
                     r"with std::expected and if consteval\.", words), output
    assert "gcc-toolset-12" in words and "CXX=g++-12 pip install" in words, output
    # Nothing of the project was compiled: no object file but CMake's own
    # test compiles, which it makes and removes in CMakeFiles/CMakeScratch.
    assert "Building CXX object" not in output
    assert [p for p in build.rglob("*.o") if "CMakeScratch" not in p.parts] == []
