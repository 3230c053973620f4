"""The platform table: every row yields a wheel tag that pip accepts for its
machine, a compiler target no newer than that tag, and a test plan that runs
the whole public suite on at least one version."""

import re

import pytest

from devkit import platforms
from devkit.platforms import PLATFORMS, SMOKE, WHOLE_SUITE

# The machine names of zig's targets, as uname -m names them.
ZIG_MACHINE = {"x86": "i686", "arm": "armv7l", "powerpc64le": "ppc64le"}


@pytest.mark.parametrize("platform", PLATFORMS, ids=lambda p: p.machine)
def test_every_row_yields_a_tag_and_a_test_plan(platform):
    assert re.fullmatch(rf"manylinux_2_\d+_{platform.machine}", platform.tag)
    # zig links against the glibc its target names, which the tag must allow.
    target = re.fullmatch(r"(?P<machine>[a-z0-9_]+)-linux(\.[\d.]+)?-gnu[a-z]*\.(?P<glibc>[\d.]+)",
                          platform.zig_target)
    assert target is not None, platform.zig_target
    assert ZIG_MACHINE.get(target["machine"], target["machine"]) == platform.machine
    glibc = tuple(int(n) for n in target["glibc"].split("."))
    assert glibc <= tuple(int(n) for n in platform.manylinux.split("_"))
    assert platform.triplet.endswith(("-linux-gnu", "-linux-gnueabihf"))

    versions = [(3, minor) for minor in range(platform.first_minor[1], 16)]
    plans = [platform.tests_for(version, versions[-1], abi3=abi3)
             for version in versions for abi3 in (False, True)]
    # On the newest version the abi3 wheel gets the whole public suite on
    # every machine; the machine's own wheel of it, where it gets the smoke
    # test alone, has a test build beside it (make wheels' test_internals).
    assert platform.tests_for(versions[-1], versions[-1], abi3=True) == WHOLE_SUITE
    if platform.tests_for(versions[-1], versions[-1]) != WHOLE_SUITE:
        assert platform.interpreters != platforms.HOST
    assert set(plans) <= {WHOLE_SUITE, SMOKE}
    assert platform.interpreters in (platforms.HOST, platforms.LOADER, platforms.EMULATED)
    assert (platform.emulator is not None) == (platform.interpreters == platforms.EMULATED)


def test_the_machine_the_commands_run_on_is_the_first_row_and_builds_every_version():
    assert PLATFORMS[0] is platforms.NATIVE and platforms.NATIVE.interpreters == platforms.HOST
    assert platforms.NATIVE.first_minor == (3, 12)
    assert len(platforms.BY_MACHINE) == len(PLATFORMS)  # one row a machine
