"""The suites the commands run are rows of devkit.suites: each row's pytest
arguments, under the settings of pyproject.toml (which leave the leak loops
and the allocation-failure sweeps out of a plain run), select from the real
tests what the row's title says they do."""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from devkit import ROOT, suites

pytest.importorskip("corvantis", reason="collecting the suite imports the package")

# A row, whether the leak loops and sweeps are in it, and whether the rest of
# the suite is.
ROWS = {
    "make test": (suites.TEST_SUITE, False, True),
    "make check's leak loops and sweeps": (suites.CHECK_SUITES[2], True, False),
    "make check's debug build": (suites.DEBUG_SUITES[0], False, True),
    "make wheel-check": (suites.WHEEL_SUITE, True, True),
    "make coverage": (suites.COVERAGE_SUITE, True, True),
}


def collect(*args):
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                           "--collect-only", "-q", *args], cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return {line for line in done.stdout.splitlines() if "::" in line}


@pytest.fixture(scope="module")
def selections():
    """What each row collects; and every test, and the leak loops and sweeps alone."""
    # -q says how much pytest prints, not what it selects; collect() sets it.
    runs = {name: tuple(a for a in suite.args if a != "-q") for name, (suite, _, _) in ROWS.items()}
    runs["every test"] = ("-m", "", "tests")
    runs["loops and sweeps"] = ("-m", "leaks or sweep", "tests")
    with ThreadPoolExecutor(len(runs)) as pool:
        return dict(zip(runs, pool.map(lambda args: collect(*args), runs.values()),
                        strict=True))


@pytest.mark.parametrize("name", ROWS)
def test_a_row_runs_what_it_says(name, selections):
    _, loops_and_sweeps, the_rest = ROWS[name]
    failure_paths = selections["loops and sweeps"]
    rest = selections["every test"] - failure_paths
    assert failure_paths and rest  # the markers still split the suite
    chosen = selections[name]
    assert chosen & failure_paths == (failure_paths if loops_and_sweeps else set())
    assert chosen - failure_paths == (rest if the_rest else set())
