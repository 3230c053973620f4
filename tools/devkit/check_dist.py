"""Checks what `make wheels` put in dist/ before anyone installs it, and says
which glibc symbols hold each wheel at its manylinux tag.

    python -m devkit.check_dist [--wheels-only] DIST MACHINE:MINOR...
        e.g. dist x86_64:3.12 aarch64:3.13 aarch64:abi3

There must be exactly one wheel for each MACHINE:MINOR named (MACHINE:abi3,
the machine's cp312-abi3 wheel), and no other (with --wheels-only, only the
wheels named are checked: one machine's, say).  Each is tagged with its
machine's manylinux tag (platforms.py) and nothing else; its one extension
is built for the machine, is what auditwheel's analysis of the wheel finds
fit for that tag, needs no symbol of a newer version than the tag's policy
allows (the loader's among them), no shared C++ library and no unwinder but
the system's, exports PyInit__lumeno_core and nothing else, and carries
neither the internal test module nor a grafted library.  There must be one
sdist that holds the sources and none of the build's leftovers; every file
is named for the version in pyproject.toml.  Exits 1, naming every fault,
when any is found.  Without --wheels-only, the wheel set is checked too: on
every machine named, pip finds a wheel for CPython 3.12 and for the next
version after the newest named (packaging.tags), so that no CPython of the
range falls through to the sdist.  Runs where auditwheel (with pyelftools)
and packaging are installed (requirements/wheels.txt); the wheel-set check
alone needs only packaging.
"""

from __future__ import annotations

import argparse
import io
import re
import sys
import tarfile
import zipfile
from pathlib import Path
from typing import Any

from elftools.elf.elffile import ELFFile  # type: ignore[import-not-found]
from packaging.tags import Tag, cpython_tags
from packaging.utils import parse_wheel_filename
from packaging.version import Version

from devkit import ROOT
from devkit.platforms import BY_MACHINE, Platform, python_tags

# What an extension may need at run time: the parts of the C library that
# every glibc Linux has (before glibc 2.34 threads and dlopen were libraries of
# their own), its loader and the unwinder.  The C++ library is linked in; any
# other library, the C++ library's shared form among them, is a fault.
COMMON_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "libgcc_s.so.1"}
EXPORTED = {"PyInit__lumeno_core"}
SDIST_MUST_HAVE = ["pyproject.toml", "CMakeLists.txt", "README.md", "lumeno_core/src/",
                   "python/corvantis/__init__.py", "python/corvantis/_lumeno_core.pyi"]


def leftover(name: str) -> bool:
    """A file of a build or an environment, which has no place in an sdist."""
    parts = name.split("/")
    return (parts[0] in {"build", ".venv", "dist", ".git", ".mypy_cache", ".hypothesis"}
            or "__pycache__" in parts or name.endswith(".so"))


def analysis(wheel: Path) -> Any:
    """auditwheel's analysis of the wheel: the machine its extension is built
    for, its policies and the best one its symbols, instructions and libraries
    allow; None when it finds no extension of a machine it knows.  Imported
    here, so that the wheel-set check, which the command layer's tests run,
    needs only packaging."""
    from auditwheel.error import NonPlatformWheelError  # type: ignore[import-not-found]
    from auditwheel.wheel_abi import analyze_wheel_abi  # type: ignore[import-not-found]

    try:
        return analyze_wheel_abi(None, None, wheel, frozenset(), disable_isa_ext_check=False,
                                 allow_graft=False)
    except NonPlatformWheelError:
        return None


def versioned_imports(elf: ELFFile) -> dict[str, tuple[str, str]]:
    """symbol -> (version, library) for every symbol the object takes from
    another library under a version.  auditwheel's analysis names only the
    versions each library is needed at, and leaves out the loader's."""
    verneed = elf.get_section_by_name(".gnu.version_r")
    if verneed is None:
        return {}
    found: dict[str, tuple[str, str]] = {}
    # .gnu.version holds one entry for each symbol of .dynsym, in its order.
    for symbol, version in zip(elf.get_section_by_name(".dynsym").iter_symbols(),
                               elf.get_section_by_name(".gnu.version").iter_symbols(),
                               strict=True):
        index = version["ndx"]  # a name for the unversioned indexes 0 and 1
        if symbol["st_shndx"] != "SHN_UNDEF" or not isinstance(index, int):
            continue
        if (need := verneed.get_version(index & 0x7FFF)) is not None:
            library, aux = need
            found[symbol.name] = (aux.name, library.name)
    return found


def exported_symbols(elf: ELFFile) -> set[str]:
    """The names the object defines for others to bind to."""
    return {symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
            if symbol.name and symbol["st_shndx"] != "SHN_UNDEF"
            and symbol["st_info"]["bind"] in {"STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE"}}


def allows(policy: Any, version: str) -> bool:
    """Whether auditwheel's policy lets an extension need a symbol of
    `version` ("GLIBC_2.17"): it bounds glibc's, libgcc_s's and the C++
    runtime's versions, and no other library's."""
    prefix, _, number = version.partition("_")
    return number in policy.symbol_versions.get(prefix, {number})


def legacy_tag(platform: Platform) -> str | None:
    """The older alias auditwheel adds beside manylinux_2_17 and 2_5 tags."""
    aliases = {"2_17": "manylinux2014", "2_12": "manylinux2010", "2_5": "manylinux1"}
    alias = aliases.get(platform.manylinux)
    return None if alias is None else f"{alias}_{platform.machine}"


def check_wheel(path: Path, minor: str, platform: Platform, version: str,
                faults: list[str]) -> str:
    """Checks one wheel; returns a line saying what holds it at its tag."""
    arch = platform.machine
    interpreter = python_tags(minor)
    name = re.fullmatch(
        rf"corvantis-{re.escape(version)}-{interpreter}-(?P<tags>[a-z0-9_.]+)\.whl", path.name)
    if name is None:
        faults.append(f"{path.name}: not named corvantis-{version}-{interpreter}-<platform>.whl")
        return ""
    tags = set(name.group("tags").split("."))
    allowed = {platform.tag} | ({legacy} if (legacy := legacy_tag(platform)) else set())
    if platform.tag not in tags:
        faults.append(f"{path.name}: not tagged {platform.tag}")
    if other := sorted(t for t in tags if t not in allowed):
        faults.append(f"{path.name}: tagged {', '.join(other)} as well")
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        for member in names:
            if "_lumeno_testing" in member:
                faults.append(f"{path.name}: carries the internal test module ({member})")
            if ".libs/" in member:
                faults.append(f"{path.name}: auditwheel grafted a library into it ({member})")
        extensions = [n for n in names if re.fullmatch(r"corvantis/_lumeno_core\..*\.so", n)]
        if len(extensions) != 1:
            faults.append(f"{path.name}: {len(extensions)} extension modules, not 1")
            return ""
        suffix = ".abi3.so" if minor == "abi3" else f"-{platform.triplet}.so"
        if not extensions[0].endswith(suffix):
            faults.append(f"{path.name}: its extension is named {extensions[0]}, not *{suffix}")
        elf = ELFFile(io.BytesIO(wheel.read(extensions[0])))
    if (analysed := analysis(path)) is None:
        faults.append(f"{path.name}: auditwheel finds no extension of a machine it knows in it")
        return ""
    if (built_for := analysed.policies.architecture.value) != arch:
        faults.append(f"{path.name}: its extension is built for {built_for}, not {arch}")
        return ""
    needed = sorted(tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags(
        "DT_NEEDED"))
    if unexpected := sorted(set(needed) - COMMON_NEEDED - {platform.loader_name}):
        faults.append(f"{path.name}: its extension needs {', '.join(unexpected)}")
    versioned = versioned_imports(elf)
    # glibc's pthread_exit unwinds with libgcc_s.so.1 as well: a second
    # unwinder inside the extension would crash a thread ended inside a call.
    if versioned.get("_Unwind_RaiseException", ("", ""))[1] != "libgcc_s.so.1":
        faults.append(f"{path.name}: its extension unwinds with an unwinder of its own, not "
                      "libgcc_s.so.1's, so a thread ended inside a call would crash")
    policy = analysed.policies.get_policy_by_name(platform.tag)
    if too_new := sorted(f"{s}@{v}" for s, (v, _) in versioned.items() if not allows(policy, v)):
        faults.append(f"{path.name}: its extension needs symbols newer than {platform.tag} "
                      f"allows: {', '.join(too_new)}")
    elif analysed.overall_policy < policy:  # instructions, blacklisted symbols or libraries
        faults.append(f"{path.name}: auditwheel finds its extension fit for "
                      f"{analysed.overall_policy.name} at best, not {platform.tag}")
    if (exports := exported_symbols(elf)) != EXPORTED:
        faults.append(f"{path.name}: its extension exports {', '.join(sorted(exports)[:8])}, "
                      f"not {', '.join(sorted(EXPORTED))} alone")
    glibc = {symbol: version for symbol, (version, _) in versioned.items()
             if version.startswith("GLIBC_")}
    versions = sorted(set(glibc.values()), key=lambda v: Version(v.removeprefix("GLIBC_")),
                      reverse=True)
    holders = []
    for held in versions[:3]:
        symbols = sorted(s for s, v in glibc.items() if v == held)
        more = f" and {len(symbols) - 4} more" if len(symbols) > 5 else ""
        holders.append(f"{', '.join(symbols[:4] if more else symbols)}{more} ({held})")
    held_by = f"held by {holders[0]}" if holders else "needs no versioned glibc symbol"
    then = f"; below that {'; '.join(holders[1:])}" if len(holders) > 1 else ""
    return (f"{interpreter} {arch} ({path.stat().st_size // 1024} KiB): {held_by}{then}. "
            f"Needs {', '.join(needed)}")


def check_sdist(path: Path, faults: list[str]) -> None:
    with tarfile.open(path) as sdist:
        names = [name.split("/", 1)[1] if "/" in name else "" for name in sdist.getnames()]
    for want in SDIST_MUST_HAVE:
        if not any(name == want or name.startswith(want) for name in names):
            faults.append(f"{path.name}: lacks {want}")
    if leftovers := [name for name in names if leftover(name)]:
        faults.append(f"{path.name}: carries {', '.join(leftovers[:5])}")


def project_version() -> str:
    text = (ROOT / "pyproject.toml").read_text()
    match = re.search(r'^version = "([^"]+)"$', text, re.MULTILINE)
    if match is None:
        raise SystemExit("pyproject.toml has no 'version = \"...\"' line")
    return match[1]


def installable_tags(platform: Platform, minor: tuple[int, int]) -> set[Tag]:
    """The tags pip accepts on CPython `minor` with the GIL, on a machine
    whose glibc is exactly its wheels' floor."""
    major_glibc, floor = map(int, platform.manylinux.split("_"))
    machines = [f"manylinux_{major_glibc}_{glibc}_{platform.machine}"
                for glibc in range(floor, -1, -1)]
    if legacy := legacy_tag(platform):
        machines.append(legacy)
    machines.append(f"linux_{platform.machine}")
    return set(cpython_tags(minor, [f"cp{minor[0]}{minor[1]}"], machines))


def wheel_set_faults(wheel_names: list[str], platforms: list[Platform],
                     newest: tuple[int, int]) -> list[str]:
    """Where pip would find no wheel and take the sdist: for each machine,
    CPython 3.12 (the oldest the package supports) and the version after
    `newest`, which no version-specific wheel can serve yet."""
    tags = {name: parse_wheel_filename(name)[3] for name in wheel_names}
    faults = []
    for platform in platforms:
        for minor in ((3, 12), (newest[0], newest[1] + 1)):
            accepted = installable_tags(platform, minor)
            if not any(wheel_tags & accepted for wheel_tags in tags.values()):
                faults.append(f"no wheel pip would install on CPython {minor[0]}.{minor[1]} "
                              f"for {platform.machine}")
    return faults


def main(dist: Path, expected_wheels: list[str], *, wheels_only: bool = False) -> int:
    version = project_version()
    faults: list[str] = []
    lines = []
    expected = 1  # the sdist
    minors: list[tuple[int, int]] = []
    for item in expected_wheels:
        machine, _, minor = item.partition(":")
        if machine not in BY_MACHINE or not re.fullmatch(r"3\.\d+|abi3", minor):
            raise SystemExit(f"{item!r} is neither MACHINE:MINOR nor MACHINE:abi3 with a "
                             "machine of platforms.py")
        if minor != "abi3":
            major, _, number = minor.partition(".")
            minors.append((int(major), int(number)))
        wheels = sorted(dist.glob(f"*-{python_tags(minor)}-*_{machine}.whl"))
        if len(wheels) != 1:
            faults.append(f"{len(wheels)} {machine} wheels for {minor} in {dist}, not 1")
        expected += 1
        if len(wheels) == 1:
            lines.append(check_wheel(wheels[0], minor, BY_MACHINE[machine], version, faults))
    if not wheels_only:
        sdists = sorted(dist.glob("*.tar.gz"))
        if [p.name for p in sdists] != [f"corvantis-{version}.tar.gz"]:
            faults.append(f"sdists in {dist}: {[p.name for p in sdists]}, "
                          f"not corvantis-{version}.tar.gz")
        else:
            check_sdist(sdists[0], faults)
        if len(others := sorted(dist.iterdir())) != expected:
            faults.append(f"{len(others)} files in {dist}, not {expected}: "
                          f"{[p.name for p in others]}")
        machines = dict.fromkeys(item.partition(":")[0] for item in expected_wheels)
        faults += wheel_set_faults([p.name for p in dist.glob("*.whl")],
                                   [BY_MACHINE[m] for m in machines], max(minors, default=(3, 12)))
    for line in filter(None, lines):
        print(f"    {line}")
    for fault in faults:
        print(f"error: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wheels-only", action="store_true",
                        help="check the wheels named, and not the sdist or what else is there")
    parser.add_argument("dist", type=Path)
    parser.add_argument("wheels", nargs="*", metavar="MACHINE:MINOR|MACHINE:abi3")
    args = parser.parse_args()
    sys.exit(main(args.dist, args.wheels, wheels_only=args.wheels_only))
