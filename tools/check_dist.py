"""Checks what `make wheels` put in dist/ before anyone installs it, and says
which glibc symbol holds each wheel at its manylinux tag.

    python tools/check_dist.py DIST MINOR...

For each MINOR (3.12, 3.13, ...) there must be exactly one manylinux wheel
whose extension needs no shared C++ library, and which carries neither the
internal test module nor any grafted library; there must be one sdist that
holds the sources and none of the build's leftovers; every file is named for
the version in pyproject.toml.  Exits 1, naming every fault, when any is
found.  Runs where auditwheel is installed (it uses auditwheel's pyelftools).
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
# What the extension may need at run time: the C library and the unwinder
# (libgcc_s.so.1) that every Linux has.  The C++ library is linked in.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}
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


def check_wheel(path: Path, minor: str, version: str, faults: list[str]) -> str:
    """Checks one wheel; returns a line saying what holds it at its tag."""
    tag = re.fullmatch(
        rf"corvantis-{re.escape(version)}-cp{minor}-cp{minor}-(manylinux_\d+_\d+_x86_64)\.whl",
        path.name)
    if tag is None:
        faults.append(f"{path.name}: not named corvantis-{version}-cp{minor}-cp{minor}-manylinux_*")
        return ""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        for name in names:
            if "_lumeno_testing" in name:
                faults.append(f"{path.name}: carries the internal test module ({name})")
            if ".libs/" in name:
                faults.append(f"{path.name}: auditwheel grafted a library into it ({name})")
        extensions = [n for n in names if re.fullmatch(r"corvantis/_lumeno_core\..*\.so", n)]
        if len(extensions) != 1:
            faults.append(f"{path.name}: {len(extensions)} extension modules, not 1")
            return ""
        elf = ELFFile(io.BytesIO(wheel.read(extensions[0])))
    needed = sorted(tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
                    if tag.entry.d_tag == "DT_NEEDED")
    if unexpected := sorted(set(needed) - ALLOWED_NEEDED):
        faults.append(f"{path.name}: its extension needs {', '.join(unexpected)}")
    glibc = {symbol: version for symbol, (version, _) in undefined_versioned_symbols(elf).items()
             if version.startswith("GLIBC_")}
    versions = sorted(set(glibc.values()), key=glibc_key, reverse=True)
    holders = []
    for held in versions[:3]:
        symbols = sorted(s for s, v in glibc.items() if v == held)
        holders.append(f"{', '.join(symbols)} ({held})")
    then = f"; below that {'; '.join(holders[1:])}" if len(holders) > 1 else ""
    return f"cp{minor} {tag.group(1)}: held by {holders[0]}{then}. Needs {', '.join(needed)}"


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
    for minor in minors:
        digits = minor.replace(".", "")
        wheels = sorted(dist.glob(f"*-cp{digits}-*.whl"))
        if len(wheels) != 1:
            faults.append(f"{len(wheels)} wheels for Python {minor} in {dist}, not 1")
            continue
        lines.append(check_wheel(wheels[0], digits, version, faults))
    sdists = sorted(dist.glob("*.tar.gz"))
    if [p.name for p in sdists] != [f"corvantis-{version}.tar.gz"]:
        faults.append(f"sdists in {dist}: {[p.name for p in sdists]}, "
                      f"not corvantis-{version}.tar.gz")
    else:
        check_sdist(sdists[0], faults)
    expected = len(minors) + 1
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
