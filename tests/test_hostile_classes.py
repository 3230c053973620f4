"""Python code that makes, alters or tears down the module's classes and
their instances in ways the classes never planned for.  Each script runs in
a child interpreter, so a crash fails its test instead of ending the run;
every script prints what it saw and ends with "done".

Where the interpreter refuses something before any code of the module runs
(a descriptor given another class's instance, __class__ assignment, the
__new__ safety check, pickling), the tests pin the exception class only; the
module's own errors are pinned to the message."""

import subprocess
import sys
import textwrap

import pytest

# Every test here uses the native core.
pytestmark = pytest.mark.needs_core

PRELUDE = textwrap.dedent("""\
    import gc, sys
    from corvantis import _lumeno_core as core

    def outcome(call):
        try:
            return repr(call())
        except BaseException as error:
            return f"{type(error).__name__}: {error}"

    def show(call):
        try:
            result = call()
        except BaseException as error:
            kind = type(error)
            name = kind.__qualname__
            if kind.__module__ not in ("builtins", "native_runtime"):
                name = f"{kind.__module__}.{name}"
            print(f"{name}: {error}".encode("ascii", "backslashreplace").decode())
        else:
            print(f"= {result!r}")

    F, Q, M = core.PyFormulasRegistry, core.PyQuarkRegistry, core.PyCKMMatrix
    # What a scenario replaces in a class (a method, __new__) holds a
    # reference to its class: kept here, so that only a leak or a release too
    # many moves the counts below.
    CLASS_DICTS = [dict(vars(cls)) for cls in (F, Q, M)]
    TYPE_REFS = [sys.getrefcount(cls) for cls in (F, Q, M)]

    def reference_drift():
        gc.collect()
        now = [sys.getrefcount(cls) for cls in (F, Q, M)]
        return [after - before for after, before in zip(now, TYPE_REFS)]
    """)


def run_script(body):
    child = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(body)],
        capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"child ended with {child.returncode}:\n{child.stderr}"
    lines = child.stdout.splitlines()
    assert lines and lines[-1] == "done", child.stdout + child.stderr
    return lines[:-1]


# Each class, made without its constructor by a rebound __new__, then every
# method and slot on it: a ValueError that says how instances are made, and
# the class still works for instances made the normal way.
UNBUILT = {
    "PyFormulasRegistry": ("core.PyFormulasRegistry()",
                           ["len(x)", "x.get('b3')", "x.get(name='b3')"], [17, 24.0, 24.0]),
    "PyQuarkRegistry": ("core.PyQuarkRegistry()", ["len(x)"], [0]),
    "PyCKMMatrix": ("core.PyCKMMatrix.from_topology()", ["x.jarlskog()", "x.is_unitary(0.0)"],
                    [0.0, True]),
}


@pytest.mark.parametrize("name", UNBUILT)
def test_instance_made_without_its_constructor(name):
    normal, calls, answers = UNBUILT[name]
    lines = run_script(f"""
        cls = core.{name}
        made_normally = {normal}
        cls.__new__ = staticmethod(lambda cls: object.__new__(cls))
        x = cls()
        for call in {calls!r}:
            print(outcome(lambda: eval(call)))
        print(outcome(lambda: (sys.getsizeof(x) > 0, bool(gc.get_referents(x)) is False)))
        del x
        gc.collect()
        x = made_normally
        print(outcome(lambda: [eval(call) for call in {calls!r}]))
        print("done")
        """)
    made_by = normal.replace("core.", "")
    refused = f"ValueError: uninitialized {name} object: instances come from {made_by}"
    assert lines[:len(calls)] == [refused] * len(calls)
    assert lines[len(calls)] == "(True, True)"
    assert lines[len(calls) + 1:] == [repr(answers)]


# ---- the table ----------------------------------------------------------------
#
# Each scenario is a script body run as a function (so that its names die
# with it) and the lines its show() calls print.  An expected line holding
# ": " must match exactly (the module's own errors, and results as "= repr");
# a bare class name matches any message of that class (the interpreter's).

NEW_OF = "staticmethod(lambda c: object.__new__(c))"
UNBUILT_F = ("ValueError: uninitialized PyFormulasRegistry object: instances come from "
             "PyFormulasRegistry()")
UNBUILT_Q = ("ValueError: uninitialized PyQuarkRegistry object: instances come from "
             "PyQuarkRegistry()")
UNBUILT_M = ("ValueError: uninitialized PyCKMMatrix object: instances come from "
             "PyCKMMatrix.from_topology()")
NO_CONSTRUCTOR = "TypeError: No constructor defined for PyCKMMatrix"
EMPTY_NAME = "NativeFault: py_get_constant: name must be non-empty"
PHI = 1.618033988749895

SCENARIOS = {
    # __new__ rebound to a Python function, then the saved one put back: the
    # interpreter keeps its generic slot, whose safety check then refuses the
    # class's own __new__, so construction stays refused.
    "__new__ rebound, then put back": (f"""
        saved = vars(Q)["__new__"]
        Q.__new__ = {NEW_OF}
        x = Q()
        show(lambda: len(x)); show(lambda: bool(x)); show(lambda: x.__len__())
        Q.__new__ = saved
        show(lambda: len(Q()))
        """, [UNBUILT_Q] * 3 + ["TypeError"]),
    "__new__ rebound to object.__new__ in a staticmethod": ("""
        M.__new__ = staticmethod(object.__new__)
        x = M()
        show(lambda: x.jarlskog()); show(lambda: x.is_unitary(0.0))
        show(lambda: M.from_topology().jarlskog())
        """, [UNBUILT_M] * 2 + ["= 0.0"]),
    # The builtin __new__ wrapper does not replace the slot: the class's own
    # constructor still runs, and the wrapper's safety check refuses.
    "__new__ set to object.__new__ itself": ("""
        Q.__new__ = object.__new__
        show(lambda: len(Q())); show(lambda: Q.__new__(Q))
        """, ["= 0", "TypeError"]),
    "__new__ deleted, then put back": ("""
        saved = vars(F)["__new__"]
        del F.__new__
        show(lambda: len(F()))
        F.__new__ = saved
        show(lambda: len(F()))
        """, ["= 17", "= 17"]),
    "the order of checks on an unbuilt instance": (f"""
        F.__new__ = {NEW_OF}
        x = F()
        show(lambda: x.get()); show(lambda: x.get(5)); show(lambda: x.get("\\ud800"))
        show(lambda: F.get(x, name="b3")); show(lambda: x.version())
        """, ["TypeError: PyFormulasRegistry.get() missing 1 required positional argument: 'name'",
              UNBUILT_F, UNBUILT_F, UNBUILT_F, "= '2.3.0'"]),
    "object.__new__ and one class's __new__ on another": ("""
        for cls in (F, Q, M):
            show(lambda: object.__new__(cls))
        show(lambda: F.__new__(Q)); show(lambda: Q.__new__(F)); show(lambda: F.__new__(M))
        show(lambda: M.__new__(M)); show(lambda: M.__new__(F))
        """, ["TypeError"] * 6 + [NO_CONSTRUCTOR, "TypeError"]),
    "a method of one class given an instance of another": ("""
        import types
        f, q, m = F(), Q(), M.from_topology()
        show(lambda: F.get(q, "b3")); show(lambda: M.jarlskog(f))
        show(lambda: M.is_unitary(q, 0.0)); show(lambda: F.__len__(q))
        show(lambda: Q.__len__(m)); show(lambda: vars(F)["get"].__get__(q))
        show(lambda: types.MethodType(F.get, q)("b3"))
        show(lambda: (f.get("b3"), len(q), m.jarlskog()))
        """, ["TypeError"] * 7 + ["= (24.0, 0, 0.0)"]),
    "methods rebound, deleted and put back": ("""
        f, m = F(), M.from_topology()
        get, version, from_topology = vars(F)["get"], vars(F)["version"], vars(M)["from_topology"]
        F.get = lambda self, name: "patched"
        show(lambda: f.get("b3"))
        del F.get
        show(lambda: f.get("b3"))
        F.get = get
        show(lambda: f.get("b3"))
        del F.version, M.from_topology
        show(lambda: F.version()); show(lambda: M.from_topology())
        F.version, M.from_topology = version, from_topology
        show(lambda: (F.version(), M.from_topology().jarlskog()))
        M.jarlskog = get
        show(lambda: m.jarlskog())
        del M.jarlskog
        """, ["= 'patched'", "AttributeError", "= 24.0", "AttributeError", "AttributeError",
              "= ('2.3.0', 0.0)", "TypeError"]),
    "__len__ rebound, deleted and put back": ("""
        q, m = Q(), M.from_topology()
        saved = vars(Q)["__len__"]
        Q.__len__ = lambda self: 5
        show(lambda: len(q))
        del Q.__len__
        show(lambda: len(q))
        Q.__len__ = saved
        show(lambda: len(q))
        Q.__len__ = vars(F)["__len__"]
        show(lambda: len(q))
        Q.__len__ = saved
        M.__len__ = vars(F)["__len__"]
        show(lambda: len(m))
        M.__len__ = lambda self: 3
        show(lambda: len(m))
        del M.__len__
        show(lambda: len(m)); show(lambda: (len(q), len(F())))
        """, ["= 5", "TypeError", "= 0", "TypeError", "TypeError", "= 3", "TypeError",
              "= (0, 17)"]),
    "copy, pickle and __reduce_ex__ of every class": ("""
        import copy, pickle
        for x in (F(), Q(), M.from_topology()):
            for proto in range(pickle.HIGHEST_PROTOCOL + 1):
                show(lambda: pickle.dumps(x, proto))
            show(lambda: copy.copy(x)); show(lambda: copy.deepcopy(x))
            show(lambda: x.__reduce__()); show(lambda: x.__reduce_ex__(1))
            show(lambda: x.__reduce_ex__(2))
        """, (["TypeError"] * 11) * 3),
    # Once __new__ is a Python function, protocols 0 and 1 get past the
    # class's own refusal and fail only on finding the class by name.  With
    # the class reachable by name, pickling succeeds and unpickling makes an
    # instance no constructor saw: the module refuses to use it.
    "pickling once __new__ is rebound": (f"""
        import builtins, copy, pickle
        Q.__new__ = {NEW_OF}
        x = Q()
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            show(lambda: pickle.dumps(x, proto))
        show(lambda: copy.copy(x))
        builtins.PyQuarkRegistry = Q
        y = pickle.loads(pickle.dumps(x, 0))
        show(lambda: len(y))
        del builtins.PyQuarkRegistry
        """, ["_pickle.PicklingError"] * 2 + ["TypeError"] * 5 + [UNBUILT_Q]),
    "what unpickling can call": ("""
        import copyreg
        show(lambda: copyreg._reconstructor(Q, object, None))
        show(lambda: len(copyreg.__newobj__(Q))); show(lambda: copyreg.__newobj__(M))
        """, ["TypeError", "= 0", NO_CONSTRUCTOR]),
    "__class__ assignment between the classes and to and from others": ("""
        class Plain:
            __slots__ = ()
        f, q, m = F(), Q(), M.from_topology()
        for x, cls in ((q, F), (f, Q), (m, Q), (q, Plain), (Plain(), Q)):
            show(lambda: setattr(x, "__class__", cls))
        show(lambda: (type(q).__name__, len(q), len(f)))
        """, ["TypeError"] * 5 + ["= ('PyQuarkRegistry', 0, 17)"]),
    "class attributes: __bases__, __name__, __init__, __del__, __getattribute__": ("""
        class Base:
            __slots__ = ()
        show(lambda: setattr(Q, "__bases__", (Base,))); show(lambda: setattr(Q, "__bases__", (F,)))
        M.__name__ = "Renamed"
        show(lambda: M())
        Q.__init__ = lambda self: 1 / 0
        show(lambda: Q())
        del Q.__init__
        finalised = []
        Q.__del__ = lambda self: finalised.append(self)
        Q(); gc.collect()
        show(lambda: finalised)
        F.__getattribute__ = lambda self, name: 1 / 0
        f = F()
        show(lambda: f.get("b3")); show(lambda: len(f))
        """, ["TypeError", "TypeError", "TypeError: No constructor defined for Renamed",
              "ZeroDivisionError", "= []", "ZeroDivisionError", "= 17"]),
    "gc and sys.getsizeof on built and unbuilt instances": (f"""
        built = [F(), Q(), M.from_topology()]
        for cls in (F, Q, M):
            cls.__new__ = {NEW_OF}
        unbuilt = [F(), Q(), M()]
        for x in built + unbuilt:
            show(lambda: (gc.get_referents(x), gc.is_tracked(x),
                          sys.getsizeof(x) == type(x).__basicsize__))
        del built, unbuilt
        show(lambda: gc.collect() >= 0)
        """, ["= ([], False, True)"] * 6 + ["= True"]),
    "__float__ that drops, re-enters or rebinds what is_unitary uses": ("""
        import corvantis._lumeno_testing as probes
        holder = [M.from_topology()]
        class Drops:
            def __float__(self):
                holder.clear(); gc.collect(); return 0.5
        show(lambda: M.is_unitary(holder[0], Drops()))
        m = M.from_topology()
        class Nested:  # -1.0 (not unitary) only if the outer call holds access
            def __float__(self):
                held = probes.access_count(m) == 1 and m.is_unitary(0.0) and m.jarlskog() == 0.0
                return -1.0 if held and probes.access_count(m) == 1 else 0.5
        show(lambda: (m.is_unitary(Nested()), probes.access_count(m)))
        class Recurses:
            def __float__(self):
                return m.is_unitary(self)
        show(lambda: m.is_unitary(Recurses()))
        class Faults:
            def __float__(self):
                return core.py_get_constant("")
        show(lambda: m.is_unitary(Faults()))
        class Rebinds:
            def __float__(self):
                del M.is_unitary
                M.__new__ = staticmethod(lambda c: object.__new__(c))
                return M().jarlskog()
        saved = vars(M)["is_unitary"]
        show(lambda: m.is_unitary(Rebinds()))
        M.is_unitary = saved
        show(lambda: (m.is_unitary(-1), probes.access_count(m)))
        """, ["= True", "= (False, 0)", "RecursionError", EMPTY_NAME, UNBUILT_M,
              "= (False, 0)"]),
    "json.loads that drops, re-enters or rebinds what py_get_constant uses": ("""
        import builtins, json
        real = json.loads
        def drops(text):
            del sys.modules["json"]; json.loads = None; gc.collect(); return real(text)["value"]
        json.loads = drops
        show(lambda: core.py_get_constant("phi"))
        sys.modules["json"] = json
        def reenters(text):
            json.loads = real
            return core.py_get_constant("b3")["value"], real(text)["value"]
        json.loads = reenters
        show(lambda: core.py_get_constant("phi"))
        def rebinds(text):
            json.loads = lambda text: "second"; return real(text)["value"]
        json.loads = rebinds
        show(lambda: (core.py_get_constant("phi"), core.py_get_constant("phi")))
        json.loads = lambda text: core.py_get_constant("")
        show(lambda: core.py_get_constant("phi"))
        json.loads = None
        show(lambda: core.py_get_constant("phi"))
        json.loads = real
        real_import = builtins.__import__
        def forgets(name, *args, **kwargs):
            if name == "json":
                sys.modules.pop("json", None)
                return json
            return real_import(name, *args, **kwargs)
        builtins.__import__ = forgets
        show(lambda: core.py_get_constant("phi"))
        builtins.__import__ = real_import
        sys.modules["json"] = json
        show(lambda: core.py_get_constant("phi")["value"])
        """, [f"= {PHI}", f"= (24.0, {PHI})", f"= ({PHI}, 'second')", EMPTY_NAME, "TypeError",
              "KeyError: 'json'", f"= {PHI}"]),
}


def matches(line, expected):
    if ": " in expected or expected.startswith("= "):
        return line == expected
    return line.split(":", 1)[0] == expected


@pytest.mark.parametrize("name", SCENARIOS)
def test_hostile_scenario(request, name):
    body, expected = SCENARIOS[name]
    if "_lumeno_testing" in body:
        request.getfixturevalue("probes")  # skips, or fails, where the test module is missing
    lines = run_script("def scenario():\n" + textwrap.indent(textwrap.dedent(body), "    ")
                       + "\nscenario()\nprint(reference_drift())\nprint('done')\n")
    assert lines[-1] == "[0, 0, 0]", "the classes' reference counts moved"
    seen = lines[:-1]
    assert len(seen) == len(expected) and all(map(matches, seen, expected)), "\n".join(seen)
