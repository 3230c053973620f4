"""The sdist of make wheels: made from a copy of the files git keeps, then
installed into a new environment as a user without our tools would install
it, built from source by pip with its own build isolation, and installed
again as every refusal of the native build tells a user to: without its
native core, the pure-Python twins answering."""

from __future__ import annotations

import shutil
from pathlib import Path

from devkit import ROOT, builds
from devkit.commands import Session, outside_copy, pytest
from devkit.envs import Venv
from devkit.platforms import WHOLE_SUITE
from devkit.steps import output, run


def build(session: Session, env: Venv, dist: Path) -> None:
    """The sdist, built into dist/ with `build` from env, from kept_tree."""
    with session.steps.step("building the sdist"):
        builds.run_build(builds.LOGS / "sdist.log", [
            env.python, "-m", "build", "--sdist", "--no-isolation", "--outdir", dist,
            kept_tree(builds.BUILD / "sdist-tree")])


def kept_tree(dest: Path) -> Path:
    """A copy of the files git keeps or would keep (new ones not yet added
    included), which the sdist is made from: made in the checkout itself,
    it would read through every build tree and environment there too, over
    half a million files once the other machines' roots are unpacked.  Out
    of a git checkout (an unpacked sdist), the tree itself."""
    if not (ROOT / ".git").exists():
        return ROOT
    listed = output(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    shutil.rmtree(dest, ignore_errors=True)
    for name in filter(None, listed.split("\0")):
        if (ROOT / name).is_file():  # not one deleted from the tree but not from git
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, dest / name)
    return dest


CHECK_IMPORT = """
import importlib.metadata, corvantis, corvantis._lumeno_core as core
assert corvantis.native and core.py_get_constant("b3")["value"] == 24.0
assert corvantis.__version__ == core.__version__ == importlib.metadata.version("corvantis")
print("    imported corvantis", corvantis.__version__, "from", corvantis.__file__)
"""


def test(session: Session, dist: Path) -> None:
    """The sdist builds from source with pip's own build isolation, as for a
    user without our tools, and imports; then its twins-only install."""
    python = session.newest
    venv = session.uv.new_venv(ROOT / ".venv" / f"sdist-{python.minor}", python.path)
    sdist = next(dist.glob("corvantis-*.tar.gz"))
    with session.steps.step(f"installing the sdist into a new environment, Python "
                            f"{python.minor} (a build from source)", failure="sdist install"):
        builds.run_build(builds.LOGS / f"sdist-install-{python.minor}.log",
                         [venv.python, "-m", "pip", "install", "-v", sdist])
        run([venv.python, "-c", CHECK_IMPORT], cwd=Path("/"))
    test_twins_only(session, sdist)


# The build setting that every refusal of the native build names: the package
# without its native core, the pure-Python twins answering.
TWINS_ONLY = "-Cwheel.cmake=false"

CHECK_TWINS_ONLY = """
import importlib.metadata, importlib.util, corvantis
assert not corvantis.native and importlib.util.find_spec("corvantis._lumeno_core") is None
assert not [f for f in importlib.metadata.files("corvantis") if f.suffix == ".so"]
assert corvantis.Get("b3")["value"] == 24.0
assert corvantis.__version__ == importlib.metadata.version("corvantis")
print("    imported corvantis", corvantis.__version__, "without its core, from", corvantis.__file__)
"""


def test_twins_only(session: Session, sdist: Path) -> None:
    """The sdist installed as every refusal of the native build tells a user
    to (TWINS_ONLY), with pip's build isolation and CXX naming no compiler
    that exists, into a new environment of the oldest and of the newest
    interpreter: the Python package alone, whose public suite then runs
    there, the tests that need the core skipping (LUMENO_CORE=absent).
    pip's cache keeps a wheel built from an sdist by the sdist's path alone,
    whatever the settings, so this one is built past it: the next install of
    the same sdist with its core must not find it there."""
    for python in dict.fromkeys((session.pythons[0], session.newest)):
        name = f"twins-only-{python.minor}"
        with session.steps.step(f"installing the sdist without its native core ({TWINS_ONLY}, "
                                f"no C++ compiler) into a new environment, Python "
                                f"{python.minor}", failure=f"{name} install") as installed:
            venv = session.uv.new_venv(ROOT / ".venv" / name, python.path)
            builds.run_build(builds.LOGS / f"{name}-install.log",
                             [venv.python, "-m", "pip", "install", "-v", "--no-cache-dir",
                              TWINS_ONLY, sdist],
                             env={"CXX": str(builds.BUILD / "no-such-compiler" / "c++")})
            run([venv.python, "-c", CHECK_TWINS_ONLY], cwd=Path("/"))
            session.uv.install(venv.python, "-r", ROOT / "requirements/pytest.txt")
        if not installed.passed:
            continue
        with session.steps.step(f"the public suite on the sdist's twins-only install, Python "
                                f"{python.minor}", failure=f"{name} pytest"):
            pytest(venv.python, *WHOLE_SUITE,
                   cwd=outside_copy(builds.BUILD / name),
                   env={"LUMENO_TEST_MODULE": "absent", "LUMENO_CORE": "absent"})
