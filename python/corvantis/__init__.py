"""corvantis: constants, quarks and the CKM matrix of the corvantis model.

The functions here answer from the native core, ``corvantis._lumeno_core``,
when it can be imported, and from the package's own pure-Python code when it
cannot; both give the same results.  ``corvantis.native`` says which one
answers.
"""

from __future__ import annotations

from corvantis import _pure
from corvantis._types import Datasheet, Status
from corvantis._version import __version__

try:
    from corvantis import _lumeno_core
except ImportError:  # the extension is not built or not importable here
    _lumeno_core = None  # type: ignore[assignment]

__all__ = ["Datasheet", "Get", "Status", "__version__", "list_constants", "list_quarks", "native"]

#: True when the native core answers, False when the pure-Python code does.
native: bool = _lumeno_core is not None


def list_constants() -> list[str]:
    """The names of all known constants and formulas, in byte order."""
    if _lumeno_core is not None:
        return _lumeno_core.py_list_constants()
    return _pure.list_constants()


def list_quarks() -> list[str]:
    """The names of the six Standard Model quarks, in byte order."""
    if _lumeno_core is not None:
        return _lumeno_core.py_list_quarks()
    return _pure.list_quarks()


def Get(name: str) -> Datasheet:  # noqa: N802 - the package's public name
    """The datasheet of the constant `name`.

    Raises KeyError when no constant has that name (the empty name included)
    and TypeError when `name` is not a str.
    """
    if _lumeno_core is not None:
        if name == "":
            # The native core treats an empty name as a broken caller and ends
            # the call with NativeFault; the package answers it as the miss
            # it is, the same way on both sides.
            raise KeyError(_pure.not_found_message(name))
        return _lumeno_core.py_get_constant(name)
    return _pure.get_constant(name)
