"""A short tour of corvantis and its native core, corvantis._lumeno_core.

Run it with `make demo`, which builds for the newest CPython it finds, or
again with the virtual environment that made, named for that version:
    .venv/demo-3.15/bin/python examples/tour.py    # where 3.15 is the newest
"""

from __future__ import annotations

import corvantis
from corvantis import _lumeno_core as core


def section(title: str) -> None:
    print(f"\n== {title} ==")


print(f"corvantis {corvantis.__version__}, native core answering: {corvantis.native}")
print("the core offers:", ", ".join(core.__all__))

section("constants")
names = core.py_list_constants()
print(f"{len(names)} names, in byte order:")
print("  " + ", ".join(names))
registry = core.PyFormulasRegistry()  # built once, asked many times
for name in ("n_gen", "phi", "gamma_em", "n_gen_sq"):
    print(f"  {name:>9} = {registry.get(name)!r}")
print("  (formulas such as n_gen_sq are stored, never evaluated: their value stays 0.0)")
try:
    registry.get("N_GEN")
except KeyError as error:
    print(f"  names are exact: registry.get('N_GEN') raises KeyError({error.args[0]!r})")

section("datasheets")
for name in ("n_gen", "v_higgs_mev"):
    call = f"py_get_constant({name!r})"
    print(f"  {call:<30} -> {core.py_get_constant(name)}")
print(f"  {'corvantis.Get(' + repr('phi') + ')':<30} -> {corvantis.Get('phi')}")

section("quarks")
print(f"  py_list_quarks() -> {core.py_list_quarks()}")
print(f"  len(PyQuarkRegistry()) -> {len(core.PyQuarkRegistry())} (a new registry starts empty)")

section("CKM matrix")
matrix = core.PyCKMMatrix.from_topology()
for tol in (0.0, 1e-12, -1e-300):
    print(f"  is_unitary({tol!r}) -> {matrix.is_unitary(tol)}")
print(f"  jarlskog() -> {matrix.jarlskog()!r}")
