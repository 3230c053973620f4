"""Where the native core cannot be built (a free-threaded interpreter, no C++
compiler, a compiler too old for the code), the build stops as it is
configured, before any source is compiled, with one message that says why
and ends with the install that needs no compiler, on a line of its own that
a user can copy: the package without its native core, the pure-Python twins
answering.  That install compiles nothing, even where a compiler is there.
The source tree is built as a user builds it: with pip, CXX naming the
compiler."""

import importlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
OLD_CXX = shutil.which("g++-11")
# The one build setting that leaves the native core out (scikit-build-core's:
# no CMake run, a py3-none-any wheel), as every refusal names it.
TWINS_ONLY_SETTING = "-Cwheel.cmake=false"
TWINS_ONLY = f"pip install corvantis {TWINS_ONLY_SETTING}"

pytestmark = [
    pytest.mark.skipif(not (ROOT / "CMakeLists.txt").exists(),
                       reason="the source tree is not beside the tests"),
    pytest.mark.skipif(not all(importlib.util.find_spec(m) for m in ("pip", "scikit_build_core")),
                       reason="pip and scikit-build-core are not installed here"),
    # They check how the source tree builds, whatever build of it a suite
    # runs on: make test runs them on every interpreter, and its other suites
    # (the sanitizers', the debug build's, the wheel's) leave them out.
    pytest.mark.skipif(os.environ.get("LUMENO_SOURCE_BUILDS") == "skip",
                       reason="make test builds the source tree on every interpreter"),
]


def pip_wheel(tmp_path, *settings, env=()):
    """pip's wheel build of the source tree, in tmp_path/build, with the
    environment changed by `env` (a name mapped to None is removed)."""
    child_env = {**os.environ}
    for name, value in dict(env).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "-w", str(tmp_path / "wheel"), f"-Cbuild-dir={tmp_path / 'build'}", *settings,
         str(ROOT)],
        capture_output=True, text=True, timeout=600, env=child_env)


def refusal(child, build):
    """The message of a build that stopped as it was configured, its words
    joined as CMake wraps them; fails unless nothing of the project was
    compiled and the message ends with the twins-only install on a line of
    its own."""
    output = child.stdout + child.stderr
    assert child.returncode != 0, output
    assert output.count("CMake Error") == 1, output
    # No object file but CMake's own test compiles, which it makes and
    # removes in CMakeFiles/CMakeScratch.
    assert "Building CXX object" not in output
    assert [p for p in build.rglob("*.o") if "CMakeScratch" not in p.parts] == []
    assert TWINS_ONLY in [line.strip() for line in output.splitlines()], output
    return " ".join(output.split())


@pytest.mark.skipif(OLD_CXX is None,
                    reason="no g++-11 on PATH (on Debian and Ubuntu: apt-get install g++-11)")
def test_gcc_11_stops_the_build_with_one_message_before_compiling(tmp_path):
    words = refusal(pip_wheel(tmp_path, env={"CXX": OLD_CXX}), tmp_path / "build")
    assert re.search(re.escape(OLD_CXX) + r" is GNU 11\.\d+\.\d+, which cannot build corvantis: "
                     r"it needs a C\+\+23 compiler, GCC 12 or newer, or a clang and C\+\+ library "
                     r"with std::expected and if consteval\.", words), words
    assert "gcc-toolset-12" in words and "CXX=g++-12 pip install" in words, words


def test_a_missing_compiler_stops_the_build_with_our_message(tmp_path):
    missing = tmp_path / "no-such-compiler" / "c++"
    words = refusal(pip_wheel(tmp_path, env={"CXX": str(missing)}), tmp_path / "build")
    assert (f"The C++ compiler that CXX names, {missing}, is not there or does not work, and "
            "the native core of corvantis needs one: a C++23 compiler, GCC 12 or newer") in words
    # Not CMake's own words from project(), which say nothing of what needs it.
    assert "Could not find compiler set in environment variable CXX" not in words


@pytest.fixture
def free_threaded_config(tmp_path):
    """The environment that makes this interpreter describe itself as its
    free-threaded build does, to everything that asks sysconfig (pip,
    scikit-build-core, CMake's FindPython and our own check): its build
    configuration, read through the variable CPython offers to cross builds
    for naming another, is its own with the free-threaded values (the flag,
    the 't' ABI flag, the file name tag).  It stands in for a free-threaded
    CPython, which is not at hand here; its headers are still those with the
    GIL, so a build that went on past the check would stop later, in
    FindPython, on their ABI, with a message that gives neither the reason
    nor the way out."""
    name = sysconfig._get_sysconfigdata_name()
    real = importlib.import_module(name).build_time_vars
    if real.get("Py_GIL_DISABLED"):
        pytest.skip("this interpreter is free-threaded itself")
    tag = f"cpython-{sys.version_info.major}{sys.version_info.minor}"
    soabi = real["SOABI"].replace(tag, tag + "t", 1)
    config = {**real, "Py_GIL_DISABLED": 1, "ABIFLAGS": "t" + real.get("ABIFLAGS", ""),
              "SOABI": soabi, "EXT_SUFFIX": f".{soabi}.so"}
    folder = tmp_path / "free-threaded"
    folder.mkdir()
    (folder / "_sysconfigdata_free_threaded.py").write_text(f"build_time_vars = {config!r}\n")
    return {"_PYTHON_SYSCONFIGDATA_NAME": "_sysconfigdata_free_threaded",
            "PYTHONPATH": os.pathsep.join(filter(None, [str(folder),
                                                         os.environ.get("PYTHONPATH")]))}


# With no compiler at all as well, the interpreter is the reason given: a
# compiler would not help.
@pytest.mark.parametrize("cxx", [None, "/no-such-compiler/c++"], ids=["compiler", "no compiler"])
def test_a_free_threaded_interpreter_stops_the_build_before_compiling(tmp_path,
                                                                      free_threaded_config, cxx):
    env = {**free_threaded_config, "CXX": cxx}
    words = refusal(pip_wheel(tmp_path, env=env), tmp_path / "build")
    minor = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert re.search(r"is a free-threaded CPython " + re.escape(minor) + r"\.\d+\S* "
                     r"\(cpython-\d+t\S*\), which the native core of corvantis cannot be built "
                     r"for: it needs an interpreter with the global interpreter lock\.",
                     words), words
    assert "C++ compiler" not in words


def wheel_files(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return archive.namelist()


# A compiler there (CMake would find c++) or none: either way the build
# never runs CMake and compiles nothing.
@pytest.mark.parametrize("cxx", [None, "/no-such-compiler/c++"], ids=["compiler", "no compiler"])
def test_the_twins_only_build_compiles_nothing(tmp_path, cxx):
    child = pip_wheel(tmp_path, TWINS_ONLY_SETTING, env={"CXX": cxx})
    assert child.returncode == 0, child.stdout + child.stderr
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    (wheel,) = (tmp_path / "wheel").iterdir()
    assert wheel.name == f"corvantis-{version}-py3-none-any.whl"
    assert not (tmp_path / "build" / "CMakeCache.txt").exists()
    # The Python package as it is kept, and the version file the build writes.
    package = {f"corvantis/{p.name}" for p in (ROOT / "python" / "corvantis").iterdir()
               if p.is_file() and p.name != "_version.py"}
    files = wheel_files(wheel)
    assert {f for f in files if not f.startswith(f"corvantis-{version}.dist-info/")} == {
        *package, "corvantis/_version.py"}

    # Installed alone, it answers from the twins, in silence.
    site = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-index",
                    "--target", str(site), str(wheel)], check=True)
    source = (f"import json, sys; sys.path.insert(0, {str(site)!r}); import corvantis; "
              "print(json.dumps([corvantis.native, corvantis.__version__, corvantis.Get('b3'), "
              "corvantis.__file__]))")
    out = subprocess.run(
        [sys.executable, "-S", "-W", "error", "-c", source], capture_output=True, text=True,
        timeout=120, env={k: v for k, v in os.environ.items() if k != "CORVANTIS_CORE"})
    assert out.returncode == 0, out.stderr
    native, installed, b3, where = json.loads(out.stdout)
    assert native is False and installed == version and b3["value"] == 24.0
    assert Path(where).is_relative_to(site)
