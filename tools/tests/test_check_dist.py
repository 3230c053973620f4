"""make wheels' check of the wheel set: on every machine, some wheel that pip
takes on CPython 3.12 and on the version after the newest built."""

from __future__ import annotations

import pytest

from devkit.check_dist import wheel_set_faults
from devkit.platforms import BY_MACHINE, PLATFORMS

V = "corvantis-2.3.0"
X86_64 = ["cp312-cp312", "cp313-cp313", "cp314-cp314", "cp315-cp315"]
OTHERS = ["cp313-cp313", "cp314-cp314", "cp315-cp315"]


def names(platform, interpreters):
    """Wheel names as auditwheel writes them, with the legacy alias where
    the machine's floor has one."""
    tag = platform.tag
    if platform.manylinux == "2_17":
        tag = f"manylinux2014_{platform.machine}.{tag}"
    return [f"{V}-{interpreter}-{tag}.whl" for interpreter in interpreters]


def version_specific():
    return [name for p in PLATFORMS
            for name in names(p, X86_64 if p.machine == "x86_64" else OTHERS)]


def with_abi3(machines):
    return version_specific() + [name for m in machines
                                 for name in names(BY_MACHINE[m], ["cp312-abi3"])]


@pytest.mark.parametrize("wheels, faults", [
    (with_abi3(BY_MACHINE), []),
    # Without abi3 wheels: 3.12 everywhere but x86_64, and 3.16 everywhere.
    (version_specific(),
     [f"no wheel pip would install on CPython {minor} for {p.machine}"
      for p in PLATFORMS for minor in ("3.12", "3.16")
      if not (p.machine == "x86_64" and minor == "3.12")]),
    (with_abi3([m for m in BY_MACHINE if m != "riscv64"]),
     ["no wheel pip would install on CPython 3.12 for riscv64",
      "no wheel pip would install on CPython 3.16 for riscv64"]),
    # A wheel of a newer glibc than the machine's floor serves nobody there.
    (version_specific() + [
        f"{V}-cp312-abi3-manylinux_2_39_{p.machine}.whl" for p in PLATFORMS],
     [f"no wheel pip would install on CPython {minor} for {p.machine}"
      for p in PLATFORMS for minor in ("3.12", "3.16")
      if not (p.machine == "x86_64" and minor == "3.12")]),
    # An abi3 wheel of another machine serves nobody here.
    ([*version_specific(), *names(BY_MACHINE["aarch64"], ["cp312-abi3"])],
     [f"no wheel pip would install on CPython {minor} for {p.machine}"
      for p in PLATFORMS for minor in ("3.12", "3.16")
      if p.machine != "aarch64" and not (p.machine == "x86_64" and minor == "3.12")]),
], ids=["every machine's abi3", "version-specific alone", "one machine's abi3 missing",
        "too new a glibc", "another machine's abi3"])
def test_every_machine_has_a_wheel_for_the_oldest_and_the_next_version(wheels, faults):
    assert wheel_set_faults(wheels, list(PLATFORMS), (3, 15)) == faults
