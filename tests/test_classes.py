"""The three classes as heap types: names, docs and signatures, what they
refuse, the no-constructor function, len(), and shared access."""

import contextlib
import copy
import pickle
import weakref

import pytest


@pytest.fixture
def instances(core):
    return {
        "PyFormulasRegistry": core.PyFormulasRegistry(),
        "PyQuarkRegistry": core.PyQuarkRegistry(),
        "PyCKMMatrix": core.PyCKMMatrix.from_topology(),
    }


@pytest.mark.parametrize("name", ["PyFormulasRegistry", "PyQuarkRegistry", "PyCKMMatrix"])
def test_heap_type_properties(core, instances, name):
    cls = getattr(core, name)
    instance = instances[name]
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.anything = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        pickle.dumps(instance)
    with pytest.raises(TypeError):
        copy.copy(instance)
    # Not an immutable type: class attributes can be set (and removed again).
    cls.scratch_attribute = 1
    del cls.scratch_attribute


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("PyFormulasRegistry", "()", "Python wrapper for [`FormulasRegistry`]."),
        ("PyQuarkRegistry", "()", "Python wrapper for [`QuarkRegistry`]."),
        ("PyCKMMatrix", None, "Python wrapper for [`CKMMatrix`]."),
    ],
)
def test_class_docs_and_signatures(core, name, signature, doc):
    cls = getattr(core, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


@pytest.mark.parametrize(
    "owner, method, signature, doc",
    [
        ("PyFormulasRegistry", "get", "($self, name)",
         "Retrieve the numeric value for `name`."),
        ("PyFormulasRegistry", "version", "()",
         "Library-version round-trip helper."),
        ("PyCKMMatrix", "from_topology", "()",
         "Build the CKM matrix from the underlying topology."),
        ("PyCKMMatrix", "is_unitary", "($self, tol)",
         "`True` when the matrix is unitary within `tol`."),
        ("PyCKMMatrix", "jarlskog", "($self)",
         "CP-violation Jarlskog invariant J."),
    ],
)
def test_method_docs_and_signatures(core, owner, method, signature, doc):
    function = getattr(getattr(core, owner), method)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_method_tables(core):
    assert {"get", "version"} <= vars(core.PyFormulasRegistry).keys()
    assert isinstance(vars(core.PyFormulasRegistry)["version"], staticmethod)
    assert isinstance(vars(core.PyCKMMatrix)["from_topology"], staticmethod)
    assert not any(callable(v) and not k.startswith("__")
                   for k, v in vars(core.PyQuarkRegistry).items())


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {"x": 2})])
def test_matrix_has_no_constructor(core, args, kwargs):
    with pytest.raises(TypeError) as info:
        core.PyCKMMatrix(*args, **kwargs)
    assert info.value.args == ("No constructor defined for PyCKMMatrix",)


def test_length_slot(core, probes, instances):
    assert len(probes.Probe.of(5)) == 5
    with pytest.raises(TypeError):
        len(instances["PyCKMMatrix"])
    with pytest.raises(OverflowError) as info:
        len(probes.Probe.of(2**63))
    assert info.value.args == () and str(info.value) == ""


def test_wrong_receiver(probes, core):
    with pytest.raises(TypeError, match="'Probe' method was called on a 'int' object"):
        probes.probe_access(5)
    # The interpreter's own method descriptors refuse before the entry runs.
    with pytest.raises(TypeError):
        core.PyCKMMatrix.jarlskog(5)
    with pytest.raises(TypeError):
        core.PyFormulasRegistry.get(core.PyQuarkRegistry(), "b3")


def test_access_is_held_during_a_call_and_given_back_after(probes):
    probe = probes.Probe()
    assert probes.access_count(probe) == 0
    assert probe.call(lambda: probes.access_count(probe)) == 1
    assert probe.call(lambda: probe.call(lambda: probes.access_count(probe))) == 2

    def raising():
        assert probes.access_count(probe) == 1
        raise ValueError("while held")

    with pytest.raises(ValueError):
        probe.call(raising)
    with pytest.raises(BaseException) as unwound:
        probe.call(lambda: probes.fail("unwinding"))
    assert type(unwound.value).__name__ == "NativeFault"
    assert probes.access_count(probe) == 0


@pytest.mark.parametrize(
    "name, calls",
    [
        (
            "PyFormulasRegistry",
            [len, lambda r: r.get("b3"), lambda r: r.get("missing"), lambda r: r.get(3),
             lambda r: r.get("\ud800"), lambda r: r.get()],
        ),
        ("PyQuarkRegistry", [len]),
        (
            "PyCKMMatrix",
            [lambda m: m.jarlskog(), lambda m: m.is_unitary(0.0), lambda m: m.is_unitary("x"),
             lambda m: m.is_unitary(float("nan"))],
        ),
    ],
)
def test_access_count_returns_after_success_and_failure(probes, instances, name, calls):
    instance = instances[name]
    for call in calls:
        with contextlib.suppress(Exception):  # what each call gives is tested elsewhere
            call(instance)
        assert probes.access_count(instance) == 0


def test_instances_release_their_type(core, probes):
    import sys

    for cls, make in [
        (core.PyFormulasRegistry, core.PyFormulasRegistry),
        (core.PyQuarkRegistry, core.PyQuarkRegistry),
        (core.PyCKMMatrix, core.PyCKMMatrix.from_topology),
        (probes.Probe, probes.Probe),
    ]:
        before = sys.getrefcount(cls)
        made = [make() for _ in range(50)]
        assert sys.getrefcount(cls) == before + 50
        del made
        assert sys.getrefcount(cls) == before
