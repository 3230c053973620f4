"""Debian unstable's packages, unpacked without installing anything: another
machine's CPython for make wheels (root), qemu-user's emulators (emulators),
and this machine's CPython or its debug build, runnable in place
(install_cpython).

apt chooses them: each architecture has a private apt state (its lists and
its downloaded .deb files, under build/sid-apt/ARCH/) whose one architecture
is that one and where nothing is installed, over the mirror this machine's
apt already uses.  `apt-get install --download-only` fetches what a package
needs there, and dpkg-deb unpacks it.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import tempfile
from collections.abc import Sequence
from pathlib import Path

from devkit.builds import BUILD
from devkit.platforms import NATIVE, Platform
from devkit.pythons import cpython_root
from devkit.steps import CommandError, output

APT_STATE = BUILD / "sid-apt"
# What `apt-get --simulate install` says of each package it would install.
_INSTALL = re.compile(r"^Inst (?P<name>\S+) \((?P<version>\S+) .*\[(?P<arch>\S+)\]\)", re.M)


class DebianError(CommandError):
    """Fetching or unpacking Debian's packages failed."""


class NoCPythonError(DebianError):
    """Debian unstable ships no CPython X.Y for that architecture."""

    def __init__(self, arch: str, version: str) -> None:
        super().__init__(f"Debian unstable has no {arch} CPython {version} (no python{version})")


def system_mirror(*options: str) -> str:
    """The first mirror of this machine's apt sources, as apt reads them: the
    first address its update would fetch (printed, not fetched, so that
    lists never fetched do not matter).  `options` are apt's -o settings."""
    printed = output(["apt-get", "-o", "Debug::NoLocking=1", *options, "update", "--print-uris",
                      "-q"], what="this machine's apt update --print-uris", error=DebianError)
    if (found := re.search(r"^'(\S+?/)dists/", printed, re.M)) is None:
        raise DebianError("this machine's apt names no mirror")
    return found[1]


class Apt:
    """apt-get and apt-cache on Debian unstable's main archive for one
    architecture, with all of apt's state in APT_STATE/ARCH."""

    def __init__(self, arch: str, state: Path = APT_STATE) -> None:
        self.arch = arch
        self.state = state / arch
        self.updated = False

    def run(self, tool: str, *args: str) -> str:
        state = self.state
        options = [
            "-o", f"APT::Architecture={self.arch}", "-o", f"APT::Architectures::={self.arch}",
            "-o", "APT::Sandbox::User=root", "-o", "Debug::NoLocking=1",
            "-o", f"Dir::Etc::SourceList={state}/sources.list",
            "-o", "Dir::Etc::SourceParts=/dev/null", "-o", f"Dir::State::Lists={state}/lists",
            "-o", f"Dir::State::Status={state}/status", "-o", f"Dir::Cache={state}",
        ]  # fmt: skip
        return output([tool, *options, *args], what=f"{tool} {' '.join(args)} ({self.arch})",
                      error=DebianError)

    def update(self) -> None:
        """apt-get update, once for this object: unchanged lists are not fetched again."""
        if self.updated:
            return
        for folder in ("lists/partial", "archives/partial"):
            (self.state / folder).mkdir(parents=True, exist_ok=True)
        (self.state / "status").touch()  # nothing is installed
        sources = f"deb [arch={self.arch}] {system_mirror()} sid main\n"
        (self.state / "sources.list").write_text(sources)
        self.run("apt-get", "update", "-q")
        self.updated = True

    def release(self) -> str:
        """A digest of the archive's release files in the lists: what names
        every package's version, so that apt's choice follows from it."""
        self.update()
        digest = hashlib.sha256()
        for release in sorted((self.state / "lists").glob("*Release")):
            digest.update(release.read_bytes())
        return digest.hexdigest()

    def has(self, package: str) -> bool:
        """Whether a package of that name is there (not one that others provide)."""
        self.update()
        try:
            return "Package: " in self.run("apt-cache", "show", "--no-all-versions", package)
        except DebianError:
            return False

    def chosen(self, packages: Sequence[str]) -> dict[str, str]:
        """Each package that installing these would install, with the file
        name of its .deb in archives/."""
        said = self.run("apt-get", "--simulate", "install", "--no-install-recommends", *packages)
        return {m["name"]: f"{m['name']}_{m['version'].replace(':', '%3a')}_{m['arch']}.deb"
                for m in _INSTALL.finditer(said)}

    def fetch(self, packages: Sequence[str], alone: Sequence[str] = ()) -> list[Path]:
        """The .deb files of `packages` and of all that they need, with no
        recommends, and of `alone` without what they need; those fetched by
        an earlier call are kept."""
        self.update()
        everything = self.chosen([*packages, *alone])
        wanted = {**(self.chosen(packages) if packages else {}),
                  **{name: everything[name] for name in alone}}
        self.run("apt-get", "install", "--download-only", "--yes", "-q",
                 "--no-install-recommends", *packages, *alone)
        return [self.state / "archives" / wanted[name] for name in sorted(wanted)]


def unpack(debs: Sequence[Path], dest: Path) -> None:
    """Unpacks the packages into dest, made anew, unless dest holds exactly these."""
    stamp = dest / ".debian-packages"
    listing = "".join(f"{deb.name}\n" for deb in debs)
    if stamp.is_file() and stamp.read_text() == listing:
        return
    if dest.exists() or dest.is_symlink():
        shutil.rmtree(dest)
    dest.mkdir(parents=True)
    for deb in debs:
        output(["dpkg-deb", "-x", deb, dest], error=DebianError)
    stamp.write_text(listing)


def root(platform: Platform, versions: Sequence[str], dest: Path) -> list[str]:
    """Debian unstable's CPython of each of `versions` that it ships for the
    machine, unpacked together into dest with every library they load, their
    headers and libgcc_s.so.1: one choice by apt for them all, and the
    libraries they share unpacked once.  Returns the versions Debian has;
    when it has none, dest is left as it is."""
    apt = Apt(platform.debian)
    # apt's choice follows from the archive's release and the versions asked
    # for: when neither changed since dest was made, dest is what apt would
    # choose again (CI fetches it before make wheels asks).
    asked = f"{apt.release()} {' '.join(versions)}"
    request = dest / ".debian-request"
    if request.is_file() and (recorded := request.read_text().splitlines())[:1] == [asked]:
        return recorded[1].split()
    shipped = [version for version in versions if apt.has(f"python{version}")]
    if not shipped:
        return []
    # libgcc_s.so.1 is what the machine's extensions unwind with; the headers
    # come alone, as what they need would bring the C library's and the kernel's.
    interpreters = [f"python{version}{part}" for version in shipped for part in ("", "-venv")]
    unpack(apt.fetch([*interpreters, "libgcc-s1"],
                     alone=[f"libpython{version}-dev" for version in shipped]), dest)
    # The programs name their loader as /lib/... or /lib64/..., which on the
    # merged /usr that unstable's packages assume is a link into usr/.
    for folder in ("lib", "lib64"):
        if (dest / "usr" / folder).is_dir() and not os.path.lexists(dest / folder):
            (dest / folder).symlink_to(f"usr/{folder}")
    _use_own_pyconfig(dest / "usr" / "include", platform.triplet)
    request.write_text(f"{asked}\n{' '.join(shipped)}\n")
    return shipped


def emulators(dest: Path) -> Path:
    """qemu-user's statically linked emulators, unpacked into dest; returns
    the folder they are in."""
    unpack(Apt(NATIVE.debian).fetch([], alone=["qemu-user"]), dest)
    return dest / "usr" / "bin"


def _use_own_pyconfig(include: Path, triplet: str) -> None:
    """Debian's pythonX.Y/pyconfig.h picks the machine's own by the compiler's
    macros from include/TRIPLET/, which a cross-compiler, or a build against
    a prefix that is not /usr, does not search: each is put in its place."""
    for own in include.glob(f"{triplet}/python3.*/pyconfig.h"):
        shared = include / own.parent.name / "pyconfig.h"
        shared.unlink(missing_ok=True)  # not written through a link to another's
        shutil.copyfile(own, shared)


def _set_wheel_dir(lib: Path, version: str, wheels: Path) -> None:
    """ensurepip takes pip from the folder the build names (/usr/share/python-
    wheels); name the copy beside this interpreter instead."""
    for data in (lib / f"python{version}").glob("_sysconfigdata_*.py"):
        text = data.read_text()
        data.write_text(text.replace("'WHEEL_PKG_DIR': '/usr/share/python-wheels/'",
                                     f"'WHEEL_PKG_DIR': '{wheels}/'"))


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
    the interpreter loads unstable's loader and C library from final/lib, and
    finds its own pyconfig.h and the wheels of ensurepip; the debug prefix
    holds only the debug interpreter, so that a search for pythonX.Y finds the
    release one alone."""
    exe = f"python{version}d" if debug else f"python{version}"
    libdir = final / "lib" / NATIVE.triplet
    # The interpreter is to load unstable's loader and C library, beside it,
    # not the machine's older ones.
    output(["patchelf", "--set-interpreter", libdir / NATIVE.loader_name, "--force-rpath",
            "--set-rpath", libdir, prefix / "bin" / exe], error=DebianError)
    if debug:
        _make_real(prefix / "include" / exe)
    _use_own_pyconfig(prefix / "include", NATIVE.triplet)
    if debug:
        for name in (f"python{version}", f"python{version}-config",
                     f"{NATIVE.triplet}-python{version}-config"):
            (prefix / "bin" / name).unlink(missing_ok=True)
    else:
        (prefix / "bin" / "python3").unlink(missing_ok=True)
        (prefix / "bin" / "python3").symlink_to(exe)
    _set_wheel_dir(prefix / "lib", version, final / "share" / "python-wheels")


def install_cpython(version: str, prefix: Path | None = None, *, debug: bool = False,
                    apt: Apt | None = None) -> Path:
    """This machine's CPython X.Y from Debian unstable, or its debug build
    (pythonX.Yd, Py_DEBUG), under prefix (default X.Y or X.Y-dbg in
    pythons.cpython_root, where the commands look) with unstable's own C
    library beside it; the system is left unchanged.  Returns the
    interpreter, at once when it is there."""
    if not re.fullmatch(r"3\.[0-9]+", version):
        raise DebianError(f"{version!r} is not a CPython version X.Y")
    prefix = (prefix or cpython_root() / (f"{version}-dbg" if debug else version)).absolute()
    python = prefix / "bin" / (f"python{version}d" if debug else f"python{version}")
    if os.access(python, os.X_OK):
        return python
    apt = apt or Apt(NATIVE.debian)
    if not apt.has(f"python{version}"):
        raise NoCPythonError(NATIVE.debian, version)
    suffix = "-dbg" if debug else ""
    # The headers come alone: what they need would bring the C library's and the kernel's.
    debs = apt.fetch([f"python{version}{suffix}", f"libpython{version}{suffix}",
                      f"python{version}-venv"],
                     alone=[f"libpython{version}-dev", f"python{version}-dev"])
    prefix.parent.mkdir(parents=True, exist_ok=True)
    # Unpacked and made ready beside the prefix, then moved into place whole:
    # an interrupted install never looks like a finished one.
    with tempfile.TemporaryDirectory(dir=prefix.parent, prefix=f".{prefix.name}.") as work:
        unpacked = Path(work) / "root"
        unpack(debs, unpacked)
        # Only /usr is kept: the rest is a Debian system's configuration.
        staged = Path(work) / "prefix"
        (unpacked / "usr").rename(staged)
        finish_prefix(staged, prefix, version, debug=debug)
        shutil.rmtree(prefix, ignore_errors=True)
        staged.rename(prefix)
    if not os.access(python, os.X_OK):
        raise DebianError(f"the packages of CPython {version} left no {python}")
    return python
