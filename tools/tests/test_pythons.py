"""Finding interpreters, in a fake tree of them: each fake runs the real probe
under a real interpreter, with the facts it pretends (version, debug build,
free-threading, headers) put in place first, so what is judged is the
probe's answer, as on a real machine."""

import json
import os
import sys
from pathlib import Path

import pytest

from devkit import pythons

FAKE = """\
import collections, json, sys, sysconfig
facts = json.loads({facts!r})
if facts.get("broken"):
    sys.exit("cannot execute: broken on purpose")
Version = collections.namedtuple("version_info", "major minor micro releaselevel serial")
sys.version_info = Version(*facts["version"], "final", 0)
sys.executable = facts["executable"]
if facts["debug"]:
    sys.gettotalrefcount = lambda: 0
elif hasattr(sys, "gettotalrefcount"):
    del sys.gettotalrefcount
config = sysconfig.get_config_var
pretended = {{"Py_GIL_DISABLED": facts["free_threaded"], "Py_DEBUG": facts["debug"]}}
sysconfig.get_config_var = lambda name: pretended[name] if name in pretended else config(name)
if not facts["headers"]:
    sysconfig.get_path = lambda name, *args, **kwargs: "/no/such/include"
exec(compile(sys.stdin.read(), "<probe>", "exec"), {{"__name__": "__main__"}})
"""


def fake(path, version="3.13.2", *, debug=False, free_threaded=False, headers=True,
         broken=False):
    """An executable at `path` that answers the probe as that interpreter would."""
    path.parent.mkdir(parents=True, exist_ok=True)
    facts = {"version": [int(n) for n in version.split(".")], "executable": str(path),
             "debug": debug, "free_threaded": free_threaded, "headers": headers,
             "broken": broken}
    program = path.with_name(f".{path.name}.py")
    program.write_text(FAKE.format(facts=json.dumps(facts)))
    path.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{program}" "$@"\n')
    path.chmod(0o755)
    return path


@pytest.fixture
def machine(tmp_path):
    """An empty machine: a home, PATH with one folder, no pyenv, no CPYTHON_ROOT."""
    env = {"HOME": str(tmp_path / "home"), "PATH": str(tmp_path / "bin"),
           "CPYTHON_ROOT": str(tmp_path / "opt")}
    return tmp_path, env


def test_a_fake_tree_of_interpreters(machine):
    root, env = machine
    home = root / "home"
    fake(root / "bin/python3", "3.11.9")  # too old
    fake(root / "bin/python3.13", "3.13.1")  # an older 3.13 than pyenv's
    fake(root / "bin/python3.16", broken=True)
    fake(root / "bin/python3.17", "3.17.0", free_threaded=True)
    fake(home / ".pyenv/versions/3.13.4/bin/python3.13", "3.13.4")
    fake(home / ".pyenv/versions/3.14.0/bin/python3.14", "3.14.0", headers=False)
    fake(home / ".pyenv/shims/python3.12", "3.12.9")  # never asked: shims only run the above
    fake(root / "opt/3.15/bin/python3.15", "3.15.2")
    (root / "opt/3.15/bin/python3").symlink_to(root / "opt/3.15/bin/python3.15")
    fake(root / "opt/3.15-dbg/bin/python3.15d", "3.15.2", debug=True)
    env["PATH"] += f":{home}/.pyenv/shims"

    search = pythons.find_pythons(env)

    assert [(p.minor, p.micro) for p in search.found] == [("3.13", 4), ("3.15", 2)]
    assert not any(p.debug for p in search.found)
    report = "\n".join(search.report)
    for line in [
        f"{root}/bin/python3 is 3.11.9",
        f"{root}/bin/python3.13 is 3.13.1; 3.13.4 is newer",
        f"{root}/bin/python3.16 does not run: cannot execute: broken on purpose",
        f"{root}/bin/python3.17 is 3.17.0 without the GIL (free-threaded)",
        f"{home}/.pyenv/versions/3.14.0/bin/python3.14 is 3.14.0 without its C headers",
        f"{root}/opt/3.15/bin/python3.15 is 3.15.2: used",
    ]:
        assert line in report, report
    assert "shims" not in report and "3.12" not in report
    # The symlink and the file it names are one interpreter, looked at once.
    assert report.count("3.15.2") == 1, report
    assert "; not pyenv's shims" in search.searched

    debug, debug_report = pythons.find_debug_python(env)
    assert debug is not None and debug.debug and debug.version == "3.15.2"
    assert debug_report == [
        f"{root}/opt/3.15-dbg/bin/python3.15d is the debug build of 3.15.2: used"]


@pytest.mark.parametrize("order", [("3.13.1", "3.13.4"), ("3.13.4", "3.13.1")])
def test_the_newest_of_one_minor_version_wins_whatever_the_order(machine, order):
    root, env = machine
    first, second = (fake(root / f"{name}/python3.13", version)
                     for name, version in zip(("a", "b"), order, strict=True))
    env["PATH"] = f"{first.parent}:{second.parent}"
    (found,) = pythons.find_pythons(env).found
    assert found.version == "3.13.4"


def test_a_release_build_named_as_a_debug_build_is_refused(machine):
    root, env = machine
    impostor = fake(root / "opt/3.14-dbg/bin/python3.14d", "3.14.1")
    debug, report = pythons.find_debug_python(env)
    assert debug is None
    assert report == [f"{impostor} is a release build (no Py_DEBUG), not CPython's debug build"]
    assert pythons.find_debug_python({**env, "DEBUG_PYTHON": str(root / "none")})[1] == [
        f"{root}/none does not exist"]


def test_pythons_names_the_interpreters_and_nothing_else_is_searched(machine):
    root, env = machine
    chosen = fake(root / "elsewhere/python3.14", "3.14.3")
    fake(root / "bin/python3.15", "3.15.0")
    env["PATH"] += f":{root}/elsewhere"
    search = pythons.find_pythons({**env, "PYTHONS": "python3.14 /no/python3.12"})
    assert [p.path for p in search.found] == [chosen]
    assert "/no/python3.12 does not exist" in search.report
    assert search.searched.startswith('PYTHONS="python3.14 /no/python3.12"')


def test_no_interpreter_is_a_failure_that_explains(machine):
    root, env = machine
    fake(root / "bin/python3", "3.10.4")
    with pytest.raises(pythons.CommandError) as failure:
        pythons.require_pythons(env)
    message = str(failure.value)
    assert f"{root}/bin/python3 is 3.10.4" in message
    assert f"{root}/home/.pyenv/versions/*/bin (no such folder)" in message
    assert "PYTHONS=" in message


def test_the_real_interpreter_running_these_tests_is_found_as_it_is():
    found = pythons.describe(Path(sys.executable))
    version = ".".join(map(str, sys.version_info[:3]))
    if isinstance(found, str):
        # The machine's own python3 may be older than the package supports:
        # the probe then says which version it is.
        assert sys.version_info[:2] < (3, 12) and found == f"is {version}"
        return
    assert (found.version, found.path) == (version, Path(os.path.realpath(sys.executable)))
