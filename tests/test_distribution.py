"""The package as it is installed: one version everywhere, an extension that
carries its own C++ library, and, beside an installed wheel, no internal test
module."""

import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

import corvantis

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"
# The C library (with, before glibc 2.34, its threads and dlopen libraries),
# the maths library, the loader (each machine's own name) and the unwinder: on
# every glibc Linux.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "libgcc_s.so.1",
                    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "ld-linux.so.2",
                    "ld-linux-armhf.so.3", "ld64.so.1", "ld64.so.2",
                    "ld-linux-riscv64-lp64d.so.1"}


def test_one_version_everywhere(core):
    version = importlib.metadata.version("corvantis")
    assert corvantis.__version__ == core.__version__ == core.PyFormulasRegistry.version() == version
    if PYPROJECT.exists():  # the build that is installed is the one of these sources
        assert tomllib.loads(PYPROJECT.read_text())["project"]["version"] == version


@pytest.mark.skipif(os.environ.get("LUMENO_SANITIZED") in ("address", "thread"),
                    reason="the AddressSanitizer and ThreadSanitizer builds use the shared C++ "
                    "library")
def test_extension_needs_no_shared_cxx_library(core):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    dynamic = subprocess.run([readelf, "-d", core.__file__], check=True, capture_output=True,
                             text=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    assert "libc.so.6" in needed
    assert needed <= SYSTEM_LIBRARIES, needed - SYSTEM_LIBRARIES


@pytest.mark.skipif(os.environ.get("LUMENO_TEST_MODULE") != "absent",
                    reason="only beside an installed wheel (make wheels)")
def test_an_installed_wheel_has_no_test_module():
    assert importlib.util.find_spec("corvantis._lumeno_testing") is None
    files = [str(f) for f in importlib.metadata.files("corvantis") or []]
    compiled = [f for f in files if f.endswith(".so")]
    if os.environ.get("LUMENO_CORE") == "absent":
        # The pure-Python package alone, in a wheel for any Python 3.
        assert compiled == []
        wheel = importlib.metadata.distribution("corvantis").read_text("WHEEL") or ""
        assert "Root-Is-Purelib: true" in wheel and "Tag: py3-none-any" in wheel, wheel
    else:
        assert any(Path(f).name.startswith("_lumeno_core.") for f in compiled), files
    assert not [f for f in files if "_lumeno_testing" in f]
    # What is imported is the installed package, not a source tree.
    assert Path(corvantis.__file__).parent.parent.name == "site-packages"
