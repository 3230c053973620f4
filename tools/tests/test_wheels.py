"""make wheels' own reports: the banner at its end, and twine's verdicts in a log."""

from __future__ import annotations

from pathlib import Path
from types import SimpleNamespace

import pytest

from devkit import steps, wheels
from devkit.platforms import BY_MACHINE, HOST, PLATFORMS
from devkit.pythons import Python


@pytest.mark.parametrize("asked, built, bannered", [
    ("x86_64", ["x86_64"], None),
    ("x86_64 riscv64 s390x", ["x86_64", "s390x"], "no wheels for riscv64"),
    ("", [m for m in BY_MACHINE if m != "aarch64"], "no wheels for aarch64"),
], ids=["one asked and built", "one asked and not built", "all asked, one not built"])
def test_the_banner_names_only_machines_asked_for_and_not_built(
        tmp_path, monkeypatch, capsys, asked, built, bannered):
    class Run:
        def __init__(self, session, platforms):
            self.built = [SimpleNamespace(platform=p) for p in platforms if p.machine in built]

        def run(self):
            pass

    monkeypatch.setattr(wheels, "Wheels", Run)
    monkeypatch.setattr(wheels, "DIST", tmp_path)
    wheels.wheels(SimpleNamespace(env={"MACHINES": asked}, steps=steps.Steps()))
    shown = [line for line in capsys.readouterr().err.splitlines() if line.startswith("!!! ")]
    if bannered is None:
        assert shown == []
    else:
        assert len(shown) == 1 and shown[0].startswith(f"!!! {bannered}:")


# As twine's command line: --no-color is an option of twine itself, before
# the command; without it twine colours its verdicts even into a pipe.
FAKE_TWINE = """#!/bin/sh
plain=
if [ "$1" = --no-color ]; then plain=1; shift; fi
[ "$1" = check ] || exit 2
shift
for arg; do [ "$arg" = --no-color ] && exit 2; done
for arg; do [ "$arg" = --strict ] || break; done
if [ -n "$plain" ]; then echo "Checking $arg: PASSED"
else printf 'Checking %s: \\033[32mPASSED\\033[0m\\n' "$arg"; fi
"""


def test_twine_verdicts_reach_a_log_without_colour_codes(tmp_path, capfd):
    twine = tmp_path / "twine"
    twine.write_text(FAKE_TWINE)
    twine.chmod(0o755)
    wheels.twine_check(twine, [tmp_path / "corvantis-1.0.tar.gz"])
    assert capfd.readouterr().out == f"Checking {tmp_path}/corvantis-1.0.tar.gz: PASSED\n"


def test_ci_fetches_what_make_wheels_then_asks_for(monkeypatch):
    # A root is kept as it is only while the same versions are asked for it:
    # CI's fetch, given every interpreter found, must ask what make wheels
    # later asks, or make wheels asks apt again for every machine.
    asked = []

    def interpreters(platform, minors):
        asked.append(minors)
        return {}

    monkeypatch.setattr(wheels, "machine_interpreters", interpreters)
    found = [Python(Path(f"/python{m}"), m, 0) for m in ("3.12", "3.13", "3.14", "3.15")]
    run = wheels.Wheels(SimpleNamespace(steps=steps.Steps(), pythons=found), [])
    for platform in PLATFORMS:
        if platform.interpreters == HOST:
            continue
        asked.clear()
        wheels.fetch_machine(platform, found)
        run.targets(platform)
        assert len(asked) == 2 and asked[0] == asked[1], platform.machine
