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
    assert len(probes.Probe.of(count)) == count


@pytest.mark.parametrize("count", [LARGEST + 1, LARGEST + 2, 2**64 - 1])
def test_a_count_past_the_largest_size_is_an_overflow_without_arguments(probes, count):
    sized = probes.Probe.of(count)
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


# A text of up to 31 bytes is kept inline; one byte more goes to the heap.
INLINE_EDGES = [30, 31, 32, 33]


def inline_texts(size):
    return text_of(size, 7), text_of(size, 8), text_of(size, 9)


def read_packed(probes, size):
    """Each shape's list as formula made it, as a registry stored it and as
    the deep copy of it read back."""
    rows = []
    for dependencies in dependency_shapes(size):
        made = probes.formula("f", "e", "u", dependencies)
        entry = {**made, "name": "f_" + str(size)}
        rows.append([made["dependencies"], probes.registry_insert(entry)[3]["dependencies"],
                     probes.copy_is_deep(entry)["dependencies"]])
    return rows


def read_inline(probes, size):
    """An entry whose texts are `size` bytes: as made, as its deep copy
    reads back, as stored, and the names the registry then lists."""
    name, units, expression = inline_texts(size)
    made = probes.formula(name, expression, units, [text_of(size, 10)])
    _, _, names, stored = probes.registry_insert(made)
    return [made, probes.copy_is_deep(made), stored, names]


CASES = {**{f"packed {size}": (read_packed, size) for size in PREFIX_EDGES},
         **{f"inline {size}": (read_inline, size) for size in INLINE_EDGES}}

# A misread size or text reads past its bytes, which may crash: the cases
# run in a child, one result line each, so that a crash fails the cases it
# cut short, with the child's report, instead of ending the run.
CHILD = textwrap.dedent("""\
    import json
    from corvantis import _lumeno_testing as probes
    from test_exact_limits import CASES
    for label, (read, size) in CASES.items():
        print(json.dumps([label, read(probes, size)]), flush=True)
    """)


@pytest.fixture(scope="module")
def read_in_child(probes):
    child = subprocess.run([sys.executable, "-X", "faulthandler", "-c", CHILD],
                           capture_output=True, text=True, cwd=os.path.dirname(__file__),
                           timeout=120)
    results = dict(json.loads(line) for line in child.stdout.splitlines())

    def result(label):
        if label not in results:
            pytest.fail(f"the child ended (status {child.returncode}) before {label!r}:\n"
                        f"{child.stderr[-3000:]}")
        return results[label]
    return result


@pytest.mark.parametrize("size", PREFIX_EDGES)
def test_packed_dependencies_at_each_prefix_edge(read_in_child, size):
    for dependencies, read_back in zip(dependency_shapes(size), read_in_child(f"packed {size}"),
                                       strict=True):
        assert read_back == [dependencies] * 3, [len(d) for d in dependencies]


@pytest.mark.parametrize("size", INLINE_EDGES)
def test_texts_at_the_inline_edge(read_in_child, size):
    name, units, expression = inline_texts(size)
    made, copy, stored, names = read_in_child(f"inline {size}")
    assert (made["name"], made["units"], made["expression"]) == (name, units, expression)
    assert made["dependencies"] == [text_of(size, 10)]
    assert copy == made and stored == made
    assert name in names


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
