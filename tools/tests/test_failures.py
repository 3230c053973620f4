"""A command whose work did not run, or did not pass, exits non-zero and says
what failed; it never prints success for work that did not run."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from devkit import ROOT, builds, ci, commands, steps
from devkit.pythons import Python

from test_pythons import fake


def devkit(*args, env=None):
    return subprocess.run([sys.executable, "-m", "devkit", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=600,
                          env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                               "PYTHONPATH": str(ROOT / "tools"), **(env or {})})


def test_an_interpreter_that_cannot_make_an_environment_fails_the_command(tmp_path):
    # It answers as a CPython 3.12 would, but is no interpreter at all.
    python = fake(tmp_path / "bin/python3.12", "3.12.7")
    done = devkit("demo", env={"PYTHONS": str(python)})
    assert done.returncode == 1, done.stderr
    assert "FAILED after" in done.stderr
    assert "error:" in done.stderr and "examples/tour.py" not in done.stderr


def test_an_unknown_machine_fails_make_wheels_before_it_builds(tmp_path):
    python = fake(tmp_path / "bin/python3.13", "3.13.1")
    done = devkit("wheels", env={"PYTHONS": str(python), "MACHINES": "x86_64 vax"})
    assert done.returncode == 1
    assert "MACHINES names vax; the machines are x86_64" in done.stderr
    assert "building" not in done.stderr


def test_pytest_that_collects_nothing_is_a_failure(tmp_path):
    (tmp_path / "tests").mkdir()
    with pytest.raises(steps.CommandError, match="collected no tests"):
        commands.pytest(Path(sys.executable), "tests", cwd=tmp_path)
    (tmp_path / "tests/test_x.py").write_text("def test_x():\n    assert False\n")
    with pytest.raises(steps.CommandError):
        commands.pytest(Path(sys.executable), "-q", "tests",
                        cwd=tmp_path)


def test_pytest_beside_others_keeps_its_output_in_a_log(tmp_path, capsys):
    (tmp_path / "tests").mkdir()
    test = tmp_path / "tests/test_x.py"
    log = tmp_path / "logs/pytest.log"
    test.write_text("def test_x():\n    assert True\n")
    commands.pytest(Path(sys.executable), "tests", cwd=tmp_path,
                    log=log)
    assert capsys.readouterr().err.startswith("    1 passed in ")  # its summary alone
    test.write_text("def test_x():\n    assert 'the cause' == ''\n")
    with pytest.raises(steps.CommandError, match=f"its output is in {re.escape(str(log))}"):
        commands.pytest(Path(sys.executable), "tests", cwd=tmp_path,
                        log=log)
    err = capsys.readouterr().err
    assert f"--- the last lines of {log} ---" in err and "the cause" in err
    assert "the cause" in log.read_text()


def test_a_failed_build_fails_with_the_end_of_its_log(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(builds, "ROOT", tmp_path)
    log = tmp_path / "logs/x.log"
    script = "echo '  [1/2] Building CXX object CMakeFiles/x.dir/a.cpp.o'; echo boom; exit 3"
    with pytest.raises(steps.CommandError, match=re.escape("the build failed (exit 3)")):
        builds.run_build(log, ["sh", "-c", script])
    err = capsys.readouterr().err
    assert "    [1/2] Building CXX object a.cpp.o" in err  # its progress, as it went
    assert "--- the last lines of logs/x.log ---\n  [1/2]" in err and "boom" in err
    assert "boom" in log.read_text()


def test_a_collected_failure_fails_the_command_at_its_end(capsys):
    run = steps.Steps()
    with run.step("first", failure="3.12 pytest"):
        raise steps.CommandError("it broke")
    with run.step("second"):
        pass  # the next interpreter still runs
    with pytest.raises(steps.CommandError, match=r"^failed: 3\.12 pytest$"):
        run.finish("all tests passed")
    err = capsys.readouterr().err
    assert "first: FAILED after" in err and "error: it broke" in err
    assert "second: " in err and "all tests passed" not in err


def test_ci_goes_on_past_a_failed_install_and_fails_on_a_failed_stage(capsys):
    run = ci.Run()
    def mirror_down():
        raise steps.CommandError("the mirror did not answer")

    run.install("installing CPython 3.99", mirror_down)
    assert run.missing == ["installing CPython 3.99 failed (see above): this run tests without it"]
    assert run.stage("make test", lambda: None)
    assert not run.stage("make check", lambda: subprocess.run(["false"], check=True))
    run.print_times()
    err = capsys.readouterr().err
    assert err.count("!!! installing CPython 3.99 failed") == 1
    assert "make check" in err.splitlines()[-1] and err.splitlines()[-1].endswith("FAILED")


def test_a_machine_whose_fetch_failed_is_left_out_of_make_wheels(monkeypatch, capsys):
    def fetch(platform, found):
        if platform.machine == "s390x":
            raise steps.CommandError("the mirror did not answer")

    monkeypatch.setattr(ci.wheels, "fetch_machine", fetch)
    run = ci.Run()
    found = [Python(Path("/usr/bin/python3.15"), "3.15", 0)]
    machines = run.fetched(ci.fetch_machines(found))
    assert sorted(machines) == sorted(p.machine for p in ci.platforms.PLATFORMS
                                      if p.machine != "s390x")
    failed = "fetching s390x's interpreters (beside make test) failed (see above)"
    assert run.missing == [f"{failed}: this run tests without it"]
    err = capsys.readouterr().err
    assert "error: the mirror did not answer" in err and "!!! fetching s390x's" in err
    assert re.search(r"==> fetching aarch64's interpreters \(beside make test\): [\d.]+ s", err)
