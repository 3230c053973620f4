"""Limits tested at exactly the limit and one past it, with exact integers:
the largest length (this machine's Py_ssize_t, from sys.maxsize, so the same
table holds on a 32-bit machine), the length prefixes of a packed text
list, the bytes a text keeps inline and the room a datasheet's text starts
with."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

LARGEST = sys.maxsize  # PY_SSIZE_T_MAX: 2**31 - 1 or 2**63 - 1


@pytest.mark.parametrize("count", [0, 1, LARGEST - 1, LARGEST])
def test_a_count_up_to_the_largest_size_is_a_length(probes, count):
    assert len(probes.ExactLength.of(count)) == count


@pytest.mark.parametrize("count", [LARGEST + 1, LARGEST + 2, 2**64 - 1])
def test_a_count_past_the_largest_size_is_an_overflow_without_arguments(probes, count):
    sized = probes.ExactLength.of(count)
    with pytest.raises(OverflowError) as info:
        len(sized)
    assert info.value.args == ()


# A packed list writes each text's size before it in base-128 digits: one
# byte up to 127, two from 128 to 16383, three from 16384.
PREFIX_EDGES = [0, 1, 127, 128, 129, 255, 256, 16383, 16384, 16385]


def text_of(size, seed):
    """`size` bytes that differ from those of any other size and seed, so a
    misread size or start shows in the text read back."""
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    return "".join(alphabet[(seed + i * 7) % 26] for i in range(size))


def dependency_shapes(size):
    return [
        [text_of(size, 1)],                                  # alone
        [text_of(size, 2), "x"],                             # followed by a short one
        ["y", text_of(size, 3), text_of(size, 4), ""],       # twice, between others
        [text_of(size, 5), text_of(size + 1, 6)],            # with the next size up
    ]


# A misread size reads past the list's bytes, which may crash: the lists are
# read back in a child, whose death fails the tests instead of the run.
ROUND_TRIPS = textwrap.dedent("""\
    import json, sys
    from corvantis import _lumeno_testing as probes
    from test_exact_limits import PREFIX_EDGES, dependency_shapes
    out = {}
    for size in PREFIX_EDGES:
        rows = out[size] = []
        for dependencies in dependency_shapes(size):
            made = probes.formula("f", "e", "u", dependencies)
            # The list as a registry stores it and hands out its deep copy.
            entry = {**made, "name": "f_" + str(size)}
            rows.append([made["dependencies"], probes.registry_insert(entry)[3]["dependencies"],
                         probes.copy_is_deep(entry)["dependencies"]])
    json.dump(out, sys.stdout)
    """)


@pytest.fixture(scope="module")
def packed_round_trips(probes):
    child = subprocess.run([sys.executable, "-c", ROUND_TRIPS], capture_output=True, text=True,
                           cwd=os.path.dirname(__file__), timeout=120)
    if child.returncode != 0:
        pytest.fail(f"reading the lists back ended with {child.returncode}: {child.stderr[-2000:]}")
    return {int(size): rows for size, rows in json.loads(child.stdout).items()}


@pytest.mark.parametrize("size", PREFIX_EDGES)
def test_packed_dependencies_at_each_prefix_edge(packed_round_trips, size):
    for dependencies, read_back in zip(dependency_shapes(size), packed_round_trips[size],
                                       strict=True):
        assert read_back == [dependencies] * 3, [len(d) for d in dependencies]


# A text of up to 31 bytes is kept inline; one byte more goes to the heap.
@pytest.mark.parametrize("size", [30, 31, 32, 33])
def test_texts_at_the_inline_edge(probes, size):
    name, units, expression = text_of(size, 7), text_of(size, 8), text_of(size, 9)
    made = probes.formula(name, expression, units, [text_of(size, 10)])
    assert (made["name"], made["units"], made["expression"]) == (name, units, expression)
    assert probes.copy_is_deep(made) == made
    stored = probes.registry_insert(made)
    assert stored[3] == made and name in stored[2]


def datasheet_text(name):
    return json.dumps({"name": name, "status": "Seed", "uncertainty": None, "units": "u",
                       "value": 1.0}, separators=(",", ":"), ensure_ascii=False)


# The text of a datasheet starts with room for 128 bytes, then doubles.
@pytest.mark.parametrize("length", [127, 128, 129, 255, 256, 257, 513])
def test_datasheet_text_at_the_edges_of_its_room(probes, length):
    name = text_of(length - len(datasheet_text("")), 11)
    expected = datasheet_text(name)
    assert len(expected.encode()) == length
    entry = {"name": name, "value": 1.0, "units": "u", "uncertainty": None, "status": "Seed",
             "dependencies": [], "expression": None}
    assert probes.datasheet_json(entry) == expected
