"""A short tour of corvantis._lumeno_core."""

from corvantis import _lumeno_core as core

print(f"corvantis._lumeno_core {core.__version__}")
print("offers:", ", ".join(core.__all__))
print()
print("constants:", core.py_list_constants())
registry = core.PyFormulasRegistry()
print(f"a registry holds {len(registry)} entries; phi = {registry.get('phi')!r}")
print("datasheet of n_gen:", core.py_get_constant("n_gen"))
print()
print("quarks:", core.py_list_quarks())
matrix = core.PyCKMMatrix.from_topology()
print(f"CKM matrix unitary within 1e-12: {matrix.is_unitary(1e-12)}; J = {matrix.jarlskog()}")
