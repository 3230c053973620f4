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
// The abi3 build (LUMENO_LIMITED_API) sees the limited API of 3.12, and so
// runs on every later version: what it cannot reach there is chosen at run
// time, by Py_Version, never by the headers it was built with.
#if defined(Py_LIMITED_API) && Py_LIMITED_API != 0x030C0000
#error "_lumeno_core's abi3 build is made against the limited API of CPython 3.12"
#endif
