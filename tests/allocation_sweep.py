"""The child side of the allocation-failure sweeps (test_allocation_sweep.py).

Every entry path of the module, and the child process that runs one of them
with its k-th allocation failing, for k = FIRST, FIRST + 1, ... until the
call runs untouched.  ALLOCATOR says whose allocation fails:

    interpreter   the interpreter's (_testcapi.set_nomemory); the call goes
                  through the test module's call_then_allocate, which calls
                  the entry with nothing allocated in between and allocates
                  one block afterwards: if that block fails, the call never
                  reached its k-th allocation and the path is complete.
    native        _lumeno_core's own C++ allocations (operator new), through
                  the native allocation hook of the test build
                  (testing/native_allocations.hpp): the call is complete
                  when it made fewer than k of them.  After every k the
                  blocks and bytes the module holds must be what they were.

    python allocation_sweep.py warm ALLOCATOR LABEL FIRST   # one child sweeps on
    python allocation_sweep.py cold ALLOCATOR LABEL K       # one k in a fresh process
    python allocation_sweep.py import ALLOCATOR - K         # importing the module, one k

The child writes one line per step, which the parent reads:
    arm K              about to fail allocation K (the last one seen before an abort)
    seen K KIND [LEAK] the outcome: result, error (the path's own exception),
                       MemoryError or NativeFault (or RuntimeError, importing);
                       for native allocations, also the blocks and bytes the
                       module held afterwards beyond what it held before
    bad K TEXT         anything else: a wrong exception or result, references
                       or native memory that moved, an instance or module that
                       stopped working
    untouched K        the call made fewer than K allocations: done
"""

from __future__ import annotations

import functools
import gc
import importlib.machinery
import importlib.util
import json
import resource
import sys

PHI = 1.618033988749895
EXPORTED = ["PyFormulasRegistry", "PyQuarkRegistry", "PyCKMMatrix", "py_list_constants",
            "py_list_quarks", "py_get_constant", "__version__"]

# NativeFault messages that a failed interpreter allocation may turn into:
# an interpreter call that had to create an object failed.
FAULT_MESSAGES = ("Python API call failed",)
FAULT_PREFIXES = (
    # from_topology could not allocate its instance
    "a result that had to be a success held an error: MemoryError",
)
# Importing adds one: appending a name to __all__ failed.
IMPORT_FAULT_PREFIXES = FAULT_PREFIXES + ("could not append __name__ to __all__: MemoryError",)


class Raising:
    """A tol whose __float__ raises."""

    def __float__(self):
        raise ValueError("no float")


def raising_loads(text):
    raise ValueError(text)


def unbuilt(cls):
    """An instance of `cls` that no constructor of the module made."""
    cls.__new__ = staticmethod(lambda c: object.__new__(c))
    return cls()


# label -> what the child runs: (function, args, keyword names) and the
# receiver that must still work afterwards.  Built in the child, on demand,
# so that building one path cannot warm another.
def warm_paths(core, probes):
    registry = lambda: core.PyFormulasRegistry()  # noqa: E731
    quarks = lambda: core.PyQuarkRegistry()  # noqa: E731
    matrix = lambda: core.PyCKMMatrix.from_topology()  # noqa: E731

    def method(make, name, args=(), kwnames=None):
        instance = make()
        return getattr(instance, name), args, kwnames, instance

    def loads_raises():
        json.loads = raising_loads
        return core.py_get_constant, ("phi",), None, None

    def no_json():
        sys.modules["json"] = None
        return core.py_get_constant, ("phi",), None, None

    return {
        "py_list_constants()": lambda: (core.py_list_constants, (), None, None),
        "py_list_constants(1)": lambda: (core.py_list_constants, (1,), None, None),
        "py_list_quarks()": lambda: (core.py_list_quarks, (), None, None),
        "py_get_constant(hit)": lambda: (core.py_get_constant, ("sterile_check",), None, None),
        "py_get_constant(name=hit)": lambda: (core.py_get_constant, ("phi",), ("name",), None),
        "py_get_constant(miss)": lambda: (core.py_get_constant, ("nope",), None, None),
        "py_get_constant('')": lambda: (core.py_get_constant, ("",), None, None),
        "py_get_constant(5)": lambda: (core.py_get_constant, (5,), None, None),
        "py_get_constant(surrogate)": lambda: (core.py_get_constant, ("\ud800",), None, None),
        "py_get_constant(nam=)": lambda: (core.py_get_constant, ("phi",), ("nam",), None),
        "py_get_constant, json.loads raises": loads_raises,
        "py_get_constant, json not importable": no_json,
        "PyFormulasRegistry()": lambda: (core.PyFormulasRegistry, (), None, None),
        "PyFormulasRegistry(1)": lambda: (core.PyFormulasRegistry, (1,), None, None),
        "registry.get(hit)": lambda: method(registry, "get", ("phi",)),
        "registry.get(name=hit)": lambda: method(registry, "get", ("b3",), ("name",)),
        "registry.get(miss)": lambda: method(registry, "get", ("nope",)),
        "registry.get(5)": lambda: method(registry, "get", (5,)),
        "registry.get(surrogate)": lambda: method(registry, "get", ("\ud800",)),
        "registry.get()": lambda: method(registry, "get"),
        "len(registry)": lambda: (len, (r := registry(),), None, r),
        "PyFormulasRegistry.version()": lambda: (core.PyFormulasRegistry.version, (), None, None),
        "PyQuarkRegistry()": lambda: (core.PyQuarkRegistry, (), None, None),
        "PyQuarkRegistry(x=1)": lambda: (core.PyQuarkRegistry, (1,), ("x",), None),
        "len(quarks)": lambda: (len, (q := quarks(),), None, q),
        "PyCKMMatrix.from_topology()": lambda: (core.PyCKMMatrix.from_topology, (), None, None),
        "PyCKMMatrix()": lambda: (core.PyCKMMatrix, (), None, None),
        "matrix.is_unitary(tol)": lambda: method(matrix, "is_unitary", (0.5,)),
        "matrix.is_unitary(tol=)": lambda: method(matrix, "is_unitary", (0.5,), ("tol",)),
        "matrix.is_unitary('0.5')": lambda: method(matrix, "is_unitary", ("0.5",)),
        "matrix.is_unitary(raising)": lambda: method(matrix, "is_unitary", (Raising(),)),
        "matrix.is_unitary()": lambda: method(matrix, "is_unitary"),
        "matrix.jarlskog()": lambda: method(matrix, "jarlskog"),
        # Instances made without their constructor: the ValueError path.
        "unbuilt registry.get(hit)": lambda: (
            core.PyFormulasRegistry.get, (unbuilt(core.PyFormulasRegistry), "phi"), None, None),
        "len(unbuilt quarks)": lambda: (len, (unbuilt(core.PyQuarkRegistry),), None, None),
        "unbuilt matrix.jarlskog()": lambda: (
            core.PyCKMMatrix.jarlskog, (unbuilt(core.PyCKMMatrix),), None, None),
        # Failure paths only the test module reaches.
        "NativeFault resumed": lambda: (
            probes.call, (functools.partial(probes.fail, "deep"),), None, None),
        "fetched exception": lambda: (probes.raise_fetched, (KeyError("x"),), None, None),
        "nothing to fetch": lambda: (probes.fetch_without_error, (), None, None),
        "native memory exhausted": lambda: (probes.exhaust_memory, (), None, None),
        "creating a result failed": lambda: (probes.api_failure, (), None, None),
        "failed expectation": lambda: (probes.expectation_failure, (LookupError("under"),),
                                       None, None),
        "std::exception thrown": lambda: (probes.throw_std_exception, ("thrown",), None, None),
        "non-exception thrown": lambda: (probes.throw_non_exception, (), None, None),
    }


# Paths whose first call in a process fills a cache: swept in a fresh
# process for every k.
COLD_PATHS = {
    "first py_get_constant of a process": lambda core: (core.py_get_constant, ("phi",), None),
    "first NativeFault of a process": lambda core: (core.py_get_constant, ("",), None),
}


# Paths that run only the test module's own copy of the facade: none of
# their allocations is _lumeno_core's.
TEST_MODULE_PATHS = {
    "NativeFault resumed", "fetched exception", "nothing to fetch", "native memory exhausted",
    "creating a result failed", "failed expectation", "std::exception thrown",
    "non-exception thrown",
}


def warm_labels(allocator="interpreter"):
    labels = list(warm_paths(None, None))
    if allocator == "native":
        return [label for label in labels if label not in TEST_MODULE_PATHS]
    return labels


# Floats come from a free list the interpreter keeps (100 of them): holding
# more than that alive while the call runs makes the call's own floats real
# allocations, which then fail in turn.
FREE_FLOATS = range(128)


def drain_float_free_list():
    return [index + 0.5 for index in FREE_FLOATS]


# ---- checks ---------------------------------------------------------------


def is_native_fault(error):
    kind = type(error)
    return (kind.__module__, kind.__name__) == ("native_runtime", "NativeFault")


def describe(outcome):
    if isinstance(outcome, BaseException):
        return f"{type(outcome).__module__}.{type(outcome).__qualname__}{outcome.args!r}"
    return repr(outcome)[:200]


def same(outcome, raised, baseline, baseline_raised):
    if raised != baseline_raised or type(outcome) is not type(baseline):
        return False
    if raised:
        return outcome.args == baseline.args
    if type(outcome).__module__ == "builtins" and type(outcome).__name__.startswith("Py"):
        return True  # an instance of one of the module's classes
    return outcome == baseline


def allowed_fault(error, prefixes=FAULT_PREFIXES):
    if not is_native_fault(error) or len(error.args) != 1:
        return False
    (message,) = error.args
    return message in FAULT_MESSAGES or message.startswith(prefixes)


def classify(outcome, raised, baseline, baseline_raised, faults=True):
    """The kind of an outcome, or None if it is not one the sweep allows.
    A NativeFault is allowed only where `faults` says so: for a failed
    interpreter allocation, not for a native one, which is a MemoryError."""
    if same(outcome, raised, baseline, baseline_raised):
        return "error" if raised else "result"
    if raised and type(outcome) is MemoryError:
        return "MemoryError"
    if raised and faults and allowed_fault(outcome):
        return "NativeFault"
    return None


def usable(instance, probes):
    """None if the instance still works as it did, else what is wrong."""
    name = type(instance).__name__
    checks = {
        "PyFormulasRegistry": lambda: (instance.get("phi"), len(instance)) == (PHI, 17),
        "PyQuarkRegistry": lambda: len(instance) == 0,
        "PyCKMMatrix": lambda: (instance.is_unitary(0.0), instance.jarlskog()) == (True, 0.0),
    }
    try:
        if not checks[name]():
            return f"{name} gives other answers"
        if probes.access_count(instance) != 0:
            return f"{name} access count is {probes.access_count(instance)}"
    except BaseException as error:  # noqa: BLE001 - any failure is the finding
        return f"{name} raises {describe(error)}"
    return None


def emit(*words):
    print(*words, flush=True)


# ---- the native allocation hook ---------------------------------------------


def count_native_allocations(probes, core_file):
    """Counts _lumeno_core's native allocations from now on, through the
    hook of the test build.  Returns a function giving the (blocks, bytes)
    the module holds, or None where the hook does not see every release."""
    sees_every_release = probes.attach_native_allocations(core_file)
    probes.count_native_allocations(True)
    if not sees_every_release:
        return lambda: None
    return lambda: probes.native_allocation_counts()[1:]


# ---- the three modes --------------------------------------------------------
#
# For the interpreter's allocations, each mode does what it always did, in
# the same order: _testcapi imported first, and the armed call made straight
# from the sweep function.  Either change moves the interpreter's own
# allocations: made from a helper one frame deeper, CPython 3.12.1's import
# machinery returned NULL with no exception set at one point (py_get_constant
# with json not importable), a failure of its own; with _testcapi imported
# later, the first NativeFault of a 3.14 process made one allocation more.


def sweep_warm(allocator, label, first):
    native = allocator == "native"
    if not native:
        import _testcapi
    from corvantis import _lumeno_core as core, _lumeno_testing as probes

    call_then_allocate = probes.call_then_allocate
    if native:
        held = count_native_allocations(probes, core.__file__)
        fail_native = probes.call_failing_native_allocation
    else:
        arm, disarm = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
        held = lambda: None  # noqa: E731 - leaks are the leak loops' to find
    function, args, kwnames, instance = warm_paths(core, probes)[label]()
    types = [core.PyFormulasRegistry, core.PyQuarkRegistry, core.PyCKMMatrix]
    watched = [*args, *([instance] if instance is not None else []), *types]

    # Twice unarmed: caches filled, the normal outcome known.
    for _ in range(2):
        baseline, baseline_raised, _ = call_then_allocate(function, args, kwnames)

    for k in range(first, 100_000):
        emit("arm", k)
        refs_before = [sys.getrefcount(obj) for obj in watched]
        held_before = held()
        if native:
            outcome, raised, made = fail_native(function, args, kwnames, k)
            untouched = made < k
        else:
            floats = drain_float_free_list()
            arm(k - 1, k)
            outcome, raised, untouched = call_then_allocate(function, args, kwnames)
            disarm()
            del floats
        if untouched:
            if not same(outcome, raised, baseline, baseline_raised):
                emit("bad", k, "untouched call gave", describe(outcome))
            emit("untouched", k)
            return
        kind = classify(outcome, raised, baseline, baseline_raised, faults=not native)
        if kind is None:
            emit("bad", k, "outcome", describe(outcome))
        del outcome
        refs_after = [sys.getrefcount(obj) for obj in watched]
        held_after = held()
        if refs_after != refs_before or held_after != held_before:
            gc.collect()  # an exception's traceback may hold a cycle
            refs_after = [sys.getrefcount(obj) for obj in watched]
            held_after = held()
        moved = [f"{describe(obj)}: {b} -> {a}"
                 for obj, b, a in zip(watched, refs_before, refs_after, strict=True) if a != b]
        if moved:
            emit("bad", k, "references moved:", "; ".join(moved))
        leak = []
        if held_before is not None:
            leak = [after - before for after, before in zip(held_after, held_before, strict=True)]
            if leak != [0, 0]:
                emit("bad", k, f"native memory held grew by {leak[0]} blocks, {leak[1]} bytes")
        if instance is not None and (problem := usable(instance, probes)):
            emit("bad", k, "receiver:", problem)
        again, again_raised, _ = call_then_allocate(function, args, kwnames)
        if not same(again, again_raised, baseline, baseline_raised):
            emit("bad", k, "the next call gave", describe(again))
        emit("seen", k, kind or "bad", *leak)


def sweep_cold(allocator, label, k):
    native = allocator == "native"
    if not native:
        import _testcapi
    from corvantis import _lumeno_core as core, _lumeno_testing as probes

    call_then_allocate = probes.call_then_allocate
    if native:
        count_native_allocations(probes, core.__file__)
    function, args, kwnames = COLD_PATHS[label](core)
    watched = [*args, core.PyFormulasRegistry, core.PyQuarkRegistry, core.PyCKMMatrix]
    refs_before = [sys.getrefcount(obj) for obj in watched]
    emit("arm", k)
    if native:
        outcome, raised, made = probes.call_failing_native_allocation(function, args, kwnames, k)
        untouched = made < k
    else:
        _testcapi.set_nomemory(k - 1, k)
        outcome, raised, untouched = call_then_allocate(function, args, kwnames)
        _testcapi.remove_mem_hooks()
    baseline, baseline_raised, _ = call_then_allocate(function, args, kwnames)
    if untouched:
        emit("untouched", k)
        return
    kind = classify(outcome, raised, baseline, baseline_raised, faults=not native)
    if kind is None:
        emit("bad", k, "outcome", describe(outcome))
    del outcome, baseline
    gc.collect()
    if [sys.getrefcount(obj) for obj in watched] != refs_before:
        emit("bad", k, "references moved")
    emit("seen", k, kind or "bad")


def load(name, locations):
    """Loads the extension module `name` (corvantis.X) from `locations`
    without importing the package, whose __init__ imports the module."""
    spec = importlib.machinery.PathFinder.find_spec(name, locations)
    return spec, functools.partial(importlib.util.module_from_spec, spec)


def sweep_import(allocator, k):
    native = allocator == "native"
    if not native:
        import _testcapi
    locations = importlib.util.find_spec("corvantis").submodule_search_locations
    _, load_probes = load("corvantis._lumeno_testing", locations)
    probes = load_probes()
    core_found, load_core = load("corvantis._lumeno_core", locations)
    if native:
        # Taken before the import, which then finds the file loaded.
        count_native_allocations(probes, core_found.origin)
    emit("arm", k)
    if native:
        outcome, raised, made = probes.call_failing_native_allocation(load_core, (), None, k)
        untouched = made < k
    else:
        _testcapi.set_nomemory(k - 1, k)
        outcome, raised, untouched = probes.call_then_allocate(load_core, (), None)
        _testcapi.remove_mem_hooks()
    if untouched:
        emit("untouched", k)
        return
    if not raised:
        kind = "result"
    elif type(outcome) is MemoryError:
        kind = "MemoryError"
    elif not native and allowed_fault(outcome, IMPORT_FAULT_PREFIXES):
        kind = "NativeFault"
    elif (not native and type(outcome) is RuntimeError
          and type(outcome.__cause__) is MemoryError
          and outcome.args[0] in [f"An error occurred while initializing class {name}"
                                  for name in EXPORTED[:3]]):
        kind = "RuntimeError"  # a class could not be made: the import's own error
    else:
        kind = None
        emit("bad", k, "outcome", describe(outcome))
    # Whatever happened, importing again works and gives the whole module.
    module = outcome if not raised else load_core()
    if module.__all__ != EXPORTED or module.py_list_constants()[:2] != ["b3", "chi_eff"]:
        emit("bad", k, "the module imported afterwards is", module.__all__)
    emit("seen", k, kind or "bad")


def main(mode, allocator, label, k):
    # An allowed abort ends a child; a core file for each would only be noise.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if mode == "warm":
        sweep_warm(allocator, label, k)
    elif mode == "cold":
        sweep_cold(allocator, label, k)
    else:
        sweep_import(allocator, k)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
