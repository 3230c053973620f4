// The call guard: every entry point from the interpreter runs its body in
// one of these.  Nothing escapes as a C++ exception; every failure leaves as
// a Python exception and the entry's failure value.
#pragma once

#include "pyfacade/python.hpp"

#include "pyfacade/error.hpp"
#include "pyfacade/ref.hpp"

namespace lumeno::py {
namespace detail {

// Called from a catch block: turns the exception in flight into the Python
// exception it stands for (NativeFault, or MemoryError for exhausted native
// memory).  Kept out of line so that the fast path carries none of it.
[[gnu::cold, gnu::noinline]] void raise_in_flight_exception() noexcept;

// Reports the pending exception through sys.unraisablehook, leaving any
// exception that was pending before the destructor ran as it was.
[[gnu::cold, gnu::noinline]] void report_unraisable(PyObject* earlier_exception) noexcept;

}  // namespace detail

// For entries that return an object: the body returns Result<Ref>.  Hot
// entries mark their body lambda [[gnu::always_inline]], so that the guard,
// the body and its Result fold into the one function the interpreter calls.
template <class Body>
[[gnu::always_inline]] inline PyObject* guard_object(Body&& body) noexcept {
    try {
        Result<Ref> result = body();
        if (result) [[likely]]
            return result->release();
        std::move(result).error().raise();
    } catch (...) {
        detail::raise_in_flight_exception();
    }
    return nullptr;
}

// For __len__: the body returns Result<Py_ssize_t>; -1 on failure.
template <class Body>
[[gnu::always_inline]] inline Py_ssize_t guard_length(Body&& body) noexcept {
    try {
        Result<Py_ssize_t> result = body();
        if (result) [[likely]]
            return *result;
        std::move(result).error().raise();
    } catch (...) {
        detail::raise_in_flight_exception();
    }
    return -1;
}

// For instance destruction, which has no failure value: a failure is raised
// and at once reported as unraisable, and destruction returns normally.
template <class Body>
inline void guard_destructor(Body&& body) noexcept {
    // A destructor may run while an exception is propagating; keep it aside
    // so the body and a failure report cannot disturb it.
    PyObject* earlier = PyErr_GetRaisedException();
    bool failed = false;
    try {
        Result<void> result = body();
        if (!result) {
            std::move(result).error().raise();
            failed = true;
        }
    } catch (...) {
        detail::raise_in_flight_exception();
        failed = true;
    }
    if (failed) [[unlikely]] {
        detail::report_unraisable(earlier);
    } else if (earlier != nullptr) {
        PyErr_SetRaisedException(earlier);
    }
}

}  // namespace lumeno::py
