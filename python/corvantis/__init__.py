"""corvantis: constants, quarks and the CKM matrix of the corvantis model.

The functions here answer from the native core, ``corvantis._lumeno_core``,
when it can be imported, and from the package's own pure-Python code when it
cannot; both give the same results.  ``corvantis.native`` says which one
answers.
"""

# Importing the package loads nothing outside it that a bare interpreter has
# not loaded already (no typing, no __future__), and of its own modules only
# the native core: the pure-Python twins (_pure) pull in dataclasses and
# typing, and are imported by the function that first needs them; Datasheet
# and Status (from _types, which imports typing) and __version__ (from
# _version) are imported when first asked for, by __getattr__ below.

try:
    from corvantis import _lumeno_core
except ImportError:  # the extension is not built or not importable here
    _lumeno_core = None  # type: ignore[assignment]

# The package itself, under its own name, for the annotations below: it is
# already in sys.modules while this runs, so this loads nothing.
import corvantis

# True for type checkers only, which see the imports below as if they ran.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from corvantis._types import Datasheet, Status
    from corvantis._version import __version__

__all__ = ["Datasheet", "Get", "Status", "__version__", "list_constants", "list_quarks", "native"]

#: True when the native core answers, False when the pure-Python code does.
native: bool = _lumeno_core is not None

# The annotations below are text, which names nothing at run time: help()
# and inspect.signature() show them as written.  Text that names a lazy name
# reaches it through the package ("corvantis.Datasheet"), whose __getattr__
# imports it: typing.get_type_hints() and inspect.signature(eval_str=True)
# evaluate the text in this module's globals, which hold a lazy name only
# once something has asked for it.


def list_constants() -> "list[str]":
    """The names of all known constants and formulas, in byte order."""
    if _lumeno_core is not None:
        return _lumeno_core.py_list_constants()
    from corvantis import _pure

    return _pure.list_constants()


def list_quarks() -> "list[str]":
    """The names of the six Standard Model quarks, in byte order."""
    if _lumeno_core is not None:
        return _lumeno_core.py_list_quarks()
    from corvantis import _pure

    return _pure.list_quarks()


def Get(name: "str") -> "corvantis.Datasheet":  # noqa: N802 - the package's public name
    """The datasheet of the constant `name`.

    Raises KeyError when no constant has that name (the empty name included)
    and TypeError when `name` is not a str.  A str subclass is answered for
    the text it holds, whatever its own methods say.
    """
    if _lumeno_core is None:
        from corvantis import _pure

        return _pure.get_constant(name)
    if type(name) is not str:
        if not issubclass(type(name), str):
            # The core refuses it with its TypeError, before anything runs
            # that the object could answer for itself.
            return _lumeno_core.py_get_constant(name)
        name = str.__str__(name)  # a plain copy of the text, past any override
    if not name:
        # The native core treats an empty name as a broken caller and ends
        # the call with NativeFault; the package answers it as the miss it
        # is, in the words of every other miss on both sides.
        raise KeyError("constant `` not found in registry")
    return _lumeno_core.py_get_constant(name)


# Hidden from type checkers, which take Datasheet, Status and __version__ from
# the imports above: a module __getattr__ they could see would type every
# misspelt attribute of the package instead of reporting it.
if not TYPE_CHECKING:

    def __getattr__(name):
        if name in ("Datasheet", "Status"):
            from corvantis import _types as module
        elif name == "__version__":
            from corvantis import _version as module
        else:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        value = getattr(module, name)
        globals()[name] = value  # later lookups find it without this call
        return value

    def __dir__():
        # Without the package's own name, bound above for the annotations:
        # corvantis.corvantis is no attribute to offer.
        return sorted((set(globals()) - {"corvantis"}) | set(__all__))
