"""corvantis.Get given names that are not plain str, on both sides: each
object is made and asked for in a child process where the native core
answers and in one where the pure-Python twins do, and both give what the
native core gives: its TypeError for what is not a str, and the answer for
the text a str subclass holds, whatever the object says of itself."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import corvantis

# The hostile objects, defined in each child.
CLASSES = """
class Refused(Exception):
    pass

class Ambiguous:
    # What an array's comparison gives: a truth value that refuses to be one.
    def __bool__(self):
        raise ValueError("The truth value of an array with more than one element is ambiguous")

class ArrayLike:
    def __eq__(self, other):
        return Ambiguous()
    __hash__ = None

class EqRaises:
    def __eq__(self, other):
        raise Refused("__eq__")
    __hash__ = object.__hash__

class EqTrue:
    def __eq__(self, other):
        return True
    __hash__ = object.__hash__

class PosesAsStr:
    __class__ = property(lambda self: str)

class ClassRaises:
    @property
    def __class__(self):
        raise Refused("__class__")

class NamedStr(type):
    __name__ = property(lambda cls: "str")

class Renamed(metaclass=NamedStr):
    pass

class StrEqTrue(str):
    def __eq__(self, other):
        return True
    __hash__ = str.__hash__

class StrLikePhi(str):
    # Hashes and compares as "phi", whatever its text.
    def __eq__(self, other):
        return other == "phi"
    def __hash__(self):
        return hash("phi")

class StrShown(str):
    def __str__(self):
        return "SHOWN"
    def __repr__(self):
        return "'SHOWN'"
    def __format__(self, format_spec):
        return "SHOWN"

class StrEmptyLooking(str):
    def __len__(self):
        return 0
    def __bool__(self):
        return False

class StrFullLooking(str):
    def __len__(self):
        return 3
    def __bool__(self):
        return True
    def __eq__(self, other):
        return False
    __hash__ = str.__hash__

class StrEncodes(str):
    def encode(self, *args, **kwargs):
        return b"zzz"
"""

NOT_A_STR = "argument 'name': '{}' object cannot be converted to 'str'"


def miss(text):
    return ("KeyError", repr((f"constant `{text}` not found in registry",)))


def refused(type_name):
    return ("TypeError", repr((NOT_A_STR.format(type_name),)))


PHI = ("value", repr({"name": "phi", "status": "Seed", "uncertainty": None,
                      "units": "dimensionless", "value": 1.618033988749895}))
SURROGATE = ("UnicodeEncodeError", repr(("utf-8", "\ud800", 0, 1, "surrogates not allowed")))

# id: (the expression that makes the object, what both sides answer)
CASES = {
    "array-like __eq__": ("ArrayLike()", refused("ArrayLike")),
    "__eq__ raises": ("EqRaises()", refused("EqRaises")),
    "__eq__ always True": ("EqTrue()", refused("EqTrue")),
    "__class__ poses as str": ("PosesAsStr()", refused("PosesAsStr")),
    "__class__ raises": ("ClassRaises()", refused("ClassRaises")),
    "metaclass renames the type": ("Renamed()", refused("Renamed")),
    "str subclass, __eq__ always True": ("StrEqTrue('phi')", PHI),
    "str subclass, __eq__ always True, empty": ("StrEqTrue('')", miss("")),
    "str subclass, hashes and compares as phi": ("StrLikePhi('zzz')", miss("zzz")),
    "str subclass, __str__ overridden": ("StrShown('zzz')", miss("zzz")),
    "str subclass, __str__ overridden, found": ("StrShown('phi')", PHI),
    "str subclass, looks empty": ("StrEmptyLooking('phi')", PHI),
    "str subclass, empty, looks full": ("StrFullLooking('')", miss("")),
    "str subclass, encode overridden": ("StrEncodes('\\ud800')", SURROGATE),
}

CHILD = """
import json, sys
sys.path.insert(0, {root!r})
if not {native!r}:
    sys.modules["corvantis._lumeno_core"] = None  # as if the extension were not built
import corvantis
{classes}
def outcome(call, obj):
    try:
        return ["value", repr(call(obj))]
    except BaseException as error:  # NativeFault derives from BaseException
        return [type(error).__name__, repr(error.args)]
if {native!r}:
    from corvantis import _lumeno_core as core
    direct = core.py_get_constant
else:
    from corvantis import _pure
    direct = _pure.get_constant
out = {{"native": corvantis.native, "Get": {{}}, "direct": {{}}}}
for case, source in {cases!r}.items():
    out["Get"][case] = outcome(corvantis.Get, eval(source))
    out["direct"][case] = outcome(direct, eval(source))
print(json.dumps(out))
"""


def answers(native):
    source = CHILD.format(root=str(Path(corvantis.__file__).parent.parent), native=native,
                          classes=CLASSES,
                          cases={case: source for case, (source, _) in CASES.items()})
    child = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["native"] is native
    return out


@pytest.fixture(scope="module")
def sides():
    return {"native": answers(True), "pure": answers(False)}


@pytest.mark.needs_core
@pytest.mark.parametrize("case", CASES)
def test_both_sides_answer_for_the_text_or_refuse_the_type(sides, case):
    expected = CASES[case][1]
    native, pure = sides["native"], sides["pure"]
    assert tuple(native["Get"][case]) == expected
    assert tuple(pure["Get"][case]) == expected
    assert tuple(pure["direct"][case]) == expected
    # The package's answer is the native core's own, but for the empty text,
    # which the core refuses as a broken caller and the package answers as a
    # miss.
    if expected == miss(""):
        assert native["direct"][case][0] == "NativeFault"
    else:
        assert tuple(native["direct"][case]) == expected
