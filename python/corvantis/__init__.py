"""corvantis: constants, quarks and the CKM matrix of the corvantis model.

The functions here answer from the native core, ``corvantis._lumeno_core``,
when it can be imported, and from the package's own pure-Python code when it
cannot; both give the same results.  ``corvantis.native`` says which one
answers.

The environment variable ``CORVANTIS_CORE``, read once when the package is
imported, chooses the side: ``native`` requires the native core (the import
fails with ImportError when it cannot be loaded), ``pure`` uses the
pure-Python code alone and never loads the core; unset, empty or ``auto``
uses the core when it loads.  A core that is installed but fails to load
(a damaged file, one built for another machine) is reported once, with a
RuntimeWarning that names the file and the loader's reason; a core that is
not there, or that refuses by design (in a sub-interpreter), is not.
"""

# Importing the package loads nothing outside it that a bare interpreter has
# not loaded already (no typing, no __future__, not even os), and of its own
# modules only the native core: the pure-Python twins (_pure) pull in
# dataclasses and typing, and are imported by the function that first needs
# them; Datasheet and Status (from _types, which imports typing) and
# __version__ (from _version) are imported when first asked for, by
# __getattr__ below.  warnings is imported only to report a broken core.

import sys

# The package itself, under its own name, for the annotations below: it is
# already in sys.modules while this runs, so this loads nothing.
import corvantis

# True for type checkers only, which see the imports below as if they ran.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import ModuleType

    from corvantis._types import Datasheet, Status
    from corvantis._version import __version__

__all__ = ["Datasheet", "Get", "Status", "__version__", "list_constants", "list_quarks", "native"]

_SWITCH = "CORVANTIS_CORE"
_CORE_NAME = "corvantis._lumeno_core"


def _switch() -> "str":
    """The value of CORVANTIS_CORE, read without importing os: from
    os.environ when os is loaded (so a change made there before the import
    counts), else from the environment the process started with."""
    os = sys.modules.get("os")
    if os is not None:
        value: str = os.environ.get(_SWITCH, "")
        return value
    if sys.platform == "win32":  # whose environment is keyed by str
        from nt import environ

        return environ.get(_SWITCH, "")
    from posix import environ

    return environ.get(_SWITCH.encode(), b"").decode("utf-8", "surrogateescape")


def _report_broken(error: "ImportError") -> None:
    """Warns that a core which is there did not load, naming the file and the
    loader's reason (the loader's text often starts with the file: it is
    said once)."""
    import warnings

    reason = str(error)
    if error.path and reason.startswith(error.path + ": "):
        reason = reason[len(error.path) + 2:]
    warnings.warn(
        f"corvantis: the native core {error.path} could not be loaded ({reason}); the "
        f"pure-Python code answers instead. Set {_SWITCH}=native to make this an error, "
        f"or {_SWITCH}=pure to use the pure-Python code alone.",
        RuntimeWarning, stacklevel=4)  # the frame that imports corvantis


def _load_core() -> "ModuleType | None":
    """The native core, or None where the pure-Python code answers."""
    switch = _switch().strip().lower()
    if switch == "pure":
        return None
    if switch not in ("", "auto", "native"):
        raise ImportError(f"{_SWITCH}={_switch()!r}: set it to 'native' (require the native "
                          "core), 'pure' (the pure-Python code alone), or leave it unset")
    try:
        # The dotted form raises the loader's own error; `from corvantis
        # import` would turn a missing core into "cannot import name".
        import corvantis._lumeno_core as core
    except ImportError as error:
        if switch == "native":
            raise ImportError(f"{_SWITCH}=native, and the native core {_CORE_NAME} could not "
                              f"be imported: {error}", name=_CORE_NAME,
                              path=error.path) from error
        # A file the loader found and could not load carries its path; a core
        # that is absent (or built for another interpreter, whose file this one
        # does not look for) raises ModuleNotFoundError, and one that refuses a
        # sub-interpreter raises from its own initialisation, with no path.
        if error.path is not None and not isinstance(error, ModuleNotFoundError):
            _report_broken(error)
        return None
    return core


# Bound under another name than the submodule's: where the core is not
# loaded, corvantis has no attribute _lumeno_core, so that
# `from corvantis import _lumeno_core` raises ImportError, as for any module
# that is not there, instead of handing out None.
if TYPE_CHECKING:  # the core as its stubs describe it
    from corvantis import _lumeno_core as _core
else:
    _core = _load_core()

#: True when the native core answers, False when the pure-Python code does.
native: bool = _core is not None

# The annotations below are text, which names nothing at run time: help()
# and inspect.signature() show them as written.  Text that names a lazy name
# reaches it through the package ("corvantis.Datasheet"), whose __getattr__
# imports it: typing.get_type_hints() and inspect.signature(eval_str=True)
# evaluate the text in this module's globals, which hold a lazy name only
# once something has asked for it.


def list_constants() -> "list[str]":
    """The names of all known constants and formulas, in byte order."""
    if _core is not None:
        return _core.py_list_constants()
    from corvantis import _pure

    return _pure.list_constants()


def list_quarks() -> "list[str]":
    """The names of the six Standard Model quarks, in byte order."""
    if _core is not None:
        return _core.py_list_quarks()
    from corvantis import _pure

    return _pure.list_quarks()


def Get(name: "str") -> "corvantis.Datasheet":  # noqa: N802 - the package's public name
    """The datasheet of the constant `name`.

    Raises KeyError when no constant has that name (the empty name included)
    and TypeError when `name` is not a str.  A str subclass is answered for
    the text it holds, whatever its own methods say.
    """
    if _core is None:
        from corvantis import _pure

        return _pure.get_constant(name)
    if type(name) is not str:
        if not issubclass(type(name), str):
            # The core refuses it with its TypeError, before anything runs
            # that the object could answer for itself.
            return _core.py_get_constant(name)
        name = str.__str__(name)  # a plain copy of the text, past any override
    if not name:
        # The native core treats an empty name as a broken caller and ends
        # the call with NativeFault; the package answers it as the miss it
        # is, in the words of every other miss on both sides.
        raise KeyError("constant `` not found in registry")
    return _core.py_get_constant(name)


# Hidden from type checkers, which take Datasheet, Status and __version__ from
# the imports above: a module __getattr__ they could see would type every
# misspelt attribute of the package instead of reporting it.
if not TYPE_CHECKING:

    def __getattr__(name):
        if name in ("Datasheet", "Status"):
            from corvantis import _types

            value = getattr(_types, name)
        elif name == "__version__":
            value = _version()
        else:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        globals()[name] = value  # later lookups find it without this call
        return value

    def __dir__():
        # Without the package's own name, bound above for the annotations:
        # corvantis.corvantis is no attribute to offer.
        return sorted((set(globals()) - {"corvantis"}) | set(__all__))


def _version() -> "str":
    """The version the build wrote into _version.py; in a source checkout,
    which has none, the one its pyproject.toml gives; else "0+unknown"."""
    try:
        from corvantis._version import __version__ as version
    except ModuleNotFoundError as error:
        if error.name != "corvantis._version":
            raise
    else:
        return version
    import os
    import tomllib

    # python/corvantis/__init__.py -> the checkout's pyproject.toml
    pyproject = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "pyproject.toml")
    try:
        with open(pyproject, "rb") as file:
            project = tomllib.load(file).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        return "0+unknown"
    version = project.get("version")
    if project.get("name") == "corvantis" and isinstance(version, str):
        return version
    return "0+unknown"
