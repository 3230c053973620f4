"""devkit.debian without the network: reading apt's choice, unpacking a
root with its repairs, and making unpacked packages a prefix that runs."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from devkit import debian
from devkit.platforms import BY_MACHINE, NATIVE

ARMV7L = BY_MACHINE["armv7l"]

@pytest.mark.skipif(shutil.which("apt-get") is None, reason="apt-get is not installed")
@pytest.mark.parametrize("files, mirror", [
    ({"parts/debian.sources": "Types: deb\n# URIs: http://old.example/\n"
      "URIs: http://m.example/debian\nSuites: bookworm\n"
      "Components: main\n"}, "http://m.example/debian/"),
    ({"sources.list": "# deb http://commented.example/ sid main\n"
      "deb [arch=amd64 trusted=yes] http://m.example/d bookworm main\n"},
     "http://m.example/d/"),
], ids=["deb822", "one-line with options"])
def test_system_mirror_is_apt_s_first(tmp_path, files, mirror):
    (tmp_path / "parts").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    options = ["-o", f"Dir::Etc::SourceList={tmp_path}/sources.list",
               "-o", f"Dir::Etc::SourceParts={tmp_path}/parts",
               "-o", f"Dir::State::Lists={tmp_path}/lists"]
    assert debian.system_mirror(*options) == mirror


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="apt-get is not installed")
def test_no_mirror_is_an_error(tmp_path):
    (tmp_path / "sources.list").write_text("# deb http://commented.example/ sid main\n")
    with pytest.raises(debian.DebianError, match="names no mirror"):
        debian.system_mirror("-o", f"Dir::Etc::SourceList={tmp_path}/sources.list",
                             "-o", f"Dir::Etc::SourceParts={tmp_path}/none")


# What apt-get --simulate install says, in part, for python3.15 alone and for
# python3.15 with its headers (an epoch, an architecture-independent package,
# and the empty brackets apt adds to some lines).
SIMULATED = {
    ("python3.15",): "Inst libc6 (2.43-7 Debian:unstable [armhf])\n"
                     "Inst zlib1g (1:1.3.2-4 Debian:unstable [armhf]) []\n"
                     "Inst tzdata (2026f-1 Debian:unstable, Debian:sid [all])\n"
                     "Conf libc6 (2.43-7 Debian:unstable [armhf])\n"
                     "Inst python3.15 (3.15.2-1 Debian:unstable [armhf])\n",
    ("python3.15", "libpython3.15-dev"): "Inst libc6 (2.43-7 Debian:unstable [armhf])\n"
                                         "Inst libc6-dev (2.43-7 Debian:unstable [armhf])\n"
                                         "Inst libpython3.15-dev (3.15.2-1 Debian:unstable "
                                         "[armhf])\n"
                                         "Inst python3.15 (3.15.2-1 Debian:unstable [armhf])\n",
}


def test_fetch_takes_what_apt_chooses_and_the_alone_packages_without_their_needs(monkeypatch):
    apt = debian.Apt("armhf", Path("/state"))
    asked = []

    def run(tool, *args):
        asked.append(args)
        if "--simulate" in args:
            return SIMULATED[tuple(a for a in args if not a.startswith("-") and a != "install")]
        return ""

    monkeypatch.setattr(apt, "update", lambda: None)
    monkeypatch.setattr(apt, "run", run)
    debs = apt.fetch(["python3.15"], alone=["libpython3.15-dev"])
    # libc6-dev, which only the headers need, is left out; the epoch's colon
    # is written as apt names the file.
    assert [deb.name for deb in debs] == [
        "libc6_2.43-7_armhf.deb", "libpython3.15-dev_3.15.2-1_armhf.deb",
        "python3.15_3.15.2-1_armhf.deb", "tzdata_2026f-1_all.deb", "zlib1g_1%3a1.3.2-4_armhf.deb"]
    assert {deb.parent for deb in debs} == {Path("/state/armhf/archives")}
    assert asked[-1][:2] == ("install", "--download-only")


def deb(base: Path, name: str, files: dict[str, str]) -> Path:
    """A .deb built by dpkg-deb that holds the files."""
    tree = base / name
    for path, text in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    (tree / "DEBIAN").mkdir()
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: 1\nArchitecture: armhf\nMaintainer: x <x@x>\n"
        "Description: x\n")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(base / f"{name}.deb")],
                   check=True, capture_output=True)
    return base / f"{name}.deb"


@pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="dpkg-deb is not installed")
def test_root_is_unpacked_repaired_and_kept(tmp_path, monkeypatch):
    triplet = ARMV7L.triplet
    debs = [
        deb(tmp_path, "libc6", {f"usr/lib/{triplet}/libc.so.6": "",
                                "usr/lib/ld-linux-armhf.so.3": "loader"}),
        *(deb(tmp_path, f"python{v}", {f"usr/bin/python{v}": ""}) for v in ("3.14", "3.15")),
        *(deb(tmp_path, f"libpython{v}-dev", {
            f"usr/include/python{v}/pyconfig.h": "#include <arm-linux-gnueabihf/...>\n",
            f"usr/include/{triplet}/python{v}/pyconfig.h": f"#define SIZEOF_VOID_P 4 /* {v} */\n"})
          for v in ("3.14", "3.15")),
    ]
    fetched = []

    class Apt:
        def __init__(self, arch):
            assert arch == "armhf"

        def release(self):
            return " ".join(deb.name for deb in debs)  # another release, other packages

        def has(self, package):
            return package in ("python3.14", "python3.15")

        def fetch(self, packages, alone=()):
            fetched.append((packages, alone))
            return debs

    monkeypatch.setattr(debian, "Apt", Apt)
    dest = tmp_path / "root"
    # Every version Debian ships, in one choice by apt and one root; 3.12 it has not.
    assert debian.root(ARMV7L, ["3.12", "3.14", "3.15"], dest) == ["3.14", "3.15"]
    assert fetched == [(["python3.14", "python3.14-venv", "python3.15", "python3.15-venv",
                         "libgcc-s1"], ["libpython3.14-dev", "libpython3.15-dev"])]
    # The loader is found where the programs name it, through the merged /usr.
    assert (dest / "lib").readlink() == Path("usr/lib")
    assert (dest / ARMV7L.loader.lstrip("/")).read_text() == "loader"
    assert not (dest / "lib64").exists()
    for v in ("3.14", "3.15"):
        include = dest / "usr" / "include" / f"python{v}" / "pyconfig.h"
        assert include.read_text() == f"#define SIZEOF_VOID_P 4 /* {v} */\n"
    # The same release and versions again: the root is kept, apt not asked.
    (dest / "kept").write_text("")
    assert debian.root(ARMV7L, ["3.12", "3.14", "3.15"], dest) == ["3.14", "3.15"]
    assert (dest / "kept").exists() and len(fetched) == 1
    # Other versions: apt chooses again, the same packages, and the root is kept.
    debian.root(ARMV7L, ["3.14", "3.15"], dest)
    assert (dest / "kept").exists() and len(fetched) == 2
    # Another release, other packages: it is made anew.
    debs.pop(0)
    debian.root(ARMV7L, ["3.14", "3.15"], dest)
    assert not (dest / "kept").exists() and not (dest / "usr/lib/ld-linux-armhf.so.3").exists()


def fake_prefix(prefix: Path, *, debug: bool) -> None:
    """An unpacked amd64 /usr tree of CPython 3.15, as Debian lays it out."""
    triplet = NATIVE.triplet
    (prefix / "bin").mkdir(parents=True)
    for name in ["python3.15", "python3.15-config"] + (["python3.15d"] if debug else []):
        shutil.copy(shutil.which("true") or "/bin/true", prefix / "bin" / name)
    include = prefix / "include"
    (include / "python3.15").mkdir(parents=True)
    (include / "python3.15" / "Python.h").write_text("release Python.h\n")
    (include / "python3.15" / "pyconfig.h").write_text("dispatching pyconfig.h\n")
    (include / triplet / "python3.15").mkdir(parents=True)
    (include / triplet / "python3.15" / "pyconfig.h").write_text("release pyconfig.h\n")
    if debug:
        (include / "python3.15d").mkdir()
        (include / "python3.15d" / "Python.h").symlink_to("../python3.15/Python.h")
        (include / "python3.15d" / "pyconfig.h").symlink_to("../python3.15/pyconfig.h")
        (include / triplet / "python3.15d").mkdir()
        (include / triplet / "python3.15d" / "pyconfig.h").write_text("debug pyconfig.h\n")
    (prefix / "lib" / "python3.15").mkdir(parents=True)


@pytest.mark.skipif(shutil.which("patchelf") is None, reason="patchelf is not installed")
@pytest.mark.parametrize("debug", [False, True], ids=["release", "debug"])
def test_finish_prefix(tmp_path, debug):
    prefix, final = tmp_path / "staged", Path("/opt/cpython/3.15")
    fake_prefix(prefix, debug=debug)
    debian.finish_prefix(prefix, final, "3.15", debug=debug)

    exe = prefix / "bin" / ("python3.15d" if debug else "python3.15")
    libdir = "/opt/cpython/3.15/lib/x86_64-linux-gnu"
    elf = subprocess.run(["patchelf", "--print-interpreter", "--print-rpath", str(exe)],
                         check=True, capture_output=True, text=True).stdout.split()
    assert elf == [f"{libdir}/ld-linux-x86-64.so.2", libdir]
    include = prefix / "include"
    assert (include / "python3.15" / "pyconfig.h").read_text() == "release pyconfig.h\n"
    names = sorted(p.name for p in (prefix / "bin").iterdir())
    if debug:
        # Only the debug interpreter, whose headers are files of their own: a
        # compiler that resolves links would otherwise read the release pyconfig.h.
        assert names == ["python3.15d"]
        assert not any(p.is_symlink() for p in (include / "python3.15d").iterdir())
        assert (include / "python3.15d" / "pyconfig.h").read_text() == "debug pyconfig.h\n"
        assert (include / "python3.15d" / "Python.h").read_text() == "release Python.h\n"
    else:
        assert names == ["python3", "python3.15", "python3.15-config"]
        assert (prefix / "bin" / "python3").readlink() == Path("python3.15")


class NoNetwork(debian.Apt):
    """An Apt that fails the test if anything is asked of it, or that answers
    that Debian has no such package."""

    def __init__(self, has: bool = True) -> None:
        super().__init__("amd64", Path("/nonexistent"))
        self.answer = has

    def update(self) -> None:
        raise AssertionError("apt was asked")

    def release(self) -> str:
        if self.answer:
            raise AssertionError("apt was asked")
        return "a release without the package"

    def has(self, package: str) -> bool:
        if self.answer:
            raise AssertionError("apt was asked")
        return False


def test_install_cpython_returns_one_that_is_there(tmp_path):
    python = tmp_path / "bin" / "python3.15d"
    python.parent.mkdir(parents=True)
    shutil.copy(shutil.which("true") or "/bin/true", python)
    assert debian.install_cpython("3.15", tmp_path, debug=True, apt=NoNetwork()) == python


def test_no_such_cpython(tmp_path, monkeypatch):
    monkeypatch.setattr(debian, "Apt", lambda arch: NoNetwork(has=False))
    assert debian.root(ARMV7L, ["3.12"], tmp_path / "dest") == []
    with pytest.raises(debian.NoCPythonError, match=r"no amd64 CPython 3\.12"):
        debian.install_cpython("3.12", tmp_path / "dest", apt=NoNetwork(has=False))
    assert not (tmp_path / "dest").exists()


def test_refused_version():
    with pytest.raises(debian.DebianError, match=r"'3\.x' is not a CPython version"):
        debian.install_cpython("3.x", apt=NoNetwork())
