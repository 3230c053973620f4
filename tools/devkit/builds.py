"""Building the package with pip and scikit-build-core: into an environment, or
as a wheel, in a build tree under build/ that later builds reuse (so only what
changed is compiled again), with the build's own progress on the terminal and
pip's whole output in build/logs/.

What is built is chosen by CMake settings, written NAME=VALUE (a CMake
variable) or -C... (a setting of scikit-build-core's, as it stands)."""

from __future__ import annotations

import re
import shutil
from collections.abc import Mapping, Sequence
from pathlib import Path

from devkit import ROOT
from devkit.envs import Venv
from devkit.steps import CommandError, call, note, show_end_of

BUILD = ROOT / "build"
LOGS = BUILD / "logs"

# What of pip's verbose output shows a build moving: scikit-build-core's
# stages and ninja's [n/m] lines, with the object folders left out.
_STAGE = re.compile(r"^\s*\*\*\* (Configuring CMake|Building project|Installing project.*)")
_NINJA = re.compile(r"^\s*(\[\d+/\d+\] .*)")
_OBJECT_DIR = re.compile(r"CMakeFiles/[^ ]*\.dir/(lumeno_core/src/)?")


def pip_settings(settings: Sequence[str]) -> list[str]:
    """NAME=VALUE as -Ccmake.define.NAME=VALUE; -C... as it stands."""
    return [s if s.startswith("-C") else f"-Ccmake.define.{s}" for s in settings]


def progress(line: str) -> str | None:
    """The line to show for a line of pip's output, or None."""
    if stage := _STAGE.match(line):
        return stage[1]
    if ninja := _NINJA.match(line):
        return _OBJECT_DIR.sub("", ninja[1])
    if "ninja: no work to do" in line:
        return "nothing to rebuild"
    return None


def run_build(log: Path, command: Sequence[str | Path], *,
              env: Mapping[str, str] | None = None, show_progress: bool = True) -> None:
    """Runs a pip build command, with `env` added to the environment, its
    whole output in `log` and its progress on the terminal (unless it runs
    beside others); on failure, CommandError after the log's last lines."""
    def shown(line: str) -> None:
        if (text := progress(line)) is not None:
            note(text)

    status = call(command, env=env, cwd=ROOT, log=log, echo=shown if show_progress else None)
    if status != 0:
        show_end_of(log, 60, shown_as=log.relative_to(ROOT))
        raise CommandError(f"the build failed (exit {status}); its whole output is in "
                           f"{log.relative_to(ROOT)}")


def compiler_cache() -> tuple[list[str], dict[str, str]]:
    """ccache in front of the compiler, where it is installed (CI installs
    it): the domain's objects, the same for every interpreter, are compiled
    once for a compiler and its flags instead of once a build tree.  The
    cache is build/ccache.  The build tree's folder is left out of the key:
    debug information then names the tree that compiled an object first,
    which only a debugger reads, as the sources are named by absolute paths.
    A compiler is known by what it says of its version, since zig's are
    scripts that stay the same when zig changes."""
    ccache = shutil.which("ccache")
    if ccache is None:
        return [], {}
    return [f"CMAKE_CXX_COMPILER_LAUNCHER={ccache}"], {
        "CCACHE_DIR": str(BUILD / "ccache"), "CCACHE_NOHASHDIR": "true",
        "CCACHE_COMPILERCHECK": "%compiler% --version"}


def pip_build(env: Venv, verb: Sequence[str | Path], tree: str, settings: Sequence[str], *,
              cached: bool = True, extra_env: Mapping[str, str] | None = None,
              show_progress: bool = True) -> None:
    """pip VERB (install or wheel, with its own options) on the package with
    the environment's interpreter, building in build/TREE with `extra_env`
    added to the environment; with `cached`, through the compiler cache."""
    launcher, cache_env = compiler_cache() if cached else ([], {})
    run_build(LOGS / f"{tree}.log",
              [env.python, "-m", "pip", *verb, "-v", "--no-deps", "--no-build-isolation",
               f"-Cbuild-dir=build/{tree}", *pip_settings([*settings, *launcher]), "."],
              env={**cache_env, **(extra_env or {})}, show_progress=show_progress)


def install_into(env: Venv, tree: str, settings: Sequence[str], *, cached: bool = True,
                 extra_env: Mapping[str, str] | None = None, show_progress: bool = True) -> None:
    """Builds the package in build/TREE and installs it into `env` (the rest
    as for pip_build)."""
    pip_build(env, ["install", "--force-reinstall"], tree, settings, cached=cached,
              extra_env=extra_env, show_progress=show_progress)


def build_wheel(env: Venv, tree: str, settings: Sequence[str], wheel_dir: Path, *,
                cached: bool = True, extra_env: Mapping[str, str] | None = None,
                show_progress: bool = True) -> Path:
    """Builds the package's wheel in build/TREE into `wheel_dir` (emptied
    first), and returns it (the rest as for pip_build)."""
    wheel_dir.mkdir(parents=True, exist_ok=True)
    for old in wheel_dir.glob("*.whl"):
        old.unlink()
    pip_build(env, ["wheel", "-w", wheel_dir], tree, settings, cached=cached,
              extra_env=extra_env, show_progress=show_progress)
    wheels = sorted(wheel_dir.glob("*.whl"))
    if len(wheels) != 1:
        raise CommandError(f"pip wheel left {len(wheels)} wheels in {wheel_dir}, not 1")
    return wheels[0]
