"""Inserts into one registry from several native threads at once, each
under its write lock: afterwards every entry is there, under its own name,
with its own value.  A lock that let two writers into one shard corrupts
the shard's table, which shows here as lost or wrong entries, a crash or a
hang; the inserts run in a child process with a time limit, so each of
those fails the test and none stops the run."""

import subprocess
import sys
import textwrap

import pytest

THREADS = 8
PER_THREAD = 4000
ROUNDS = 5
LIMIT = 60  # seconds for the child, which needs about one (several when sanitized)

CHILD = textwrap.dedent(f"""\
    from corvantis import _lumeno_testing as probes
    for _ in range({ROUNDS}):
        print(*probes.insert_concurrently({THREADS}, {PER_THREAD}), flush=True)
    """)


def test_concurrent_native_inserts_keep_every_entry(probes):
    try:
        child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                               timeout=LIMIT)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the inserts did not finish in {LIMIT} s (a lock that never frees?); "
                    f"output so far: {expired.stdout!r}")
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    total = 17 + THREADS * PER_THREAD
    # Each round: (len, names listed, entries missing or wrong).
    assert child.stdout.splitlines() == [f"{total} {total} 0"] * ROUNDS, child.stderr[-2000:]
