"""make wheels: for every machine of the platform table and every CPython
found, a wheel built with zig's clang and repaired into dist/ with its
manylinux tag, and the sdist; then each wheel installed alone into an
interpreter of its own version and machine (emulated where the machine is
foreign) and tested there, and the sdist built from source by pip.

MACHINES="x86_64 aarch64 ..." builds for those machines alone."""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from devkit import builds, zig
from devkit.commands import Session, pytest
from devkit.envs import ROOT, Venv
from devkit.platforms import BY_MACHINE, PLATFORMS, Platform
from devkit.pythons import Python
from devkit.steps import CommandError, banner, note

DIST = ROOT / "dist"
MACHINES_ROOT = builds.BUILD / "machines"  # other machines' interpreters and emulators


@dataclass(frozen=True)
class Target:
    """One wheel to build: a machine, and the interpreter of this machine that
    runs the build (the same version as the wheel's)."""

    platform: Platform
    python: Python
    root: Path | None = None  # Debian's interpreter of that machine, unpacked

    @property
    def name(self) -> str:
        return f"{self.platform.machine}-{self.python.minor}"

    @property
    def minor_digits(self) -> str:
        return self.python.minor.replace(".", "")


def cross_settings(target: Target) -> tuple[list[str], dict[str, str]]:
    """The CMake settings and environment that build for another machine on
    this one: its headers, its file name suffix and its platform tag."""
    platform, minor = target.platform, target.python.minor
    if target.root is None:
        return [], {}
    return (["CMAKE_SYSTEM_NAME=Linux", f"CMAKE_SYSTEM_PROCESSOR={platform.machine}",
             f"Python_INCLUDE_DIR={target.root}/usr/include/python{minor}"],
            {"_PYTHON_HOST_PLATFORM": f"linux-{platform.machine}",
             "SETUPTOOLS_EXT_SUFFIX": f".cpython-{target.minor_digits}-{platform.multiarch}.so"})


def build(session: Session, target: Target, zig_executable: Path) -> Path:
    """The wheel of `target`, built in build/wheel-MACHINE-MINOR and repaired
    into dist/; auditwheel refuses the tag if any symbol needed is newer."""
    env = session.environment("wheel", target.python, "requirements/wheels.txt")
    platform = target.platform
    settings, extra_env = cross_settings(target)
    unrepaired = builds.BUILD / f"wheel-{target.name}" / "unrepaired"
    with session.steps.step(f"building the {platform.machine} wheel for {target.python.minor} "
                            f"(zig's clang with static libc++, LTO, {platform.tag})"):
        wheel = builds.build_wheel(
            env, f"wheel-{target.name}",
            ["LUMENO_TESTING=OFF", *zig.wheel_settings(platform, zig_executable, target.root),
             *settings], unrepaired, extra_env=extra_env)
    # auditwheel's --plat takes only this machine's tags; for another
    # machine, "auto" takes the oldest tag the symbols allow, which
    # check_dist then holds to the platform's own.
    plat = platform.tag if target.root is None else "auto"
    with session.steps.step(f"auditwheel repair for {target.name}"):
        log = builds.LOGS / f"auditwheel-{target.name}.log"
        done = subprocess.run(
            [str(env.bin("auditwheel")), "repair", "--plat", plat, "--wheel-dir",
             str(DIST), str(wheel)], capture_output=True, text=True,
            env={**os.environ, "PATH": f"{env.path / 'bin'}:{os.environ['PATH']}"})
        log.write_text(done.stdout + done.stderr)
        if done.returncode != 0:
            raise CommandError(f"auditwheel refused {wheel.name}:\n{done.stdout}{done.stderr}")
    repaired = sorted(DIST.glob(f"corvantis-*-cp{target.minor_digits}-*_{platform.machine}.whl"))
    if len(repaired) != 1:
        raise CommandError(f"{len(repaired)} wheels for {target.name} in dist/ after the repair")
    note(str(repaired[0].relative_to(ROOT)))
    return repaired[0]


def outside_copy(dest: Path) -> Path:
    """The tests, the pytest settings and the README in a folder outside the
    source tree, so that what they import is what was installed."""
    shutil.rmtree(dest, ignore_errors=True)
    dest.mkdir(parents=True)
    shutil.copytree(ROOT / "tests", dest / "tests",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, dest)
    return dest


def install_wheel(session: Session, target: Target, wheel: Path) -> Path:
    """A new environment of the wheel's own interpreter with the wheel alone
    installed (no index, no compiler) and the test requirements; returns its
    interpreter."""
    venv = Venv(ROOT / ".venv" / f"installed-{target.name}")
    if target.root is None:
        session.uv.new_venv(venv.path, target.python.path)
        subprocess.run([str(venv.python), "-m", "pip", "install", "--quiet", "--no-index",
                        "--only-binary", ":all:", str(wheel)], check=True)
    else:
        machine_venv(target, venv.path)
        session.uv.install(venv.python, "--no-index", wheel)
    session.uv.install(venv.python, "-r", ROOT / "requirements/pytest.txt")
    return venv.python


def test_installed(session: Session, target: Target, wheel: Path, tests: tuple[str, ...]) -> None:
    how = f"under {target.platform.runs}" if target.platform.emulated else "natively"
    with session.steps.step(f"installing {wheel.name} alone into a new environment of "
                            f"CPython {target.python.minor} for {target.platform.machine}"):
        python = install_wheel(session, target, wheel)
        where = outside_copy(builds.BUILD / f"installed-{target.name}")
    suite = "the public suite" if tests == ("tests",) else "the smoke test and the README"
    with session.steps.step(f"{suite} on the installed {target.name} wheel, {how}",
                            failure=f"{target.name} installed wheel"):
        pytest(python, "-p", "no:cacheprovider", *tests, cwd=where,
               env={"LUMENO_TEST_MODULE": "absent"})


def test_sdist(session: Session) -> None:
    """The sdist builds from source with pip's own build isolation, as for a
    user without our tools, and imports."""
    python = session.newest
    venv = session.uv.new_venv(ROOT / ".venv" / f"sdist-{python.minor}", python.path)
    sdist = next(DIST.glob("corvantis-*.tar.gz"))
    with session.steps.step(f"installing the sdist into a new environment, Python "
                            f"{python.minor} (a build from source)", failure="sdist install"):
        builds.run_build(builds.LOGS / f"sdist-install-{python.minor}.log",
                         [venv.python, "-m", "pip", "install", "-v", sdist])
        subprocess.run([str(venv.python), "-c", CHECK_IMPORT], cwd="/", check=True)


CHECK_IMPORT = """
import importlib.metadata, corvantis, corvantis._lumeno_core as core
assert corvantis.native and core.py_get_constant("b3")["value"] == 24.0
assert corvantis.__version__ == core.__version__ == importlib.metadata.version("corvantis")
print("    imported corvantis", corvantis.__version__, "from", corvantis.__file__)
"""


def chosen_platforms(env: Mapping[str, str]) -> list[Platform]:
    names = env.get("MACHINES", "").split() or [p.machine for p in PLATFORMS]
    if unknown := [n for n in names if n not in BY_MACHINE]:
        raise CommandError(f"MACHINES names {', '.join(unknown)}; the machines are "
                     f"{', '.join(BY_MACHINE)}")
    return [BY_MACHINE[n] for n in names]


def targets(session: Session, platforms: list[Platform]) -> list[Target]:
    """Every wheel to build: each machine's, for every interpreter found from
    the machine's first version on, where Debian has that machine's
    interpreter of that version to test it with."""
    found = []
    for platform in platforms:
        for python in session.pythons:
            if python.minor_key < platform.first_minor:
                continue
            if platform.runs == "host":
                found.append(Target(platform, python))
                continue
            with session.steps.step(f"Debian unstable's CPython {python.minor} for "
                                    f"{platform.machine}, into build/machines"):
                root = machine_root(platform, python.minor)
            if root is None:
                note(f"no {platform.machine} wheel for {python.minor}: Debian ships no "
                     f"{platform.debian} CPython {python.minor} to test it with")
            else:
                found.append(Target(platform, python, root))
    return found


def wheels(session: Session) -> None:
    platforms = chosen_platforms(session.env)
    shutil.rmtree(DIST, ignore_errors=True)
    DIST.mkdir()
    zig_executable = zig.executable(session.tools("zig"))
    chosen = targets(session, platforms)
    built = [(target, build(session, target, zig_executable)) for target in chosen]

    env = session.environment("wheel", session.newest, "requirements/wheels.txt")
    with session.steps.step("building the sdist"):
        builds.run_build(builds.LOGS / "sdist.log",
                         [env.python, "-m", "build", "--sdist", "--no-isolation", "--outdir",
                          DIST, "."])
    with session.steps.step("checking what is in dist/"):
        expected = [f"{t.platform.machine}:{t.python.minor}" for t in chosen]
        subprocess.run([str(env.python), "-m", "devkit.check_dist", str(DIST), *expected],
                       check=True, env={**os.environ, "PYTHONPATH": str(ROOT / "tools")})
        subprocess.run([str(env.bin("twine")), "check", "--strict",
                        *map(str, sorted(DIST.iterdir()))], check=True)

    for target, wheel in built:
        newest = max(t.python.minor_key for t in chosen if t.platform == target.platform)
        test_installed(session, target, wheel,
                       target.platform.tests_for(target.python.minor_key, newest))
    test_sdist(session)
    missing = [p.machine for p in PLATFORMS if p not in platforms]
    session.steps.finish(f"dist/: {' '.join(sorted(p.name for p in DIST.iterdir()))}")
    if missing:
        banner(f"MACHINES left out {', '.join(missing)}: no wheels for them were built")


# ---------------------------------------------------------------------------
# Other machines' interpreters (Debian unstable's, unpacked under build/machines)

def machine_root(platform: Platform, minor: str) -> Path | None:
    dest = MACHINES_ROOT / platform.debian / minor
    status = subprocess.run(["bash", str(ROOT / "tools/cpython-sid-arm64.sh"), minor,
                             str(dest)], stdout=subprocess.DEVNULL).returncode
    if status == 3:
        return None
    if status != 0:
        raise CommandError(f"could not fetch Debian's {platform.debian} CPython {minor}")
    return dest


def emulator(platform: Platform) -> Path:
    dest = MACHINES_ROOT / "bin"
    if not (dest / platform.runs).exists():
        subprocess.run(["bash", str(ROOT / "tools/cpython-sid-arm64.sh"), "qemu", str(dest)],
                       check=True, stdout=subprocess.DEVNULL)
    return dest / platform.runs


def machine_venv(target: Target, dest: Path) -> None:
    assert target.root is not None
    qemu, root, minor = emulator(target.platform), target.root, target.python.minor
    shutil.rmtree(dest, ignore_errors=True)
    subprocess.run([str(qemu), "-L", str(root), f"{root}/usr/bin/python{minor}", "-m", "venv",
                    "--without-pip", str(dest)], check=True)
    for name in ("python", "python3", f"python{minor}"):
        script = dest / "bin" / name
        script.unlink(missing_ok=True)
        script.write_text(f'#!/bin/sh\nexec "{qemu}" -L "{root}" -0 "$0" '
                          f'"{root}/usr/bin/python{minor}" "$@"\n')
        script.chmod(0o755)
