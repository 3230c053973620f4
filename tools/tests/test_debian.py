"""devkit.debian without the network: finding the mirror, reading apt's
answers, following dependencies, and making unpacked packages a root or a
prefix that runs."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from devkit import debian


@pytest.mark.parametrize(
    "sources, listing, mirror",
    [
        ({"debian.sources": "Types: deb\n# http://old.example/\nURIs: http://m.example/debian\n"
                            "Suites: bookworm\n"}, None, "http://m.example/debian"),
        ({}, ("# deb http://commented.example/ sid main\n"
              "deb [arch=amd64 signed-by=/k.gpg] http://m.example/d bookworm main\n"),
         "http://m.example/d"),
        ({"other.sources": "Types: deb\nSuites: x\n"}, "deb http://m.example/d bookworm main\n",
         "http://m.example/d"),
    ],
    ids=["deb822", "one-line with options", "deb822 without URIs, then one-line"],
)
def test_system_mirror(tmp_path, sources, listing, mirror):
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    for name, text in sources.items():
        (parts / name).write_text(text)
    if listing is not None:
        (tmp_path / "sources.list").write_text(listing)
    assert debian.system_mirror(parts, tmp_path / "sources.list") == mirror


def test_no_mirror_is_an_error(tmp_path):
    (tmp_path / "sources.list").write_text("# deb http://commented.example/ sid main\n")
    with pytest.raises(debian.DebianError, match="no Debian mirror"):
        debian.system_mirror(tmp_path / "absent", tmp_path / "sources.list")


def test_parse_pool():
    show = (
        "Package: python3.15\nVersion: 3.15.2-1\n"
        "Filename: pool/main/p/python3.15/python3.15_3.15.2-1_armhf.deb\n\n"
        "Package: libc6\nVersion: 2.42-1\nFilename: pool/main/g/glibc/libc6_2.42-1_armhf.deb\n"
    )
    assert debian.parse_pool(show) == {
        "python3.15": "python3.15_3.15.2-1_armhf.deb",
        "libc6": "libc6_2.42-1_armhf.deb",
    }


# apt-cache depends, as apt prints it, for the packages of a small closure.
DEPENDS = {
    "python3.15": "python3.15\n  Depends: libpython3.15-stdlib\n  Depends: libc6\n"
                  "  Depends: tzdata\n",
    "libpython3.15-stdlib": "libpython3.15-stdlib\n |Depends: media-types\n"
                            "  Depends: <mime-support>\n    media-types\n"
                            "  PreDepends: libssl3t64\n  Depends: libc6\n"
                            "  Recommends: libpython3.15-dev\n",
    "libc6": "libc6\n  Depends: libgcc-s1\n |Depends: libzstd1\n  Depends: zlib1g\n",
    "libssl3t64": "libssl3t64\n  Depends: libc6\n  Depends: libssl-dev\n",
    "libgcc-s1": "libgcc-s1\n  Depends: gcc-16-base\n  Depends: libc6\n",
    "libzstd1": "libzstd1\n  Depends: libc6\n",
}


def test_closure_follows_the_runtime_packages(monkeypatch):
    apt = debian.Apt("armhf", Path("/nonexistent"))
    asked: list[list[str]] = []

    def run(tool, *args, cwd=None):
        packages = [a for a in args if not a.startswith("-") and a != "depends"]
        asked.append(packages)
        return "".join(DEPENDS[p] for p in packages)

    monkeypatch.setattr(apt, "update", lambda: None)
    monkeypatch.setattr(apt, "_run", run)
    # Not followed: the data packages (tzdata, media-types), recommends, the
    # alternatives after the first (zlib1g), virtual packages, headers (-dev).
    assert apt.closure(["python3.15"]) == [
        "libc6", "libgcc-s1", "libpython3.15-stdlib", "libssl3t64", "libzstd1", "python3.15"]
    # Each package is asked about once.
    assert sorted(p for level in asked for p in level) == sorted(set().union(*asked))


def test_finish_root(tmp_path):
    arch = debian.ARCHES["armhf"]
    include = tmp_path / "usr" / "include"
    (include / "python3.15").mkdir(parents=True)
    (include / "python3.15" / "pyconfig.h").write_text("#include <arm-linux-gnueabihf/...>\n")
    (include / arch.triplet / "python3.15").mkdir(parents=True)
    (include / arch.triplet / "python3.15" / "pyconfig.h").write_text("#define SIZEOF_VOID_P 4\n")
    stdlib = tmp_path / "usr" / "lib" / "python3.15"
    stdlib.mkdir(parents=True)
    data = stdlib / "_sysconfigdata__linux_arm-linux-gnueabihf.py"
    data.write_text("build_time_vars = {'WHEEL_PKG_DIR': '/usr/share/python-wheels/', 'X': 1}\n")
    (tmp_path / "usr" / "bin").mkdir()
    (tmp_path / "lib").mkdir()  # one that is there already is left alone

    debian.finish_root(tmp_path, arch, "3.15")

    assert (tmp_path / "bin").readlink() == Path("usr/bin")
    assert not (tmp_path / "lib").is_symlink() and not (tmp_path / "lib64").exists()
    assert (include / "python3.15" / "pyconfig.h").read_text() == "#define SIZEOF_VOID_P 4\n"
    assert data.read_text() == (
        f"build_time_vars = {{'WHEEL_PKG_DIR': '{tmp_path}/usr/share/python-wheels/', 'X': 1}}\n")


def fake_prefix(prefix: Path, *, debug: bool) -> None:
    """An unpacked amd64 /usr tree of CPython 3.15, as Debian lays it out."""
    triplet = debian.ARCHES["amd64"].triplet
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
    (prefix / "etc" / "python3.15").mkdir(parents=True)
    (prefix / "etc" / "python3.15" / "sitecustomize.py").write_text("")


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
    assert (prefix / "lib" / "python3.15" / "sitecustomize.py").is_file()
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

    def has(self, package: str) -> bool:
        if self.answer:
            raise AssertionError("apt was asked")
        return False


def test_install_cpython_returns_one_that_is_there(tmp_path):
    python = tmp_path / "bin" / "python3.15d"
    python.parent.mkdir(parents=True)
    shutil.copy(shutil.which("true") or "/bin/true", python)
    assert debian.install_cpython("3.15", tmp_path, debug=True, apt=NoNetwork()) == python


@pytest.mark.parametrize("call", [
    lambda tmp: debian.unpack_cpython_root("armhf", "3.12", tmp, apt=NoNetwork(has=False)),
    lambda tmp: debian.install_cpython("3.12", tmp, apt=NoNetwork(has=False)),
], ids=["root", "install"])
def test_no_such_cpython(tmp_path, call):
    with pytest.raises(debian.NoCPythonError, match=r"no (armhf|amd64) CPython 3\.12"):
        call(tmp_path / "dest")
    assert not (tmp_path / "dest").exists()


@pytest.mark.parametrize("call, message", [
    (lambda: debian.Apt("sparc"), "unknown Debian architecture 'sparc'"),
    (lambda: debian.install_cpython("3.x", apt=NoNetwork()), "'3.x' is not a CPython version"),
])
def test_refused_arguments(call, message):
    with pytest.raises(debian.DebianError, match=message):
        call()


def test_command_line_names_what_failed(monkeypatch, tmp_path, capsys):
    def install(version, prefix, *, debug=False, apt=None):
        if debug:
            raise debian.DebianError("no python3.15-dbg (amd64) in Debian unstable")
        return Path(shutil.which("true") or "/bin/true")

    monkeypatch.setattr(debian, "install_cpython", install)
    assert debian.main(["cpython", "--dir", str(tmp_path), "3.15", "3.15-dbg", "3.15-rc"]) == 1
    err = capsys.readouterr().err
    assert "error: CPython 3.15-dbg: no python3.15-dbg (amd64)" in err
    assert "error: CPython 3.15-rc: '3.15-rc': the only kind after the version is -dbg" in err
    assert err.splitlines()[-1] == "failed: CPython 3.15-dbg, CPython 3.15-rc"
