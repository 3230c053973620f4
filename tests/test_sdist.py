"""The sdist is the source tree as it is kept, less CI's own folder: it ships
the commands and their tests, so it ships every file they read (the C++
style among them), and its own `make test` can pass."""

import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(not (ROOT / ".git").exists() or shutil.which("git") is None,
                    reason="needs the git checkout the sdist is made from")
def test_the_sdist_holds_the_tree_but_ci(tmp_path):
    pytest.importorskip("scikit_build_core")
    # What git keeps or would keep (its own ignore rules are the sdist's too).
    tree = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                          cwd=ROOT, capture_output=True, text=True, check=True).stdout.splitlines()
    kept = {name for name in tree if (ROOT / name).is_file()}
    # The sdist is made from a copy of those files: made in the checkout, it
    # would read through every build tree and environment there as well
    # (minutes, once other machines' roots are unpacked in build/).
    source = tmp_path / "source"
    for name in kept:
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, source / name)
    build = subprocess.run(
        [sys.executable, "-c",
         f"from scikit_build_core.build import build_sdist; print(build_sdist({str(tmp_path)!r}))"],
        cwd=source, capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    with tarfile.open(tmp_path / build.stdout.strip().splitlines()[-1]) as sdist:
        shipped = {member.name.split("/", 1)[1] for member in sdist.getmembers()
                   if member.isfile()}
    assert shipped - kept == {"PKG-INFO"}
    assert kept - shipped == {name for name in kept if name.startswith(".ci/")}
