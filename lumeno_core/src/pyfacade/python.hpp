// The one way the facade includes the CPython API: first, with the sizes clean.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#error "_lumeno_core needs CPython 3.12 or newer"
#endif
#ifdef Py_GIL_DISABLED
#error "_lumeno_core needs an interpreter with the global interpreter lock"
#endif
#ifdef Py_LIMITED_API
#error "_lumeno_core uses the version-specific API, not the limited API"
#endif
