"""The quark registry (py_list_quarks, PyQuarkRegistry, the table) and the
CKM matrix (PyCKMMatrix and the row-norm test)."""

import math
from fractions import Fraction

import pytest

QUARKS = ["bottom", "charm", "down", "strange", "top", "up"]
PHI = 1.618033988749895


def test_list_quarks_is_sorted_and_fresh(core):
    first = core.py_list_quarks()
    assert first == QUARKS
    first.clear()
    assert core.py_list_quarks() == QUARKS


def test_quark_registry_instances_are_empty(core):
    registry = core.PyQuarkRegistry()
    assert len(registry) == 0
    assert not registry
    assert core.PyQuarkRegistry.__text_signature__ == "()"


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_quark_registry_refuses_arguments(core, args, kwargs):
    with pytest.raises(TypeError, match=r"^PyQuarkRegistry\.__new__\(\)"):
        core.PyQuarkRegistry(*args, **kwargs)


# The table's literals: (generation, phi_power, mass_mev, mass_ratio).
STANDARD_MODEL = {
    "up": (1, 12, 764.665760128228, 0.003105620015141857),
    "down": (1, 11, 1237.2551899207474, 0.005024998740641489),
    "strange": (2, 8, 5241.0970900186985, 0.02128623625220818),
    "charm": (2, 5, 22201.643549995544, 0.09016994374947422),
    "bottom": (3, 4, 35923.013870002665, 0.14589803375031543),
    "top": (3, 0, 246220.0, 1.0),
}


def test_standard_model_rows(probes):
    length, rows = probes.standard_model()
    assert length == 6
    assert [row["name"] for row in rows] == QUARKS
    by_name = {row["name"]: row for row in rows}
    # Every row, to the table's literals.
    assert by_name == {
        name: {"name": name, "generation": generation, "phi_power": power, "mass_mev": mass,
               "mass_ratio": ratio, "attributes": {}}
        for name, (generation, power, mass, ratio) in STANDARD_MODEL.items()}
    order = ("up", "down", "strange", "charm", "bottom", "top")
    assert [by_name[n]["generation"] for n in order] == [1, 1, 2, 2, 3, 3]
    for row in rows:
        assert 246220.0 * row["mass_ratio"] == row["mass_mev"], row["name"]
        exact = Fraction(PHI) ** -row["phi_power"]
        assert abs(Fraction(row["mass_ratio"]) - exact) <= 4 * Fraction(math.ulp(row["mass_ratio"]))
        assert row["attributes"] == {}


def test_quark_insert_replaces_or_adds(probes):
    length, names, stored = probes.quark_insert("top", 1.0)
    assert (length, names) == (6, QUARKS)
    assert stored["mass_mev"] == 1.0 and stored["phi_power"] == 0
    length, names, _ = probes.quark_insert("a_new", 2.0)
    assert length == 7 and names == ["a_new"] + QUARKS


# ---- CKM matrix -------------------------------------------------------------


@pytest.fixture
def matrix(core):
    return core.PyCKMMatrix.from_topology()


class Floaty:
    def __float__(self):
        return 0.25


class IndexMinusOne:
    def __index__(self):
        return -1


@pytest.mark.parametrize(
    "tol, expected",
    [
        (0.0, True), (-0.0, True), (1e-12, True), (math.inf, True), (1, True), (True, True),
        (Floaty(), True), (-1e-300, False), (-math.inf, False), (math.nan, False), (False, True),
        # -1.0 from a conversion with no error pending is a value, not a failure.
        (-1, False), (IndexMinusOne(), False),
    ],
)
def test_is_unitary_on_the_identity(matrix, tol, expected):
    assert matrix.is_unitary(tol) is expected


def test_is_unitary_arguments(matrix):
    assert matrix.is_unitary(tol=0.5) is True
    with pytest.raises(TypeError) as info:
        matrix.is_unitary("0.1")
    assert "'tol'" in info.value.args[0]
    error = ValueError("no float")

    class Raising:
        def __float__(self):
            raise error

    with pytest.raises(ValueError) as info:
        matrix.is_unitary(Raising())
    assert info.value is error
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tol'"):
        matrix.is_unitary()


def test_jarlskog_and_from_topology(core, matrix):
    assert matrix.jarlskog() == 0.0 and type(matrix.jarlskog()) is float
    other = core.PyCKMMatrix.from_topology()
    assert other is not matrix and type(other) is core.PyCKMMatrix
    assert type(matrix.from_topology()) is core.PyCKMMatrix
    with pytest.raises(TypeError):
        matrix.jarlskog(1)
    with pytest.raises(TypeError):
        core.PyCKMMatrix.from_topology(1)


IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "elements, tol, expected",
    [
        # Row norms only: equal rows pass, orthogonality is not tested.
        ([1, 0, 0, 1, 0, 0, 0, 0, 1], 0.0, True),
        ([0.6, 0.8, 0, 0, 0, 1, 0.8, 0.6, 0], 1e-15, True),
        ([1, 1, 0, 0, 1, 0, 0, 0, 1], 0.999, False),
        ([1, 1, 0, 0, 1, 0, 0, 0, 1], 1.0, True),
        ([2, 0, 0, 0, 0, 0, 0, 0, 1], 2.999, False),  # the largest deviation counts
        ([2, 0, 0, 0, 0, 0, 0, 0, 1], 3.0, True),
        # A NaN in any row fails the test, whatever the other rows say.
        ([math.nan, 0, 0, 0, 1, 0, 0, 0, 1], math.inf, False),
        ([1, 0, 0, 0, 1, 0, 0, math.nan, 1], 1.0, False),
        ([1, 0, 0, 0, math.inf, 0, 0, 0, 1], math.inf, True),
        # A row too short decides by how far it falls below 1: a zero row by
        # 1.0, a row of norm 0.5 by 0.75, here beside a row too long by less
        # (1.1 * 1.1 - 1 = 0.21...).
        ([1, 0, 0, 0, 0, 0, 0, 0, 1], math.nextafter(1.0, 0), False),
        ([1, 0, 0, 0, 0, 0, 0, 0, 1], 1.0, True),
        ([1.1, 0, 0, 0, 0.5, 0, 0, 0, 1], math.nextafter(0.75, 0), False),
        ([1.1, 0, 0, 0, 0.5, 0, 0, 0, 1], 0.75, True),
    ],
)
def test_native_row_norm_test(probes, elements, tol, expected):
    assert probes.is_unitary(elements, tol) is expected


def test_native_row_norm_sums_in_order(probes):
    # (x*x + y*y) + z*z: with these values the order of the additions decides.
    x, y, z = 1.0, 2.0**-26.7, 2.0**-26.7
    s_in_order = (x * x + y * y) + z * z
    assert s_in_order == 1.0  # each square vanishes against 1.0 on its own ...
    assert x * x + (y * y + z * z) != 1.0  # ... but not when summed first
    assert probes.is_unitary([x, y, z, 0, 1, 0, 0, 0, 1], 0.0) is True
