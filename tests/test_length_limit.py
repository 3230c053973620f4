"""len() of a native object at the edge of this machine's Py_ssize_t: the
largest count it holds (2**31 - 1 on a 32-bit machine, 2**63 - 1 on a 64-bit
one) is a length, and one more is an OverflowError without arguments."""

import math
import sys

import pytest


def test_len_at_the_largest_size(probes):
    largest = float(sys.maxsize)
    if int(largest) > sys.maxsize:  # 2**63 - 1 is no float: the largest one below it
        largest = math.nextafter(largest, 0.0)
    assert len(probes.Probe.of(int(largest))) == int(largest)
    with pytest.raises(OverflowError) as info:
        len(probes.Probe.of(int(float(sys.maxsize + 1))))
    assert info.value.args == ()
