"""Checks that extension modules were really built for CPython's debug build.

In a Py_DEBUG build, Py_INCREF and Py_DECREF keep the interpreter's total
of references: they call _Py_INCREF_IncRefTotal and _Py_DECREF_DecRefTotal,
so an extension built against those headers imports both.  One built
against the release pyconfig.h by mistake (the debug headers reached through
symlinks into the release ones, which GCC resolves with -isystem) still gets
the debug file suffix, but counts references the release way and imports
neither: its leaks stay out of sys.gettotalrefcount().

    python check_debug_build.py EXTENSION.so...

Exits 1, naming what is missing, when any extension lacks the hooks.
"""

from __future__ import annotations

import subprocess
import sys

HOOKS = ("_Py_INCREF_IncRefTotal", "_Py_DECREF_DecRefTotal")


def imported_symbols(path: str) -> set[str]:
    """The undefined dynamic symbols of a shared object, without versions;
    OSError when nm cannot list them."""
    listing = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True,
                             text=True)
    if listing.returncode != 0:
        raise OSError(listing.stderr.strip())
    return {line.split()[-1].split("@")[0] for line in listing.stdout.splitlines() if line.strip()}


def main(paths: list[str]) -> int:
    if not paths:
        print("usage: python check_debug_build.py EXTENSION.so...", file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        try:
            imported = imported_symbols(path)
        except OSError as error:
            print(f"{path}: cannot list its symbols with nm: {error}", file=sys.stderr)
            status = 1
            continue
        if missing := [hook for hook in HOOKS if hook not in imported]:
            print(f"{path}: not a debug build: it imports no {' or '.join(missing)}, so it "
                  "counts references the release way (built against the release pyconfig.h?)",
                  file=sys.stderr)
            status = 1
        else:
            print(f"{path}: debug reference counting ({', '.join(HOOKS)})")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
