"""The machines the wheels are built for: one row each, and nothing else
names a machine.  A row says what Debian calls the machine and its files (its
architecture, multiarch triplet, loader and qemu-user emulator), how the
wheel is compiled (zig's target, CPU flags, whether the link is optimised as
a whole), which manylinux tag it carries, where the interpreters that test
it come from and how they run here, and which tests each wheel gets.
Adding a machine is adding a row."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import PurePath

# Where a machine's interpreters come from, and how they run on this one.
HOST = "this machine's own"  # the interpreters the commands find
LOADER = "Debian's, natively through their own loader"
EMULATED = "Debian's, under qemu-user"

# Every machine's abi3 wheel is built against the limited API of this
# CPython, and serves it and every later one.
ABI3_PYTHON = "cp312"


def python_tags(minor: str) -> str:
    """The interpreter and ABI tags of a wheel's name: for CPython MINOR
    ("3.13"), or for the abi3 wheel ("abi3")."""
    if minor == "abi3":
        return f"{ABI3_PYTHON}-abi3"
    digits = minor.replace(".", "")
    return f"cp{digits}-cp{digits}"


# What the wheels of a machine are tested with, once installed.
WHOLE_SUITE = ("tests",)
SMOKE = ("tests/test_smoke.py", "tests/test_readme.py")


@dataclass(frozen=True)
class Platform:
    machine: str  # as uname -m, the wheel's tag, CMake's processor name and setarch name it
    debian: str  # Debian's name for it
    triplet: str  # Debian's multiarch folder, which the extension's file name carries
    loader: str  # the dynamic loader its programs name, as a path inside a root
    zig_target: str  # machine, oldest Linux, C library and the glibc linked against
    manylinux: str  # the oldest glibc its wheels need, as the tag writes it: "2_17"
    interpreters: str  # HOST, LOADER or EMULATED
    emulator: str | None = None  # qemu-user's program for it, when EMULATED
    cpu_flags: tuple[str, ...] = ()  # where zig's default CPU is newer than the distributions'
    lto: bool = True  # zig's LTO link fails for some machines
    first_minor: tuple[int, int] = (3, 13)  # Debian unstable ships no 3.12 but for amd64
    whole_suite_on_every_version: bool = False  # else see tests_for

    @property
    def tag(self) -> str:
        return f"manylinux_{self.manylinux}_{self.machine}"

    @property
    def loader_name(self) -> str:
        """The loader's file name, which the extension may need."""
        return PurePath(self.loader).name

    def tests_for(self, minor: tuple[int, int], newest: tuple[int, int], *,
                  abi3: bool = False) -> tuple[str, ...]:
        """What a wheel of this machine (with `abi3`, its abi3 wheel) is tested
        with installed on CPython `minor`, when `newest` is the newest version
        it is built for.  Short of the whole suite on every version, the abi3
        wheel gets it on the newest and every other wheel the smoke test: the
        machine's own build of the newest version is also built with the
        internal test module, with the same compiler and flags, and the whole
        suite runs on that (make wheels' test_internals)."""
        if self.whole_suite_on_every_version or (abi3 and minor == newest):
            return WHOLE_SUITE
        return SMOKE


PLATFORMS = (
    Platform("x86_64", "amd64", "x86_64-linux-gnu", "/lib64/ld-linux-x86-64.so.2",
             "x86_64-linux.3.10-gnu.2.17", "2_17", HOST,
             first_minor=(3, 12), whole_suite_on_every_version=True),
    Platform("aarch64", "arm64", "aarch64-linux-gnu", "/lib/ld-linux-aarch64.so.1",
             "aarch64-linux.3.10-gnu.2.17", "2_17", EMULATED, "qemu-aarch64"),
    Platform("i686", "i386", "i386-linux-gnu", "/lib/ld-linux.so.2",
             "x86-linux.3.10-gnu.2.17", "2_17", LOADER,
             whole_suite_on_every_version=True),
    # Debian armhf's baseline: ARMv7-A with VFPv3-D16 and no NEON.
    Platform("armv7l", "armhf", "arm-linux-gnueabihf", "/lib/ld-linux-armhf.so.3",
             "arm-linux.3.10-gnueabihf.2.17", "2_17", EMULATED, "qemu-arm",
             cpu_flags=("-mcpu=generic+v7a+vfp3d16-neon-d32",)),
    # zig reaches glibc 2.32 at the lowest for ppc64le (its C++ runtime wants
    # the IEEE 128-bit long double's entry points), and auditwheel names no
    # policy between 2_31 and 2_34.  Its LTO link fails (R_PPC64_REL16_HA).
    Platform("ppc64le", "ppc64el", "powerpc64le-linux-gnu", "/lib64/ld64.so.2",
             "powerpc64le-linux-gnu.2.32", "2_34", EMULATED, "qemu-ppc64le",
             lto=False),
    # z196 (z/Architecture 9) and no vector unit, as the distributions'
    # oldest; its LTO link fails (R_390_PC32DBL).
    Platform("s390x", "s390x", "s390x-linux-gnu", "/lib/ld64.so.1",
             "s390x-linux.3.10-gnu.2.17", "2_17", EMULATED, "qemu-s390x",
             cpu_flags=("-mcpu=z196",), lto=False),
    # glibc 2.27 is the first for riscv64; manylinux's first policy is 2_31.
    Platform("riscv64", "riscv64", "riscv64-linux-gnu", "/lib/ld-linux-riscv64-lp64d.so.1",
             "riscv64-linux-gnu.2.27", "2_31", EMULATED, "qemu-riscv64"),
)

BY_MACHINE = {platform.machine: platform for platform in PLATFORMS}
NATIVE = BY_MACHINE["x86_64"]
