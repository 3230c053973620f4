"""Shared fixtures: the module under test and its internal test module."""

import importlib
import os

import pytest
from hypothesis import HealthCheck, settings

settings.register_profile(
    "default", deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
# Sanitizer builds run several times slower: fewer examples, no deadline.
settings.register_profile(
    "sanitized",
    max_examples=40,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


@pytest.fixture(scope="session")
def core():
    return importlib.import_module("corvantis._lumeno_core")


@pytest.fixture(scope="session")
def probes():
    try:
        return importlib.import_module("corvantis._lumeno_testing")
    except ImportError:  # pragma: no cover - only in a build without the option
        pytest.skip("the internal test module is not built (LUMENO_TESTING=OFF)")
