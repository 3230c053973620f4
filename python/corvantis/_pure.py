"""The pure-Python implementations that the native core accelerates.

They hold their own copy of the tables and build their registries the way
the native core does, afresh on every call, so either side can answer and
both answer the same (the test suite compares them name by name).
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import cast

from corvantis._types import Datasheet, Status


@dataclass(frozen=True)
class ConstantEntry:
    name: str
    value: float
    units: str
    uncertainty: float | None = None
    status: Status = "Seed"
    dependencies: tuple[str, ...] = ()
    expression: str | None = None


def _formula(name: str, expression: str, units: str, *dependencies: str) -> ConstantEntry:
    return ConstantEntry(name, 0.0, units, None, "Pending", dependencies, expression)


def _build_constants() -> dict[str, ConstantEntry]:
    entries = [
        ConstantEntry("b3", 24.0, "dimensionless"),
        ConstantEntry("chi_eff", 72.0, "dimensionless"),
        ConstantEntry("n_gen", 3.0, "count"),
        ConstantEntry("roots_total", 288.0, "count"),
        ConstantEntry("visible_sector", 125.0, "count"),
        ConstantEntry("sterile_sector", 163.0, "count"),
        ConstantEntry("phi", 1.618033988749895, "dimensionless"),
        ConstantEntry("gamma_em", 0.5772156649015329, "dimensionless"),
        ConstantEntry("jc_constant", 153.0, "count"),
        ConstantEntry("logic_closure", 288.0, "count"),
        _formula("v_higgs_mev", "246220", "MeV"),
        _formula("sterile_check", "roots_total - visible_sector", "count",
                 "roots_total", "visible_sector"),
        _formula("n_gen_sq", "n_gen * n_gen", "count", "n_gen"),
        _formula("h0_central", "70", "km/s/Mpc"),
        _formula("w0_central", "-1", "dimensionless"),
        _formula("m_tau_mev", "1776.86", "MeV"),
        _formula("topo_gen_check", "chi_eff / b3", "count", "chi_eff", "b3"),
    ]
    return {entry.name: entry for entry in entries}


@dataclass(frozen=True)
class QuarkEntry:
    name: str
    generation: int
    phi_power: int
    mass_mev: float
    mass_ratio: float
    attributes: dict[str, float] = field(default_factory=dict)


def _build_quarks() -> dict[str, QuarkEntry]:
    entries = [
        QuarkEntry("up", 1, 12, 764.665760128228, 0.003105620015141857),
        QuarkEntry("down", 1, 11, 1237.2551899207474, 0.005024998740641489),
        QuarkEntry("strange", 2, 8, 5241.0970900186985, 0.02128623625220818),
        QuarkEntry("charm", 2, 5, 22201.643549995544, 0.09016994374947422),
        QuarkEntry("bottom", 3, 4, 35923.013870002665, 0.14589803375031543),
        QuarkEntry("top", 3, 0, 246220.0, 1.0),
    ]
    return {entry.name: entry for entry in entries}


def _sorted_names(names: Iterable[str]) -> list[str]:
    # Byte order of the UTF-8 text, as the native side sorts.
    return sorted(names, key=lambda name: name.encode("utf-8", "surrogatepass"))


def _finite_or_none(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) else None


def not_found_message(name: str) -> str:
    return f"constant `{name}` not found in registry"


def list_constants() -> list[str]:
    return _sorted_names(_build_constants())


def list_quarks() -> list[str]:
    return _sorted_names(_build_quarks())


def type_name(obj: object) -> str:
    """The __name__ of the object's type as the type itself holds it, which a
    metaclass's own __name__ cannot change: the name the native core gives."""
    name: str = type.__dict__["__name__"].__get__(type(obj))
    return name


def plain_text(name: object) -> str:
    """The text a str argument holds, as a plain str, or the native core's
    TypeError for any other object.  The check is on the object's real type,
    not on its __class__, and the copy bypasses a subclass's own methods: a
    str subclass is answered for its text, whatever its __eq__, __hash__,
    __str__, __len__ or encode say."""
    if not issubclass(type(name), str):
        raise TypeError(
            f"argument 'name': '{type_name(name)}' object cannot be converted to 'str'")
    return str.__str__(cast(str, name))  # a plain copy: a subclass's own methods do not run


def get_constant(name: str) -> Datasheet:
    text = plain_text(name)
    text.encode("utf-8")  # a str with lone surrogates has no UTF-8 form: UnicodeEncodeError
    entry = _build_constants().get(text)
    if entry is None:
        raise KeyError(not_found_message(text))
    return {
        "name": entry.name,
        "status": entry.status,
        "uncertainty": _finite_or_none(entry.uncertainty),
        "units": entry.units,
        "value": _finite_or_none(entry.value),
    }
