"""The wheels' compiler: zig's clang, which builds its own libc++ for a target
and links it in statically, against the symbols of the glibc that the target
names (2.17 for most machines), for Linux 3.10 and later.

CMake takes a compiler, an archiver and ranlib as single programs, so each
target gets three short scripts under build/zig/TARGET/.  Every run shares
one cache, build/zig-cache (named in each script), where the C++ runtime
built for a target stays for every later build of it.  zig builds that
runtime (a minute or more of CPU) once per set of code-generation flags it is
linked with: the compiler script makes every compile and link an optimised
LTO one with the target's flags, as the wheel's own are, so CMake's test
programs link the same runtime instead of asking for one of their own."""

from __future__ import annotations

import os
from pathlib import Path

from devkit.builds import BUILD
from devkit.envs import Venv
from devkit.platforms import Platform
from devkit.steps import CommandError, output

CACHE = BUILD / "zig-cache"


def executable(env: Venv) -> Path:
    """zig from the ziglang package installed in `env` (.venv/zig)."""
    found = sorted(env.path.glob("lib/python3.*/site-packages/ziglang/zig"))
    if not found:
        raise CommandError(f"the ziglang package in {env.path} has no zig executable")
    return found[0]


def toolchain(zig: Path, platform: Platform) -> list[str]:
    """Writes the scripts of the platform's target and flags; returns the
    CMake settings that build with them."""
    target = platform.zig_target
    flags = [*platform.cpu_flags, "-O2", *(["-flto"] if platform.lto else [])]
    folder = BUILD / "zig" / "-".join([target, *(f.lstrip("-") for f in flags)])
    folder.mkdir(parents=True, exist_ok=True)
    commands = {
        "c++": f'"{zig}" c++ -target {target} {" ".join(flags)} "$@"',
        "ar": f'"{zig}" ar "$@"',
        "ranlib": f'"{zig}" ranlib "$@"',
    }
    for tool, command in commands.items():
        script = folder / tool
        fresh = (f'#!/bin/sh\nexport ZIG_GLOBAL_CACHE_DIR="{CACHE}" ZIG_LOCAL_CACHE_DIR="{CACHE}"\n'
                 f"exec {command}\n")
        # Rewritten only when it changes, as CMake builds anew for a changed
        # compiler, and whole, as a build beside this one may be running it.
        if not script.exists() or script.read_text() != fresh:
            temporary = script.with_suffix(".new")
            temporary.write_text(fresh)
            temporary.chmod(0o755)
            os.replace(temporary, script)
    return [f"CMAKE_CXX_COMPILER={folder / 'c++'}", f"CMAKE_AR={folder / 'ar'}",
            f"CMAKE_RANLIB={folder / 'ranlib'}", f"CMAKE_CXX_COMPILER_AR={folder / 'ar'}",
            f"CMAKE_CXX_COMPILER_RANLIB={folder / 'ranlib'}"]


def unwinder(platform: Platform, root: Path | None) -> Path:
    """The target's libgcc_s.so.1, which the extension unwinds with (see
    CMakeLists.txt): this machine's, or the one beside Debian's interpreter of
    the target machine, unpacked in `root`."""
    if root is None:
        path = Path(output(["gcc", "-print-file-name=libgcc_s.so.1"]).strip())
    else:
        path = root / "usr" / "lib" / platform.triplet / "libgcc_s.so.1"
    if not path.is_file():
        raise CommandError(f"no libgcc_s.so.1 for {platform.machine} (looked for {path})")
    return path


def wheel_settings(platform: Platform, zig: Path, root: Path | None = None) -> list[str]:
    """How a wheel of `platform` is compiled and linked: zig's clang for its
    target and flags, whole-program LTO required where the machine has it,
    and the target's unwinder."""
    lto = "LUMENO_REQUIRE_LTO=ON" if platform.lto else "LUMENO_LTO=OFF"
    return [*toolchain(zig, platform), lto, f"LUMENO_UNWINDER={unwinder(platform, root)}"]
