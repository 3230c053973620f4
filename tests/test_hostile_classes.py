"""Python code that makes, alters or tears down the module's classes and
their instances in ways the classes never planned for.  Each script runs in
a child interpreter, so a crash fails its test instead of ending the run;
every script prints what it saw and ends with "done"."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""\
    import gc, sys
    from corvantis import _lumeno_core as core

    def outcome(call):
        try:
            return repr(call())
        except BaseException as error:
            return f"{type(error).__name__}: {error}"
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
    "PyFormulasRegistry": ("core.PyFormulasRegistry()", ["len(x)", "x.get('b3')", "x.get(name='b3')"]),
    "PyQuarkRegistry": ("core.PyQuarkRegistry()", ["len(x)"]),
    "PyCKMMatrix": ("core.PyCKMMatrix.from_topology()", ["x.jarlskog()", "x.is_unitary(0.0)"]),
}


@pytest.mark.parametrize("name", UNBUILT)
def test_instance_made_without_its_constructor(name):
    normal, calls = UNBUILT[name]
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
    assert not lines[len(calls) + 1].startswith(("ValueError", "TypeError"))
