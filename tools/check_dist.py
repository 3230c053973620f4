"""Checks what `make wheels` put in dist/ before anyone installs it, and says
which glibc symbols hold each wheel at its manylinux tag.

    python tools/check_dist.py DIST MINOR...

For each MINOR (3.12, 3.13, ...) there must be exactly one x86_64 wheel, and
one aarch64 wheel from 3.13 on (Debian, whose arm64 interpreters test them,
ships none of 3.12; a cp312 aarch64 wheel may be there but need not).  Every
wheel is tagged manylinux_2_17 (manylinux2014) and nothing newer; its one
extension is built for the wheel's architecture, needs no glibc symbol newer
than 2.17 and no shared C++ library, exports PyInit__lumeno_core and nothing
else; it carries neither the internal test module nor a grafted library.
There must be one sdist that holds the sources and none of the build's
leftovers; every file is named for the version in pyproject.toml.  Exits 1,
naming every fault, when any is found.  Runs where auditwheel is installed
(it uses auditwheel's pyelftools).
"""

from __future__ import annotations

import io
import re
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

from elftools.elf.elffile import ELFFile

ROOT = Path(__file__).resolve().parent.parent
# What an extension may need at run time: the parts of the C library that
# every glibc Linux has (before glibc 2.34 threads and dlopen were libraries of
# their own), its loader and the unwinder.  The C++ library is linked in.
COMMON_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "libgcc_s.so.1"}
# architecture in the file name -> (ELF machine, the loader's name)
ARCHES = {"x86_64": ("EM_X86_64", "ld-linux-x86-64.so.2"),
          "aarch64": ("EM_AARCH64", "ld-linux-aarch64.so.1")}
GLIBC_FLOOR = (2, 17)
EXPORTED = {"PyInit__lumeno_core"}
# Debian ships arm64 interpreters, which the aarch64 wheels are tested on, from 3.13 on.
FIRST_AARCH64 = (3, 13)
SDIST_MUST_HAVE = ["pyproject.toml", "CMakeLists.txt", "README.md", "lumeno_core/src/",
                   "python/corvantis/__init__.py", "python/corvantis/_lumeno_core.pyi"]


def leftover(name: str) -> bool:
    """A file of a build or an environment, which has no place in an sdist."""
    parts = name.split("/")
    return (parts[0] in {"build", ".venv", "dist", ".git", ".mypy_cache", ".hypothesis"}
            or "__pycache__" in parts or name.endswith(".so"))


def glibc_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.removeprefix("GLIBC_").split("."))


def undefined_versioned_symbols(elf: ELFFile) -> dict[str, tuple[str, str]]:
    """symbol -> (version, library) for every symbol the object takes from
    another library under a version."""
    needs = {}
    verneed = elf.get_section_by_name(".gnu.version_r")
    if verneed is not None:
        for library, versions in verneed.iter_versions():
            for version in versions:
                needs[version.entry.vna_other] = (version.name, library.name)
    versym = elf.get_section_by_name(".gnu.version")
    dynsym = elf.get_section_by_name(".dynsym")
    found = {}
    for i, symbol in enumerate(dynsym.iter_symbols()):
        if symbol.entry.st_shndx != "SHN_UNDEF" or not symbol.name:
            continue
        index = versym.get_symbol(i).entry["ndx"]
        if isinstance(index, int) and (index & 0x7FFF) in needs:
            found[symbol.name] = needs[index & 0x7FFF]
    return found


def exported_symbols(elf: ELFFile) -> set[str]:
    """The names the object defines for others to bind to."""
    return {symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
            if symbol.name and symbol.entry.st_shndx != "SHN_UNDEF"
            and symbol.entry.st_info.bind in {"STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE"}}


def check_wheel(path: Path, minor: str, arch: str, version: str, faults: list[str]) -> str:
    """Checks one wheel; returns a line saying what holds it at its tag."""
    name = re.fullmatch(
        rf"corvantis-{re.escape(version)}-cp{minor}-cp{minor}-(?P<tags>[a-z0-9_.]+)\.whl",
        path.name)
    if name is None:
        faults.append(
            f"{path.name}: not named corvantis-{version}-cp{minor}-cp{minor}-<platform>.whl")
        return ""
    tags = set(name.group("tags").split("."))
    if not tags & {f"manylinux_2_17_{arch}", f"manylinux2014_{arch}"}:
        faults.append(f"{path.name}: not tagged manylinux_2_17_{arch} (manylinux2014_{arch})")
    allowed = {f"manylinux_2_17_{arch}", f"manylinux2014_{arch}"}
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
        if not extensions[0].endswith(f"-{arch}-linux-gnu.so"):
            faults.append(f"{path.name}: its extension is named {extensions[0]}, not for {arch}")
        elf = ELFFile(io.BytesIO(wheel.read(extensions[0])))
    machine, loader = ARCHES[arch]
    if elf["e_machine"] != machine:
        faults.append(f"{path.name}: its extension is built for {elf['e_machine']}, not {machine}")
    needed = sorted(tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
                    if tag.entry.d_tag == "DT_NEEDED")
    if unexpected := sorted(set(needed) - COMMON_NEEDED - {loader}):
        faults.append(f"{path.name}: its extension needs {', '.join(unexpected)}")
    versioned = undefined_versioned_symbols(elf)
    # Besides glibc, only the system's unwinder: its oldest entry points,
    # from libgcc_s.so.1, which glibc's pthread_exit unwinds with as well.
    unwinder = {s for s, (v, lib) in versioned.items()
                if lib == "libgcc_s.so.1" and v == "GCC_3.0" and s.startswith("_Unwind_")}
    if cxx := sorted(f"{s}@{v}" for s, (v, _) in versioned.items()
                     if not v.startswith("GLIBC_") and s not in unwinder):
        faults.append(
            f"{path.name}: its extension takes {', '.join(cxx[:5])} from a shared library")
    if "_Unwind_RaiseException" not in unwinder:
        faults.append(f"{path.name}: its extension unwinds with an unwinder of its own, not "
                      "libgcc_s.so.1's, so a thread ended inside a call would crash")
    glibc = {symbol: version for symbol, (version, _) in versioned.items()
             if version.startswith("GLIBC_")}
    if too_new := sorted(f"{s}@{v}" for s, v in glibc.items() if glibc_key(v) > GLIBC_FLOOR):
        faults.append(f"{path.name}: its extension needs glibc symbols newer than 2.17: "
                      f"{', '.join(too_new)}")
    if (exports := exported_symbols(elf)) != EXPORTED:
        faults.append(f"{path.name}: its extension exports {', '.join(sorted(exports)[:8])}, "
                      f"not {', '.join(sorted(EXPORTED))} alone")
    versions = sorted(set(glibc.values()), key=glibc_key, reverse=True)
    holders = []
    for held in versions[:3]:
        symbols = sorted(s for s, v in glibc.items() if v == held)
        more = f" and {len(symbols) - 4} more" if len(symbols) > 5 else ""
        holders.append(f"{', '.join(symbols[:4] if more else symbols)}{more} ({held})")
    held_by = f"held by {holders[0]}" if holders else "needs no versioned glibc symbol"
    then = f"; below that {'; '.join(holders[1:])}" if len(holders) > 1 else ""
    return (f"cp{minor} {arch} ({path.stat().st_size // 1024} KiB): {held_by}{then}. "
            f"Needs {', '.join(needed)}")


def check_sdist(path: Path, faults: list[str]) -> None:
    with tarfile.open(path) as sdist:
        names = [name.split("/", 1)[1] if "/" in name else "" for name in sdist.getnames()]
    for want in SDIST_MUST_HAVE:
        if not any(name == want or name.startswith(want) for name in names):
            faults.append(f"{path.name}: lacks {want}")
    if leftovers := [name for name in names if leftover(name)]:
        faults.append(f"{path.name}: carries {', '.join(leftovers[:5])}")


def main(dist: Path, minors: list[str]) -> int:
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    faults: list[str] = []
    lines = []
    expected = 1  # the sdist
    for minor in minors:
        digits = minor.replace(".", "")
        for arch in ARCHES:
            wheels = sorted(dist.glob(f"*-cp{digits}-*_{arch}.whl"))
            required = arch == "x86_64" or tuple(map(int, minor.split("."))) >= FIRST_AARCH64
            if len(wheels) > 1 or (required and not wheels):
                faults.append(f"{len(wheels)} {arch} wheels for Python {minor} in {dist}, not 1")
            expected += len(wheels)
            if len(wheels) == 1:
                lines.append(check_wheel(wheels[0], digits, arch, version, faults))
    sdists = sorted(dist.glob("*.tar.gz"))
    if [p.name for p in sdists] != [f"corvantis-{version}.tar.gz"]:
        faults.append(f"sdists in {dist}: {[p.name for p in sdists]}, "
                      f"not corvantis-{version}.tar.gz")
    else:
        check_sdist(sdists[0], faults)
    if len(others := sorted(dist.iterdir())) != expected:
        faults.append(f"{len(others)} files in {dist}, not {expected}: {[p.name for p in others]}")
    for line in filter(None, lines):
        print(f"    {line}")
    for fault in faults:
        print(f"error: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1]), sys.argv[2:]))
