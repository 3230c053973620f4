"""A small typed user of the package, checked by mypy --strict in make test
(and run by test_package.py), so the stubs must describe real use."""

from __future__ import annotations

from typing import assert_type

import corvantis
from corvantis import Datasheet, Status
from corvantis._lumeno_core import (
    PyCKMMatrix,
    PyFormulasRegistry,
    PyQuarkRegistry,
    py_get_constant,
    py_list_constants,
    py_list_quarks,
)


def total_of_seeds(registry: PyFormulasRegistry) -> float:
    total = 0.0
    for name in py_list_constants():
        sheet: Datasheet = py_get_constant(name)
        if sheet["status"] == "Seed" and sheet["value"] is not None:
            total += registry.get(name)
    return total


def main() -> dict[str, object]:
    registry = PyFormulasRegistry()
    matrix = PyCKMMatrix.from_topology()
    unitary: bool = matrix.is_unitary(1e-12) and matrix.is_unitary(0)
    jarlskog: float = matrix.jarlskog()
    version: str = PyFormulasRegistry.version()
    names: list[str] = corvantis.list_constants() + corvantis.list_quarks() + py_list_quarks()
    # The package's functions and names are typed for their users, though
    # the package imports Datasheet, Status and __version__ only on use.
    sheet = assert_type(corvantis.Get("phi"), Datasheet)
    status = assert_type(sheet["status"], Status)
    assert_type(corvantis.__version__, str)
    try:
        registry.get("missing")
    except KeyError as error:
        missing = str(error)
    return {
        "seeds": total_of_seeds(registry),
        "entries": len(registry),
        "quark_registry": len(PyQuarkRegistry()),
        "unitary": unitary,
        "jarlskog": jarlskog,
        "version": version,
        "names": len(names),
        "phi": sheet["value"],
        "missing": missing,
        "native": corvantis.native,
        "status": status,
    }


if __name__ == "__main__":
    print(main())
