"""Resident memory per live PyFormulasRegistry, as this process's resident set
grows while 20,000 of them are made and kept.

    python bench/memory.py [--count N] [--max-bytes B]

Any interpreter with corvantis installed runs it, an emulated one included.
The same probe is first taken on plain Python objects whose size is known
(bytes objects of about a registry's size): when their figure is not within
a few percent of what they hold, the resident set is not being reported
truly here (an emulator's accounting, say) and the registry's figure means
nothing; the script says so and exits 2.  With --max-bytes it exits 1 when
the registry's figure is larger.

The resident set is read from /proc/self/status (VmRSS, in KiB, whatever
the page size).  Every object stays alive until the end, so that each probe
takes fresh pages rather than reusing what another gave back, and the list
that keeps them is made before the first reading, so that its own memory is
not counted.
"""

from __future__ import annotations

import argparse
import gc
import platform
import sys
from collections.abc import Callable

import corvantis._lumeno_core as core

COUNT = 20_000
# A plain object's figure may exceed its size by the allocator's header and
# rounding (16 bytes or so for a block of some KiB), and the readings by a
# page or two over the whole run.
CONTROL_TOLERANCE = 0.03
CONTROL_BYTES = 4_000


def resident_bytes() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("/proc/self/status has no VmRSS line")


def per_object(make: Callable[[], object], count: int, keep: list[object]) -> float:
    """The growth of the resident set per object over `count` objects made
    by `make`, all kept alive in `keep` (extended in place)."""
    slots: list[object] = [None] * count
    gc.collect()
    before = resident_bytes()
    for i in range(count):
        slots[i] = make()
    after = resident_bytes()
    keep.append(slots)
    return (after - before) / count


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=COUNT, help="objects per probe")
    parser.add_argument("--max-bytes", type=int, help="exit 1 when a registry takes more")
    args = parser.parse_args(argv)

    where = (f"{platform.machine()}, CPython {platform.python_version()}, "
             f"{8 * tuple.__itemsize__}-bit, {sys.byteorder}-endian")
    keep: list[object] = []
    gc.disable()  # no collection in the middle of a probe

    def control() -> bytes:
        return bytes(CONTROL_BYTES)

    held = sys.getsizeof(control())
    control_figure = per_object(control, args.count, keep)
    registry_figure = per_object(core.PyFormulasRegistry, args.count, keep)

    print(f"machine: {where}")
    print(f"control: {control_figure:,.0f} B resident per bytes({CONTROL_BYTES}) object "
          f"(it holds {held:,} B)")
    print(f"PyFormulasRegistry: {registry_figure:,.0f} B resident per live instance over "
          f"{args.count:,} instances (sys.getsizeof: "
          f"{sys.getsizeof(core.PyFormulasRegistry()):,} B)")
    if abs(control_figure / held - 1) > CONTROL_TOLERANCE:
        print(f"the control reads {control_figure:,.0f} B for {held:,} B objects: the resident "
              "set is not reported truly here, and the registry's figure means nothing")
        return 2
    if args.max_bytes is not None and registry_figure > args.max_bytes:
        print(f"PyFormulasRegistry takes more than {args.max_bytes:,} B")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
