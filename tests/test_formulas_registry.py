"""The formulas registry: its tables, py_list_constants, PyFormulasRegistry,
and (through the test module) entries, errors, insert and the keyed hash."""

import importlib.metadata
import os
import struct
import subprocess
import sys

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


@pytest.mark.parametrize("name", ["", "N_GEN", "n_gen ", " n_gen", "n`gen", "ñ_gen", "n_gen\x00", "nope"])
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


def test_status_texts(probes):
    assert probes.status_texts() == ["Seed", "Cached", "Pending", "External"]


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


def test_shards_and_keys(probes):
    shards = probes.shard_count()
    assert shards > 1 and shards & (shards - 1) == 0
    keys = {probes.registry_hash_key() for _ in range(4)}
    assert len(keys) == 4


# ---- the keyed hash ---------------------------------------------------------

# The reference SipHash-2-4 vectors: key 00..0f, message 00..(n-1).
SIPHASH24_VECTORS = [
    0x726FDB47DD0E0E31, 0x74F839C593DC67FD, 0x0D6C8009D9A94F5A, 0x85676696D7FB7E2D,
    0xCF2794E0277187B7, 0x18765564CD99A68D, 0xCBC9466E58FEE3CE, 0xAB0200F58B01D137,
    0x93F5F5799A932462, 0x9E0082DF0BA9E4B0, 0x7A5DBBC594DDB9F3, 0xF4B32F46226BADA7,
    0x751E8FBC860EE5FB, 0x14EA5627C0843D90, 0xF723CA908E7AF2EE, 0xA129CA6149BE45E5,
    0x3F2ACC7F57C29BDB, 0x699AE9F52CBE4794, 0x4BC1B3F0968DD39C, 0xBB6DC91DA77961BD,
    0xBED65CF21AA2EE98, 0xD0F2CBB02E3B67C7, 0x93536795E3A33E88, 0xA80C038CCD5CCEC8,
    0xB8AD50C6F649AF94, 0xBCE192DE8A85B8EA, 0x17D835B85BBB15F3, 0x2F2E6163076BCFAD,
    0xDE4DAAACA71DC9A5, 0xA6A2506687956571, 0xAD87A3535C49EF28, 0x32D892FAD841C342,
    0x7127512F72F27CCE, 0xA7F32346F95978E3, 0x12E0B01ABB051238, 0x15E034D40FA197AE,
    0x314DFFBE0815A3B4, 0x027990F029623981, 0xCADCD4E59EF40C4D, 0x9ABFD8766A33735C,
    0x0E3EA96B5304A7D0, 0xAD0C42D6FC585992, 0x187306C89BC215A9, 0xD4A60ABCF3792B95,
    0xF935451DE4F21DF2, 0xA9538F0419755787, 0xDB9ACDDFF56CA510, 0xD06C98CD5C0975EB,
    0xE612A3CB9ECBA951, 0xC766E62CFCADAF96, 0xEE64435A9752FE72, 0xA192D576B245165A,
    0x0A8787BF8ECB74B2, 0x81B3E73D20B49B6F, 0x7FA8220BA3B2ECEA, 0x245731C13CA42499,
    0xB78DBFAF3A8D83BD, 0xEA1AD565322A1A0B, 0x60E61C23A3795013, 0x6606D7E446282B93,
    0x6CA4ECB15C5F91E1, 0x9F626DA15C9625F3, 0xE51B38608EF25F57, 0x958A324CEB064572,
]


def test_siphash24_reference_vectors(probes):
    key = bytes(range(16))
    message = bytes(range(64))
    assert [probes.siphash24(key, message[:n]) for n in range(64)] == SIPHASH24_VECTORS


def cpython_hash_key(seed):
    """The SipHash key CPython derives from PYTHONHASHSEED (its LCG)."""
    x, out = seed, bytearray()
    for _ in range(16):
        x = (x * 214013 + 2531011) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


@pytest.mark.skipif(sys.hash_info.algorithm != "siphash13", reason="str hash is not SipHash-1-3")
def test_siphash13_matches_cpythons_own_str_hash(probes):
    words = ["n_gen", "sterile_check", "a", "exactly8", "sixteen-bytes-ok", "x" * 33]
    seed = 4242
    child = subprocess.run(
        [sys.executable, "-c", f"print([hash(w) for w in {words!r}])"],
        env={**os.environ, "PYTHONHASHSEED": str(seed)}, capture_output=True, text=True, check=True,
    )
    expected = [h & 0xFFFFFFFFFFFFFFFF for h in eval(child.stdout)]
    key = cpython_hash_key(seed)
    assert [probes.siphash13(key, w.encode()) for w in words] == expected


def test_registry_reads_from_native_threads(probes):
    reads, wrong = probes.read_registry_concurrently(4, 300)
    assert reads == 4 * 300 * (17 * 2 + 2)
    assert wrong == 0
