"""The formulas registry: its tables, py_list_constants, PyFormulasRegistry,
and (through the test module) entries, errors, insert and the keyed hash."""

import importlib.metadata
import json
import os
import struct

import pytest

NAMES = [
    "b3", "chi_eff", "gamma_em", "h0_central", "jc_constant", "logic_closure", "m_tau_mev",
    "n_gen", "n_gen_sq", "phi", "roots_total", "sterile_check", "sterile_sector",
    "topo_gen_check", "v_higgs_mev", "visible_sector", "w0_central",
]

SEEDS = {
    "b3": (24.0, "dimensionless"),
    "chi_eff": (72.0, "dimensionless"),
    "n_gen": (3.0, "count"),
    "roots_total": (288.0, "count"),
    "visible_sector": (125.0, "count"),
    "sterile_sector": (163.0, "count"),
    "phi": (1.618033988749895, "dimensionless"),
    "gamma_em": (0.5772156649015329, "dimensionless"),
    "jc_constant": (153.0, "count"),
    "logic_closure": (288.0, "count"),
}

FORMULAS = {
    "v_higgs_mev": ("246220", "MeV", []),
    "sterile_check": ("roots_total - visible_sector", "count", ["roots_total", "visible_sector"]),
    "n_gen_sq": ("n_gen * n_gen", "count", ["n_gen"]),
    "h0_central": ("70", "km/s/Mpc", []),
    "w0_central": ("-1", "dimensionless", []),
    "m_tau_mev": ("1776.86", "MeV", []),
    "topo_gen_check": ("chi_eff / b3", "count", ["chi_eff", "b3"]),
}


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def not_found(name):
    return f"constant `{name}` not found in registry"


def test_list_constants_is_sorted_and_fresh(core):
    first = core.py_list_constants()
    assert first == NAMES
    first.append("mutated")
    second = core.py_list_constants()
    assert second == NAMES and second is not first
    assert all(type(name) is str for name in second)


def test_registry_len(core):
    assert len(core.PyFormulasRegistry()) == 17 == len(core.py_list_constants())


def test_get_returns_every_stored_value_bit_for_bit(core):
    registry = core.PyFormulasRegistry()
    for name in NAMES:
        value = registry.get(name)
        assert type(value) is float
        expected = SEEDS[name][0] if name in SEEDS else 0.0
        assert bits(value) == bits(expected), name
    assert bits(registry.get("phi")) == 0x3FF9E3779B97F4A8
    assert bits(registry.get("gamma_em")) == 0x3FE2788CFC6FB619


@pytest.mark.parametrize(
    "name", ["", "N_GEN", "n_gen ", " n_gen", "n`gen", "ñ_gen", "n_gen\x00", "nope"])
def test_get_misses_raise_key_error_and_leave_the_instance_usable(core, name):
    registry = core.PyFormulasRegistry()
    with pytest.raises(KeyError) as info:
        registry.get(name)
    assert info.value.args == (not_found(name),)
    assert str(info.value) == repr(not_found(name))
    assert registry.get("n_gen") == 3.0


def test_version_from_class_and_instance(core):
    assert core.PyFormulasRegistry.version() == importlib.metadata.version("corvantis")
    assert core.PyFormulasRegistry().version() == importlib.metadata.version("corvantis")


# ---- through the test module ------------------------------------------------


def expected_entry(name):
    if name in SEEDS:
        value, units = SEEDS[name]
        return {"name": name, "value": value, "units": units, "uncertainty": None,
                "status": "Seed", "dependencies": [], "expression": None}
    expression, units, dependencies = FORMULAS[name]
    return {"name": name, "value": 0.0, "units": units, "uncertainty": None,
            "status": "Pending", "dependencies": dependencies, "expression": expression}


@pytest.mark.parametrize("name", NAMES)
def test_every_stored_entry(probes, name):
    assert probes.registry_entry(name) == expected_entry(name)


def test_numeric_expressions_are_rendered_from_their_values(probes):
    assert [probes.expression_text(v) for v in (246220.0, 70.0, -1.0, 1776.86)] == [
        "246220", "70", "-1", "1776.86"]
    # Positional, never an exponent, however large or small.
    assert probes.expression_text(1e20) == "100000000000000000000"
    assert probes.expression_text(1.5e-7) == "0.00000015"
    # Integers below 2**53 take a shorter road than the rest; both agree with
    # the shortest round-trip digits.
    assert [probes.expression_text(v) for v in (0.0, -0.0, 2.0**53 - 1, 2.0**53, 2.0**60)] == [
        "0", "-0", "9007199254740991", "9007199254740992", "1152921504606847000"]


@pytest.mark.parametrize(
    "kind, text, detail, message",
    [
        ("NotFound", "n_gen", None, "constant `n_gen` not found in registry"),
        ("NotFound", "", None, "constant `` not found in registry"),
        ("NotFound", "a`b c ñ", None, "constant `a`b c ñ` not found in registry"),
        ("DerivationNotImplemented", "phi", None,
         "derivation of `phi` is not yet implemented in lumeno_core"),
        ("LoadFailed", "/tmp/c.json", 2,
         f"failed to load constants from `/tmp/c.json`: {os.strerror(2)}"),
        ("InvalidSchema", "c.json", None, "invalid JSON schema in `c.json`"),
        ("CyclicDerivation", "x", None, "cyclic derivation involving `x`"),
        ("ExpressionParse", "x", "unexpected ')'", "expression parse error in `x`: unexpected ')'"),
    ],
)
def test_registry_error_messages(probes, kind, text, detail, message):
    assert probes.registry_error_message(kind, text, detail) == message


@pytest.mark.parametrize("status", ["Seed", "Cached", "Pending", "External"])
def test_each_status_is_stored_and_read_back_by_its_text(probes, status):
    entry = {**expected_entry("b3"), "status": status}
    assert probes.registry_insert(entry)[3]["status"] == status


@pytest.mark.parametrize("text", ["seed", "Seed ", "", "Unknown"])
def test_a_status_is_only_one_of_the_four_texts(probes, text):
    with pytest.raises(ValueError, match=f"^unknown status {text}$"):
        probes.registry_insert({**expected_entry("b3"), "status": text})


def test_formula(probes):
    assert probes.formula("n_gen_sq", "n_gen * n_gen", "count", ["n_gen"]) == {
        "name": "n_gen_sq", "value": 0.0, "units": "count", "uncertainty": None,
        "status": "Pending", "dependencies": ["n_gen"], "expression": "n_gen * n_gen"}
    bare = probes.formula("x", "", "u", [])
    assert bare["dependencies"] == [] and bare["expression"] == ""
    assert probes.formula("d", "a + a", "u", ["a", "a"])["dependencies"] == ["a", "a"]


def test_a_copy_shares_nothing_with_the_stored_entry(probes):
    assert probes.copy_is_deep("sterile_check") == expected_entry("sterile_check")
    assert probes.copy_is_deep("n_gen") == expected_entry("n_gen")
    # Texts past the 31 bytes kept inline, and dependencies too many to pack
    # inline: the copy's bytes live on the heap, where a shallow copy would
    # share them with the stored entry.
    long = {"name": "long_" + "n" * 40, "value": 1.5, "units": "u" * 50, "uncertainty": 0.5,
            "status": "Cached", "expression": "e" * 60, "dependencies": ["d" * 40, "x", "y" * 30]}
    assert probes.copy_is_deep(long) == long


def test_insert_replaces_an_existing_name(probes):
    new_b3 = {"name": "b3", "value": 1.5, "units": "u", "uncertainty": 0.25,
              "status": "External", "dependencies": ["x"], "expression": "x"}
    displaced, length, names, stored = probes.registry_insert(new_b3)
    assert displaced == expected_entry("b3")
    assert length == 17 and names == NAMES
    assert stored == new_b3


def test_insert_of_a_new_name_sorts_into_place(probes):
    entry = {"name": "n_gen_a", "value": 1.0, "units": "u", "uncertainty": None,
             "status": "Cached", "dependencies": [], "expression": None}
    displaced, length, names, stored = probes.registry_insert(entry)
    assert displaced is None and length == 18 and stored == entry
    assert names == sorted(NAMES + ["n_gen_a"], key=lambda n: n.encode())
    assert names.index("n_gen_a") == names.index("n_gen_sq") - 1


def test_names_sort_by_unsigned_bytes(probes):
    entry = {"name": "\u00e9", "value": 1.0, "units": "u", "uncertainty": None,
             "status": "Seed", "dependencies": [], "expression": None}
    assert probes.registry_insert(entry)[2][-1] == "\u00e9"  # 0xC3 sorts after ASCII


def byte_order(names):
    return sorted(names, key=lambda name: name.encode())


# More than 64 names take another sort than the short lists: names sharing a
# head of eight bytes and more, and long enough to live on the heap, decide
# only by a comparison of whole names.
MANY_NAMES = {
    "47 more, 64 in all": [f"n{i:02}" for i in range(47)],
    "48 more, 65 in all": [f"n{i:02}" for i in range(48)],
    "shared heads": [f"{'sterile_sector' * 3}_{i:03}" for i in range(60)]
                    + [f"n_gen_{c}" for c in "zyxwvutsrq"],
    "heads differing late, and non-ASCII": [
        "x" * n + tail for n in (3, 4, 7, 8, 9, 15, 16, 31, 32, 40)
        for tail in ("", "a", "\u00e9", "\x7f", "b")]
        + ["\u00e9" * n for n in range(1, 6)] + ["\U0001f600", "\uffff", "~"],
}


@pytest.mark.parametrize("names", MANY_NAMES.values(), ids=MANY_NAMES)
def test_many_names_list_in_byte_order(probes, names):
    assert probes.registry_names_after_inserting(names) == byte_order(NAMES + names)


def test_texts_too_long_to_keep_inline(probes):
    # An entry keeps texts of up to 31 bytes inside itself and longer ones on
    # the heap, and packs its dependencies inline only while they fit; every
    # path must store, copy, list and sort the same.  Lengths above 127 take
    # two bytes in the packed list.
    entry = {"name": "sterile_check_" + "b" * 30, "value": 2.5, "units": "u" * 200,
             "uncertainty": None, "status": "Pending", "expression": "e" * 300,
             "dependencies": ["x" * 140, "y", "é" * 20, ""]}
    displaced, length, names, stored = probes.registry_insert(entry)
    assert displaced is None and length == 18 and stored == entry
    assert names == sorted(NAMES + [entry["name"]], key=lambda n: n.encode())
    twin = {**entry, "name": "sterile_check_" + "a" * 30}  # the same first eight bytes
    twin_names = probes.registry_insert(twin)[2]
    assert twin_names == sorted(NAMES + [twin["name"]], key=lambda n: n.encode())
    made = probes.formula(entry["name"], entry["expression"], entry["units"],
                          entry["dependencies"])
    assert made["dependencies"] == entry["dependencies"]
    assert made["expression"] == entry["expression"] and made["units"] == entry["units"]


# A registry's shards: a power of two above one, the same on every machine.
SHARDS = 2


def test_shards_and_seeds(probes):
    # Every registry has SHARDS shards and hashes with a seed of its own.
    assert len(probes.registry_placement()) == SHARDS
    seeds = {probes.registry_hash_seed() for _ in range(4)}
    assert len(seeds) == 4


PLACEMENTS = 32


def placements(probes):
    """Where each of PLACEMENTS new registries put its names: for each, the
    set of names in each shard, checked to hold every name once."""
    seen = []
    for _ in range(PLACEMENTS):
        shards = probes.registry_placement()
        assert len(shards) == SHARDS
        assert sorted(name for shard in shards for name in shard) == NAMES
        seen.append(tuple(frozenset(shard) for shard in shards))
    return seen


def test_each_registry_places_names_by_a_key_of_its_own(probes):
    # The shard of a name is the map's keyed hash of it.  With a random key
    # per registry, 32 registries placing all seventeen names alike would be
    # a coincidence of one in 2**(17 * 31); with one key for all, they do.
    assert len(set(placements(probes))) > 1


def in_forked_child(work):
    """work() run in a forked child, its result (JSON) handed back."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report, then leave without cleanup
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(work()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(text)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_draws_its_own_seeds(probes):
    # A child starts with a copy of its parent's generator; its registries
    # must still hash with seeds that none of the parent's registries use.
    probes.registry_hash_seed()  # this thread's generator is seeded before the fork
    child = in_forked_child(lambda: [probes.registry_hash_seed() for _ in range(8)])
    parent = [probes.registry_hash_seed() for _ in range(8)]
    assert len(child) == 8 and len(set(child)) == 8
    assert set(child).isdisjoint(parent)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_places_names_by_keys_of_its_own(probes):
    # The keys a child's maps hash with are neither one key for all nor its
    # parent's: the parent's next registries place their names otherwise.
    probes.registry_placement()  # this thread's generator is seeded before the fork
    child = in_forked_child(lambda: [[sorted(shard) for shard in placement]
                                     for placement in placements(probes)])
    child = [tuple(frozenset(shard) for shard in placement) for placement in child]
    parent = placements(probes)
    assert len(set(child)) > 1
    assert child != parent


# ---- the keyed hash ---------------------------------------------------------

# The published reference vectors of wyhash 4.1 (default secret): input, seed.
WYHASH_VECTORS = [
    (b"", 0, 0x0409638EE2BDE459),
    (b"a", 1, 0xA8412D091B5FE0A9),
    (b"abc", 2, 0x32DD92E4B2915153),
    (b"message digest", 3, 0x8619124089A3A16B),
    (b"abcdefghijklmnopqrstuvwxyz", 4, 0x7A43AFB61D7F5F40),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5, 0xFF42329B90E50D58),
    (b"1234567890" * 8, 6, 0xC39CAB13B115AAD3),
]


@pytest.mark.parametrize("data, seed, expected", WYHASH_VECTORS)
def test_wyhash_reference_vectors(probes, data, seed, expected):
    assert probes.wyhash(data, seed) == expected


def test_wyhash_reads_every_byte_of_every_length(probes):
    # Every length through the short-key, the 16-byte and the 48-byte paths:
    # changing any one byte changes the hash.
    for n in range(1, 100):
        data = bytes(range(n))
        base = probes.wyhash(data, 7)
        for i in range(n):
            changed = data[:i] + bytes([data[i] ^ 0x5A]) + data[i + 1:]
            assert probes.wyhash(changed, 7) != base, (n, i)


def test_registry_reads_from_native_threads(probes):
    reads, wrong = probes.read_registry_concurrently(4, 300)
    assert reads == 4 * 300 * (17 * 2 + 2)
    assert wrong == 0
