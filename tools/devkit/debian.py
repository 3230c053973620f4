"""Debian unstable's CPython and emulators, fetched without installing anything.

apt-get fetches the packages from the mirror this machine's apt already uses,
into a private state folder per architecture (default build/sid-apt/<arch>/ of
the project): its lists and the .deb files stay there, so a later call fetches
only what changed.  dpkg-deb unpacks them.  Three things come out of it:

- install_cpython: this machine's (amd64) CPython X.Y, or its debug build,
  under /opt/cpython/X.Y (or X.Y-dbg), runnable in place with unstable's own C
  library beside it, with venv, ensurepip and the C headers;
- unpack_cpython_root: another machine's CPython X.Y unpacked as a root, for
  an emulator's -L (or i386's own loader), with its headers ready for
  cross-building extensions and the target's libgcc_s.so.1;
- fetch_emulators: the statically linked emulators of the qemu-user package.

    PYTHONPATH=tools python3 -m devkit.debian cpython 3.14 3.15 3.15-dbg
    PYTHONPATH=tools python3 -m devkit.debian root armhf 3.14 build/armhf/3.14
    PYTHONPATH=tools python3 -m devkit.debian qemu build/qemu armhf s390x
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from collections.abc import Iterable, Sequence
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_APT_DIR = ROOT / "build" / "sid-apt"
DEFAULT_CPYTHON_DIR = Path("/opt/cpython")


class DebianError(Exception):
    """Fetching or unpacking Debian's packages failed."""


class NoCPythonError(DebianError):
    """Debian unstable ships no CPython X.Y for that architecture."""

    def __init__(self, arch: str, version: str) -> None:
        super().__init__(f"Debian unstable has no {arch} CPython {version} (no python{version})")
        self.arch = arch
        self.version = version


@dataclasses.dataclass(frozen=True)
class Arch:
    """One of Debian's architectures, as the tools here need it."""

    name: str  # Debian's name: armhf
    triplet: str  # its multiarch folder under usr/lib and usr/include
    loader: str  # the dynamic loader its programs name, as a path inside the root
    qemu: str  # the qemu-user emulator that runs it on another machine


ARCHES: dict[str, Arch] = {
    arch.name: arch
    for arch in (
        Arch("amd64", "x86_64-linux-gnu", "/lib64/ld-linux-x86-64.so.2", "qemu-x86_64"),
        Arch("i386", "i386-linux-gnu", "/lib/ld-linux.so.2", "qemu-i386"),
        Arch("arm64", "aarch64-linux-gnu", "/lib/ld-linux-aarch64.so.1", "qemu-aarch64"),
        Arch("armhf", "arm-linux-gnueabihf", "/lib/ld-linux-armhf.so.3", "qemu-arm"),
        Arch("ppc64el", "powerpc64le-linux-gnu", "/lib64/ld64.so.2", "qemu-ppc64le"),
        Arch("s390x", "s390x-linux-gnu", "/lib/ld64.so.1", "qemu-s390x"),
        Arch("riscv64", "riscv64-linux-gnu", "/lib/ld-linux-riscv64-lp64d.so.1", "qemu-riscv64"),
    )
}
HOST_ARCH = "amd64"


def arch_of(name: str) -> Arch:
    try:
        return ARCHES[name]
    except KeyError:
        raise DebianError(
            f"unknown Debian architecture {name!r} (known: {', '.join(ARCHES)})"
        ) from None


def check_version(version: str) -> None:
    if not re.fullmatch(r"3\.[0-9]+", version):
        raise DebianError(f"{version!r} is not a CPython version X.Y")


def system_mirror(
    sources_dir: Path = Path("/etc/apt/sources.list.d"),
    sources_list: Path = Path("/etc/apt/sources.list"),
) -> str:
    """The first Debian mirror of this machine's apt sources: the deb822 files
    first (URIs:), then the one-line list (deb URI suite ...)."""
    for path in sorted(sources_dir.glob("*.sources")) if sources_dir.is_dir() else []:
        for line in path.read_text().splitlines():
            field, _, value = line.partition(":")
            if field.strip() == "URIs" and value.split():
                return value.split()[0]
    if sources_list.is_file():
        for line in sources_list.read_text().splitlines():
            words = line.split("#", 1)[0].split()
            if words[:1] == ["deb"]:
                words = words[1:]
                if words and words[0].startswith("["):  # options: [arch=... signed-by=...]
                    while words and not words[0].endswith("]"):
                        words = words[1:]
                    words = words[1:]
                if words:
                    return words[0]
    raise DebianError(f"no Debian mirror in {sources_dir}/*.sources or {sources_list}")


def parse_pool(show_output: str) -> dict[str, str]:
    """Package name to pool file name, from `apt-cache show --no-all-versions`."""
    pool: dict[str, str] = {}
    package = ""
    for line in show_output.splitlines():
        if line.startswith("Package:"):
            package = line.split(":", 1)[1].strip()
        elif line.startswith("Filename:") and package:
            pool[package] = line.split(":", 1)[1].strip().rsplit("/", 1)[-1]
    return pool


def parse_depends(depends_output: str) -> dict[str, list[str]]:
    """Each package's dependencies, from `apt-cache depends`: of a list of
    alternatives (lines marked "|" before the last) the first, and no virtual
    package (in <>)."""
    depends: dict[str, list[str]] = {}
    current: list[str] = []
    alternative = False
    for line in depends_output.splitlines():
        if line and not line[0].isspace():
            current = depends.setdefault(line.strip(), [])
            alternative = False
            continue
        field, _, name = line.strip().partition(": ")
        if field.lstrip("|") not in ("Depends", "PreDepends") or not name:
            continue
        if not alternative and not name.startswith("<"):
            current.append(name)
        alternative = field.startswith("|")
    return depends


def is_runtime_package(name: str) -> bool:
    """Whether a dependency of the interpreter is followed: its own packages
    and the libraries it loads, not what makes a Debian system (debconf, the
    time zone data, the certificates)."""
    return name.startswith(("lib", "python", "zlib")) and not name.endswith("-dev")


class Apt:
    """apt-get and apt-cache on Debian unstable's main archive for one
    architecture, with all of apt's state in apt_dir/<arch>."""

    def __init__(self, arch: str, apt_dir: Path | None = None, mirror: str | None = None) -> None:
        self.arch = arch_of(arch)
        self.state = (apt_dir or DEFAULT_APT_DIR) / arch
        self.mirror = mirror
        self.updated = False

    def _options(self) -> list[str]:
        state = self.state
        return [
            "-o", f"APT::Architecture={self.arch.name}",
            "-o", f"APT::Architectures::={self.arch.name}",
            "-o", "APT::Sandbox::User=root",
            "-o", f"Dir::Etc::SourceList={state}/sources.list",
            "-o", "Dir::Etc::SourceParts=/dev/null",
            "-o", f"Dir::State::Lists={state}/lists",
            "-o", "Dir::State::Status=/dev/null",
            "-o", f"Dir::Cache={state}",
            "-o", f"Dir::Cache::archives={state}/archives",
        ]  # fmt: skip

    def _run(self, tool: str, *args: str, cwd: Path | None = None) -> str:
        command = [tool, *self._options(), *args]
        result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        if result.returncode != 0:
            raise DebianError(
                f"{tool} {' '.join(args)} ({self.arch.name}) failed with exit {result.returncode}:"
                f"\n{result.stderr.strip()}"
            )
        return result.stdout

    def update(self) -> None:
        """apt-get update, once for this object: unchanged lists are not fetched again."""
        if self.updated:
            return
        (self.state / "lists" / "partial").mkdir(parents=True, exist_ok=True)
        (self.state / "archives" / "partial").mkdir(parents=True, exist_ok=True)
        mirror = self.mirror or system_mirror()
        (self.state / "sources.list").write_text(f"deb [arch={self.arch.name}] {mirror} sid main\n")
        self._run("apt-get", "update", "-q")
        self.updated = True

    def has(self, package: str) -> bool:
        self.update()
        command = ["apt-cache", *self._options(), "show", "--no-all-versions", package]
        result = subprocess.run(command, capture_output=True, text=True)
        return result.returncode == 0 and bool(parse_pool(result.stdout))

    def closure(self, packages: Iterable[str]) -> list[str]:
        """The packages and, through their dependencies, every runtime package
        (is_runtime_package) they need; recommends are left out."""
        found = set(packages)
        level = sorted(found)
        while level:
            self.update()
            output = self._run(
                "apt-cache", "depends", "--no-recommends", "--no-suggests", "--no-conflicts",
                "--no-breaks", "--no-replaces", "--no-enhances", *level,
            )  # fmt: skip
            new = {
                name
                for names in parse_depends(output).values()
                for name in names
                if is_runtime_package(name) and name not in found
            }
            found |= new
            level = sorted(new)
        return sorted(found)

    def fetch(self, packages: Iterable[str]) -> list[Path]:
        """The .deb of each package in the state's archives/, named as in the
        pool; only those not kept from an earlier call are downloaded."""
        self.update()
        wanted = sorted(set(packages))
        show = subprocess.run(
            ["apt-cache", *self._options(), "show", "--no-all-versions", *wanted],
            capture_output=True,
            text=True,
        )
        pool = parse_pool(show.stdout)
        absent = [p for p in wanted if p not in pool]
        if absent:
            raise DebianError(f"no {' '.join(absent)} ({self.arch.name}) in Debian unstable")
        archives = self.state / "archives"
        missing = [p for p in wanted if not (archives / pool[p]).is_file()]
        if missing:
            with tempfile.TemporaryDirectory(dir=archives / "partial") as download:
                self._run("apt-get", "download", *missing, cwd=Path(download))
                for package in missing:
                    found = list(Path(download).glob(f"{package}_*.deb"))
                    if len(found) != 1:
                        raise DebianError(f"apt-get download left no single .deb of {package}")
                    found[0].replace(archives / pool[package])
        return [archives / pool[p] for p in wanted]


def unpack(debs: Iterable[Path], dest: Path) -> None:
    for deb in debs:
        result = subprocess.run(["dpkg-deb", "-x", str(deb), str(dest)], capture_output=True)
        if result.returncode != 0:
            raise DebianError(f"dpkg-deb -x {deb} failed: {result.stderr.decode().strip()}")


def _set_wheel_dir(lib: Path, version: str, wheels: Path) -> None:
    """ensurepip takes pip from the folder the build names (/usr/share/python-
    wheels); name the copy beside this interpreter instead, by a host path
    (under an emulator a host path is surer than one it maps into the root)."""
    for data in (lib / f"python{version}").glob("_sysconfigdata_*.py"):
        text = data.read_text()
        data.write_text(
            text.replace(
                "'WHEEL_PKG_DIR': '/usr/share/python-wheels/'", f"'WHEEL_PKG_DIR': '{wheels}/'"
            )
        )


def finish_root(dest: Path, arch: Arch, version: str) -> None:
    """Makes unpacked packages a root that an emulator's -L or the loader runs.

    Unstable's packages keep everything under /usr: the programs name their
    loader as /lib/... or /lib64/..., which the merged layout links to usr/.
    Debian's pythonX.Y/pyconfig.h picks the architecture's own by the
    compiler's macros, from a folder a cross-compiler does not search: put the
    machine's in its place."""
    for folder in ("bin", "lib", "lib32", "lib64", "sbin"):
        if (dest / "usr" / folder).is_dir() and not os.path.lexists(dest / folder):
            (dest / folder).symlink_to(f"usr/{folder}")
    include = dest / "usr" / "include"
    shutil.copyfile(
        include / arch.triplet / f"python{version}" / "pyconfig.h",
        include / f"python{version}" / "pyconfig.h",
    )
    _set_wheel_dir(dest / "usr" / "lib", version, dest / "usr" / "share" / "python-wheels")


def root_interpreter(dest: Path, version: str) -> Path:
    return dest / "usr" / "bin" / f"python{version}"


def root_loader(dest: Path, arch: str) -> Path:
    """The root's dynamic loader (i386's runs the root's programs natively)."""
    return dest / arch_of(arch).loader.lstrip("/")


def root_libgcc_s(dest: Path, arch: str) -> Path:
    """The target's unwinder, which its extensions are linked against."""
    return dest / "usr" / "lib" / arch_of(arch).triplet / "libgcc_s.so.1"


def unpack_cpython_root(
    arch: str, version: str, dest: Path, *, apt_dir: Path | None = None, apt: Apt | None = None
) -> Path:
    """Debian unstable's CPython X.Y for `arch`, unpacked into dest with the C
    library and every library it loads; returns the interpreter inside it.

    The headers (usr/include/pythonX.Y, with that machine's pyconfig.h) serve
    cross-builds, and usr/lib/<triplet>/libgcc_s.so.1 is there for them to link
    against.  Raises NoCPythonError when Debian ships no such interpreter.  When
    dest already holds exactly these packages it is left as it is."""
    check_version(version)
    machine = arch_of(arch)
    apt = apt or Apt(arch, apt_dir)
    if not apt.has(f"python{version}"):
        raise NoCPythonError(arch, version)
    # The interpreter, its venv and ensurepip, and every library it needs; the
    # headers come from the -dev package alone; libgcc_s.so.1 is named so that
    # a build of an extension never lacks it.
    packages = apt.closure([f"python{version}", f"python{version}-venv"])
    debs = apt.fetch([*packages, f"libpython{version}-dev", "libgcc-s1"])
    stamp = dest / ".debian-packages"
    listing = "".join(f"{deb.name}\n" for deb in debs)
    python = root_interpreter(dest, version)
    if stamp.is_file() and stamp.read_text() == listing and python.exists():
        return python
    if dest.exists() or dest.is_symlink():
        shutil.rmtree(dest)
    dest.mkdir(parents=True)
    unpack(debs, dest)
    finish_root(dest, machine, version)
    if not python.is_file():
        raise DebianError(f"the {arch} packages of CPython {version} left no {python}")
    stamp.write_text(listing)
    return python


def _make_real(folder: Path) -> None:
    """Replaces the symbolic links directly in folder by copies of what they
    point to: Debian's debug headers link into the release ones, and a compiler
    that resolves them (GCC with -isystem) would read the release pyconfig.h."""
    for entry in folder.iterdir():
        if entry.is_symlink():
            target = entry.resolve()
            entry.unlink()
            if target.is_dir():
                shutil.copytree(target, entry, symlinks=False)
            else:
                shutil.copyfile(target, entry)


def finish_prefix(prefix: Path, final: Path, version: str, *, debug: bool) -> None:
    """Makes the unpacked /usr tree in prefix run in place once moved to final:
    the interpreter loads unstable's loader and C library from final/lib, finds
    its machine's pyconfig.h and the wheels of ensurepip; the debug prefix
    holds only the debug interpreter, so that a search for pythonX.Y finds the
    release one alone."""
    arch = ARCHES[HOST_ARCH]
    exe = f"python{version}d" if debug else f"python{version}"
    libdir = final / "lib" / arch.triplet
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        raise DebianError("patchelf is needed to make the interpreter load its own C library")
    result = subprocess.run(
        [
            patchelf, "--set-interpreter", str(libdir / Path(arch.loader).name),
            "--force-rpath", "--set-rpath", str(libdir), str(prefix / "bin" / exe),
        ],
        capture_output=True, text=True,
    )  # fmt: skip
    if result.returncode != 0:
        raise DebianError(f"patchelf on {prefix / 'bin' / exe} failed: {result.stderr.strip()}")
    include = prefix / "include"
    for headers in include.glob(f"python{version}*"):
        own = include / arch.triplet / headers.name / "pyconfig.h"
        if debug and headers.name == f"python{version}d":
            _make_real(headers)
        if own.is_file():
            if (headers / "pyconfig.h").is_symlink():
                (headers / "pyconfig.h").unlink()
            shutil.copyfile(own, headers / "pyconfig.h")
    custom = prefix / "etc" / f"python{version}" / "sitecustomize.py"
    link = prefix / "lib" / f"python{version}" / "sitecustomize.py"
    if custom.is_file():
        if os.path.lexists(link):
            link.unlink()
        link.symlink_to(f"../../etc/python{version}/sitecustomize.py")
    if debug:
        for name in (f"python{version}", f"python{version}-config"):
            (prefix / "bin" / name).unlink(missing_ok=True)
        (prefix / "bin" / f"{arch.triplet}-python{version}-config").unlink(missing_ok=True)
    else:
        (prefix / "bin" / "python3").unlink(missing_ok=True)
        (prefix / "bin" / "python3").symlink_to(exe)
    _set_wheel_dir(prefix / "lib", version, final / "share" / "python-wheels")


def cpython_packages(version: str, *, debug: bool) -> tuple[list[str], list[str]]:
    """The packages whose whole dependency closure makes the interpreter with
    venv and ensurepip, and those taken alone for its C headers (their own
    closure would bring the C library's headers and the kernel's)."""
    suffix = "-dbg" if debug else ""
    return (
        [f"python{version}{suffix}", f"libpython{version}{suffix}", f"python{version}-venv"],
        [f"libpython{version}-dev", f"python{version}-dev"],
    )


def install_cpython(
    version: str,
    prefix: Path | None = None,
    *,
    debug: bool = False,
    apt_dir: Path | None = None,
    apt: Apt | None = None,
) -> Path:
    """This machine's (amd64) CPython X.Y from Debian unstable, or its debug
    build (pythonX.Yd, Py_DEBUG), under prefix (default /opt/cpython/X.Y or
    /opt/cpython/X.Y-dbg) with unstable's own C library beside it; the system
    is left unchanged.  Returns the interpreter, at once when it is there."""
    check_version(version)
    if prefix is None:
        prefix = DEFAULT_CPYTHON_DIR / (f"{version}-dbg" if debug else version)
    prefix = prefix.absolute()
    python = prefix / "bin" / (f"python{version}d" if debug else f"python{version}")
    if os.access(python, os.X_OK):
        return python
    apt = apt or Apt(HOST_ARCH, apt_dir)
    if not apt.has(f"python{version}"):
        raise NoCPythonError(HOST_ARCH, version)
    runtime, headers = cpython_packages(version, debug=debug)
    debs = apt.fetch([*apt.closure(runtime), *headers])
    prefix.parent.mkdir(parents=True, exist_ok=True)
    # Unpacked and made ready beside the prefix, then moved into place whole:
    # an interrupted install never looks like a finished one.
    with tempfile.TemporaryDirectory(dir=prefix.parent, prefix=f".{prefix.name}.") as work:
        root = Path(work) / "root"
        root.mkdir()
        unpack(debs, root)
        staged = Path(work) / "prefix"
        (root / "usr").rename(staged)
        if (root / "etc").is_dir():
            (root / "etc").rename(staged / "etc")
        finish_prefix(staged, prefix, version, debug=debug)
        if prefix.exists():
            shutil.rmtree(prefix)
        staged.rename(prefix)
    if not os.access(python, os.X_OK):
        raise DebianError(f"the packages of CPython {version} left no {python}")
    return python


def fetch_emulators(
    arches: Sequence[str], dest: Path, *, apt_dir: Path | None = None, apt: Apt | None = None
) -> dict[str, Path]:
    """The statically linked emulators of Debian unstable's qemu-user package
    (for this machine) that run the given architectures, put in dest; those
    already there are kept.  Returns each architecture's emulator."""
    wanted = {arch: dest / arch_of(arch).qemu for arch in arches}
    missing = {arch: path for arch, path in wanted.items() if not path.is_file()}
    if missing:
        apt = apt or Apt(HOST_ARCH, apt_dir)
        (deb,) = apt.fetch(["qemu-user"])
        names = {f"./usr/bin/{path.name}": path for path in missing.values()}
        dest.mkdir(parents=True, exist_ok=True)
        with subprocess.Popen(
            ["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE
        ) as tar:
            assert tar.stdout is not None
            with tarfile.open(fileobj=tar.stdout, mode="r|") as members:
                for member in members:
                    path = names.pop(member.name, None)
                    if path is None or not member.isfile():
                        continue
                    source = members.extractfile(member)
                    assert source is not None
                    partial = path.with_name(path.name + ".partial")
                    with partial.open("wb") as out:
                        shutil.copyfileobj(source, out)
                    partial.chmod(0o755)
                    partial.replace(path)
            tar.stdout.read()
        if tar.returncode != 0:
            raise DebianError(f"dpkg-deb --fsys-tarfile {deb} failed")
        if names:
            raise DebianError(f"{deb.name} has no {' '.join(sorted(names))}")
    return wanted


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m devkit.debian", description=__doc__.split("\n")[0]
    )
    parser.add_argument("--apt-dir", type=Path, help=f"apt's state (default {DEFAULT_APT_DIR})")
    commands = parser.add_subparsers(dest="command", required=True)
    cpython = commands.add_parser(
        "cpython", help="install this machine's CPython X.Y (X.Y-dbg: its debug build)"
    )
    cpython.add_argument("versions", nargs="+", metavar="X.Y[-dbg]")
    cpython.add_argument(
        "--dir", type=Path, default=DEFAULT_CPYTHON_DIR, help="default /opt/cpython"
    )
    root = commands.add_parser("root", help="unpack another machine's CPython X.Y as a root")
    root.add_argument("arch", choices=sorted(ARCHES))
    root.add_argument("version", metavar="X.Y")
    root.add_argument("dest", type=Path)
    qemu = commands.add_parser("qemu", help="fetch qemu-user's emulators into a folder")
    qemu.add_argument("dest", type=Path)
    qemu.add_argument("arches", nargs="+", choices=sorted(ARCHES))
    args = parser.parse_args(argv)

    failed: list[str] = []
    if args.command == "cpython":
        apt = Apt(HOST_ARCH, args.apt_dir)
        for wanted in args.versions:
            version, _, kind = wanted.partition("-")
            try:
                if kind not in ("", "dbg"):
                    raise DebianError(f"{wanted!r}: the only kind after the version is -dbg")
                python = install_cpython(version, args.dir / wanted, debug=kind == "dbg", apt=apt)
                run = subprocess.run([str(python), "-VV"], capture_output=True, text=True)
                if run.returncode != 0:
                    raise DebianError(f"{python} -VV failed: {run.stderr.strip()}")
                print(f"{python}: {run.stdout.strip()}")
            except DebianError as error:
                print(f"error: CPython {wanted}: {error}", file=sys.stderr)
                failed.append(f"CPython {wanted}")
    else:
        try:
            if args.command == "root":
                python = unpack_cpython_root(
                    args.arch, args.version, args.dest, apt_dir=args.apt_dir
                )
                print(f"Debian unstable's {args.arch} CPython {args.version}: {python}")
            else:
                for arch, path in fetch_emulators(
                    args.arches, args.dest, apt_dir=args.apt_dir
                ).items():
                    print(f"{arch}: {path}")
        except DebianError as error:
            print(f"error: {error}", file=sys.stderr)
            failed.append(args.command)
    if failed:
        print(f"failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
