"""Native core of the corvantis package, implemented in C++. Wired as `corvantis._lumeno_core`.

Besides the exceptions each entry documents, one more can leave the module:
``native_runtime.NativeFault``, raised when native code fails unrecoverably.
``py_get_constant("")`` raises it, since an empty name is a broken caller.
It derives from BaseException, not Exception, so ``except Exception`` does not
catch it; it is not an attribute of this module.
"""

from typing import Final, Never, SupportsFloat, SupportsIndex, final

from corvantis._types import Datasheet

__all__ = [
    "PyFormulasRegistry",
    "PyQuarkRegistry",
    "PyCKMMatrix",
    "py_list_constants",
    "py_list_quarks",
    "py_get_constant",
    "__version__",
]

__version__: Final[str]

@final
class PyFormulasRegistry:
    """Python wrapper for [`FormulasRegistry`]."""

    def __new__(cls) -> PyFormulasRegistry: ...
    def __len__(self) -> int: ...
    def get(self, name: str) -> float:
        """Retrieve the numeric value for `name`.

        Raises KeyError when the registry holds no constant of that name.
        """
    @staticmethod
    def version() -> str:
        """Library-version round-trip helper."""

@final
class PyQuarkRegistry:
    """Python wrapper for [`QuarkRegistry`]."""

    def __new__(cls) -> PyQuarkRegistry: ...
    def __len__(self) -> int: ...

@final
class PyCKMMatrix:
    """Python wrapper for [`CKMMatrix`].

    There is no constructor: calling the class raises TypeError; instances
    come from `from_topology()`.
    """

    # A parameter that no argument can fill: type checkers flag every call
    # of the class, which always raises TypeError at run time.
    def __new__(cls, no_constructor: Never, /) -> PyCKMMatrix: ...

    @staticmethod
    def from_topology() -> PyCKMMatrix:
        """Build the CKM matrix from the underlying topology."""
    def is_unitary(self, tol: SupportsFloat | SupportsIndex) -> bool:
        """`True` when the matrix is unitary within `tol`."""
    def jarlskog(self) -> float:
        """CP-violation Jarlskog invariant J."""

def py_list_constants() -> list[str]:
    """Returns all known constant names from the FormulasRegistry."""

def py_list_quarks() -> list[str]:
    """Returns all SM quark names from the QuarkRegistry."""

def py_get_constant(name: str) -> Datasheet:
    """Returns a JSON-serialised dict with `name`, `value`, `units`,
    `uncertainty`, and `status` fields.

    Raises KeyError when `name` is not in the registry.
    """
