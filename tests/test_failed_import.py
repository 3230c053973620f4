"""A first import that fails part-way leaves no module behind: the next
import runs registration again and gets the whole module.  The failures
are the module's own native allocations, failed one at a time through the
test build's hook, in one child process: each failed attempt must raise,
and the first attempt that gets through (and any import after it) must
give every name."""

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""\
    import functools, importlib.machinery, importlib.util, sys

    EXPORTED = ["PyFormulasRegistry", "PyQuarkRegistry", "PyCKMMatrix", "py_list_constants",
                "py_list_quarks", "py_get_constant", "__version__"]
    # The extension modules, loaded without the package, whose __init__
    # would import the module first.
    locations = importlib.util.find_spec("corvantis").submodule_search_locations
    def loader(name):
        spec = importlib.machinery.PathFinder.find_spec(name, locations)
        return spec, functools.partial(importlib.util.module_from_spec, spec)
    probes = loader("corvantis._lumeno_testing")[1]()
    core_spec, load_core = loader("corvantis._lumeno_core")
    probes.attach_native_allocations(core_spec.origin)
    probes.count_native_allocations(True)

    def whole(module):
        return (module.__all__ == EXPORTED
                and all(hasattr(module, name) for name in EXPORTED)
                and module.py_list_constants()[:2] == ["b3", "chi_eff"])

    k = 1
    while True:
        outcome, raised, made = probes.call_failing_native_allocation(load_core, (), None, k)
        if made < k:  # no allocation was failed: this import got through
            assert not raised, outcome
            break
        assert raised and type(outcome) is MemoryError, (k, outcome)
        k += 1
    assert whole(outcome), ("the import after", k - 1, "failures gave", outcome.__all__)
    assert load_core() is outcome and whole(outcome)
    print("failed imports:", k - 1)
    """)


def test_a_failed_import_leaves_nothing_half_built(probes):
    child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    failed = int(child.stdout.split()[-1])
    assert failed > 0  # registration allocates: some import did fail
