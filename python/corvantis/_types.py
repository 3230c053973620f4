"""Types shared by the package's pure-Python code and the native core's stubs."""

from __future__ import annotations

from typing import Literal, TypedDict

Status = Literal["Seed", "Cached", "Pending", "External"]


class Datasheet(TypedDict):
    """The datasheet of one constant, with its keys in this order."""

    name: str
    status: Status
    uncertainty: float | None
    units: str
    value: float | None
