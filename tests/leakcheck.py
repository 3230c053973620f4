"""A reference and memory leak check for one call, run many times in a loop.

Four measures (five on CPython's debug build), each after a warm-up so that
caches have filled:
- the reference counts of watched objects (the call's arguments, the module's
  type objects) and of every fresh result must not drift;
- on a debug build, the interpreter's total of references
  (sys.gettotalrefcount()) must not grow either: it sees a reference kept to
  any object, watched or not, new or old;
- the memory the interpreter traces (tracemalloc) must stay flat;
- the process's resident set must stay flat;
- the bytes malloc has handed out and not had back (glibc's mallinfo2) must
  stay flat: native allocations, which tracemalloc does not see and which a
  heap with free room can hide from the resident set.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import gc
import os
import sys
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field

# Every loop's report, for the summary printed at the end of the run.
REPORTS: list[LeakReport] = []

# Traced memory may move by a few KiB (free lists, caches), never by a share
# of the loop: one leaked object per call is at least 16 bytes per call.
TRACED_NOISE = 8 * 1024
TRACED_PER_CALL = 4
RSS_LIMIT = 1024 * 1024  # bytes the resident set may grow over a loop

# Native heap in use may move by a little, never by a share of the loop.
NATIVE_NOISE = 64 * 1024
NATIVE_PER_CALL = 4

# The interpreter's total of references may move by a few (caches, free
# lists), never by a share of the loop: a reference kept per call is one per
# call.  Only CPython's debug build keeps the total.
TOTAL_REFS_NOISE = 100
total_refcount = getattr(sys, "gettotalrefcount", None)

_PAGE = os.sysconf("SC_PAGE_SIZE")
_IMMORTAL = 1 << 30  # reference counts of immortal objects are far above this


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _PAGE


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def _load_mallinfo2():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    try:
        function = libc.mallinfo2
    except AttributeError:  # glibc older than 2.33, or another libc
        return None
    function.restype = _MallInfo2
    return function


_mallinfo2 = _load_mallinfo2()


def native_heap_bytes() -> int | None:
    """Bytes malloc has handed out and not had back, or None if unknown."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


@contextlib.contextmanager
def quiet_stderr():
    """Sends fd 2 to /dev/null: failure reports would otherwise flood the log."""
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


@dataclass
class LeakReport:
    label: str
    calls: int = 0  # all calls made, warm-up included
    measured_calls: int = 0  # calls between the reference, rss and heap readings
    ref_drift: dict[str, int] = field(default_factory=dict)
    result_extra_refs: int = 0
    total_ref_growth: int | None = None  # None: not a debug build
    traced_calls: int = 0
    traced_growth: int = 0
    rss_growth: int = 0
    native_growth: int = 0

    def problems(self) -> list[str]:
        found = [f"{name} gained {n} references" for name, n in self.ref_drift.items() if n]
        if self.result_extra_refs:
            found.append(f"results held {self.result_extra_refs} extra references")
        if self.total_ref_growth is not None and self.total_ref_growth > TOTAL_REFS_NOISE:
            found.append(f"total references grew by {self.total_ref_growth}")
        if self.traced_growth > TRACED_NOISE + TRACED_PER_CALL * self.traced_calls:
            found.append(f"traced memory grew by {self.traced_growth} bytes")
        if self.rss_growth > RSS_LIMIT:
            found.append(f"resident set grew by {self.rss_growth} bytes")
        if self.native_growth > NATIVE_NOISE + NATIVE_PER_CALL * self.measured_calls:
            found.append(f"native heap grew by {self.native_growth} bytes")
        return found


def _extra_refs(result: object) -> int:
    """References to a fresh result beyond the caller's own (one name, plus
    the argument of getrefcount), including those of a list's items."""
    refs = sys.getrefcount(result) - 2 - 1  # minus this frame's argument
    if refs > _IMMORTAL:
        return 0
    extra = max(refs, 0)
    if type(result) is list:
        for item in result:
            item_refs = sys.getrefcount(item)
            if item_refs < _IMMORTAL:
                extra += max(item_refs - 3, 0)  # the list, the loop name, the argument
    return extra


def measure(
    label: str,
    call: Callable[[], object],
    watched: dict[str, object],
    calls: int,
    expect: type[BaseException] | tuple[type[BaseException], ...] | None = None,
) -> LeakReport:
    """Runs `call` `calls` times (plus a warm-up), expecting it to raise
    `expect` if given, and reports what drifted."""
    report = LeakReport(label)

    def once() -> None:
        if expect is None:
            result = call()
            report.result_extra_refs += _extra_refs(result)
            del result
            return
        try:
            call()
        except expect:
            return
        raise AssertionError(f"{label}: expected {expect} but the call succeeded")

    def loop(n: int) -> None:
        for _ in range(n):
            once()

    with quiet_stderr():
        loop(max(calls // 10, 100))  # warm-up: caches, free lists, arenas
        report.result_extra_refs = 0
        gc.collect()
        refs_before = {name: sys.getrefcount(obj) for name, obj in watched.items()}
        rss_before = rss_bytes()
        native_before = native_heap_bytes()
        report.measured_calls = calls
        total_before = total_refcount() if total_refcount else None
        loop(calls)
        gc.collect()
        if total_before is not None:
            # Less one: the int the first reading made holds a reference.
            report.total_ref_growth = total_refcount() - total_before - 1
        report.rss_growth = rss_bytes() - rss_before
        if native_before is not None:
            report.native_growth = native_heap_bytes() - native_before
        report.ref_drift = {
            name: sys.getrefcount(obj) - refs_before[name] for name, obj in watched.items()
        }

        traced_calls = report.traced_calls = max(calls // 5, 1000)
        tracemalloc.start()
        try:
            loop(traced_calls)  # tracemalloc's own first allocations
            gc.collect()
            traced_before = tracemalloc.get_traced_memory()[0]
            loop(traced_calls)
            gc.collect()
            report.traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        finally:
            tracemalloc.stop()
    report.calls = calls + 2 * traced_calls + max(calls // 10, 100)
    REPORTS.append(report)
    return report
