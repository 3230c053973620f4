"""The machines the wheels are built for: one row each.  A row says how the
wheel is compiled (zig's target and flags), which manylinux tag it carries,
what its extension looks like (ELF machine, file name, loader), where the
interpreters that test it come from, how they run here, and which tests each
wheel gets.  Adding a machine is adding a row."""

from __future__ import annotations

from dataclasses import dataclass

# How a machine's interpreters run on this (x86_64) one.
HOST = "host"  # this machine's own interpreters, the ones the commands find
LOADER = "loader"  # Debian's, run natively through the root's own loader

# What the wheels of a machine are tested with, once installed.
WHOLE_SUITE = ("tests",)
SMOKE = ("tests/test_smoke.py", "tests/test_readme.py")


@dataclass(frozen=True)
class Platform:
    machine: str  # as uname -m and the wheel's tag name it
    debian: str  # Debian's name for it
    multiarch: str  # the extension's file name and Debian's library folder: x86_64-linux-gnu
    zig_target: str  # zig's target: machine, the oldest Linux, and the glibc it links against
    manylinux: str  # the oldest glibc its wheels need, as the tag writes it: "2_17"
    elf_machine: str  # e_machine of its extension
    loader: str  # the C library's loader that its extension may name
    runs: str  # HOST, LOADER or the qemu-user emulator that runs its interpreters
    first_minor: tuple[int, int] = (3, 13)  # Debian unstable's oldest CPython for it
    cpu_flags: tuple[str, ...] = ()  # zig's default CPU goes past the distributions' baseline
    whole_suite_on_every_version: bool = False  # else the newest only; smoke on the others

    @property
    def tag(self) -> str:
        return f"manylinux_{self.manylinux}_{self.machine}"

    @property
    def emulated(self) -> bool:
        return self.runs not in (HOST, LOADER)

    def tests_for(self, minor: tuple[int, int], newest: tuple[int, int]) -> tuple[str, ...]:
        """What a wheel of this machine for CPython `minor` is tested with, when
        `newest` is the newest version it is built for."""
        return WHOLE_SUITE if self.whole_suite_on_every_version or minor == newest else SMOKE


PLATFORMS = (
    Platform("x86_64", "amd64", "x86_64-linux-gnu", "x86_64-linux.3.10-gnu.2.17", "2_17",
             "EM_X86_64", "ld-linux-x86-64.so.2", HOST, first_minor=(3, 12),
             whole_suite_on_every_version=True),
    Platform("aarch64", "arm64", "aarch64-linux-gnu", "aarch64-linux.3.10-gnu.2.17", "2_17",
             "EM_AARCH64", "ld-linux-aarch64.so.1", "qemu-aarch64"),
)

BY_MACHINE = {platform.machine: platform for platform in PLATFORMS}
NATIVE = BY_MACHINE["x86_64"]
