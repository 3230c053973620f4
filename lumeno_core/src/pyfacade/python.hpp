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

// The accessors and calls that both builds use but the two APIs spell
// differently, each spelled here once.
namespace lumeno::py {

// The spelling of an accessor in the build's API: the limited API hides a
// tuple's layout, and so the tuple and dict macros, and there the checked
// function of the same name reads the object instead.  On the tuples and
// dicts these helpers are given, at an index within the tuple, the checked
// functions cannot fail.
#if defined(Py_LIMITED_API)
#define LUMENO_CHECKED_OR_MACRO(checked, macro) checked
#else
#define LUMENO_CHECKED_OR_MACRO(checked, macro) macro
#endif

// A tuple's size.
inline Py_ssize_t tuple_size(PyObject* tuple) {
    return LUMENO_CHECKED_OR_MACRO(PyTuple_Size, PyTuple_GET_SIZE)(tuple);
}

// A tuple's item at an index within it, borrowed.
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t index) {
    return LUMENO_CHECKED_OR_MACRO(PyTuple_GetItem, PyTuple_GET_ITEM)(tuple, index);
}

// A dict's size.
inline Py_ssize_t dict_size(PyObject* dict) {
    return LUMENO_CHECKED_OR_MACRO(PyDict_Size, PyDict_GET_SIZE)(dict);
}

#undef LUMENO_CHECKED_OR_MACRO

// callable(arg): a new reference, or null with the error set.  The shortcut
// is not in the limited API; the vectorcall it wraps is, with the same
// argument and result.
inline PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
#if defined(Py_LIMITED_API)
    PyObject* args[] = {arg};
    return PyObject_Vectorcall(callable, args, 1, nullptr);
#else
    return PyObject_CallOneArg(callable, arg);
#endif
}

// object.name(arg), `name` a str: a new reference, or null with the error
// set.  The limited API's method call is the vectorcall itself, the object
// first among the arguments, as the method's self.
inline PyObject* call_method_one_arg(PyObject* object, PyObject* name, PyObject* arg) {
#if defined(Py_LIMITED_API)
    PyObject* args[] = {object, arg};
    return PyObject_VectorcallMethod(name, args, 2, nullptr);
#else
    return PyObject_CallMethodOneArg(object, name, arg);
#endif
}

}  // namespace lumeno::py
