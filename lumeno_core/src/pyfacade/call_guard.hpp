// The call guard: every entry point from the interpreter runs its body in
// one of these.  No C++ exception escapes; every failure leaves as a Python
// exception and the entry's failure value.
//
// One unwinding does pass through, on purpose: the forced unwind
// (abi::__forced_unwind) with which pthread_exit ends a thread.  CPython 3.12
// and 3.13 end a daemon thread that way at exit, on a thread that has no
// thread state any more (thread_state.hpp), so nothing may be raised or
// reported; and a forced unwind that is caught must be thrown on, or the C
// library aborts the process.  So the catch (...) that every guard reaches,
// in raise_in_flight_exception, throws it on before anything else.
//
// It is told apart inside catch (...) rather than by a handler of its own
// type: a forced unwind carries no exception object (glibc gives it no C++
// exception class), so such a handler binds its reference to null, which
// UndefinedBehaviorSanitizer rightly reports.  For the same reason
// std::current_exception() is empty for it, and for no C++ exception.
//
// That is also why neither the guards nor the entry points the interpreter
// calls are noexcept: a forced unwind that reaches a noexcept frame ends in
// std::terminate.  They still let no C++ exception out, of whatever type;
// the guard catches all of those.
//
// With libc++ (the wheels' C++ library) the forced unwind cannot be thrown
// on: libc++abi's rethrow of an unwinding that is not a C++ exception starts
// a new search for a handler, which finds none and terminates.  There the
// thread stays in the catch block instead, parked until the process ends,
// as CPython 3.14 and later park such threads themselves (see
// raise_in_flight_exception).
#pragma once

#include "pyfacade/python.hpp"

#include <exception>
#include <memory>
#include <new>

#include "pyfacade/error.hpp"
#include "pyfacade/ref.hpp"

namespace lumeno::py {
namespace detail {

// Called from a catch block: turns the exception in flight into the Python
// exception it stands for (NativeFault, or MemoryError for exhausted native
// memory), or throws on the forced unwind that ends the thread.  Kept out of
// line so that the fast path carries none of it.  Not noexcept: raising
// NativeFault calls its class, whose __init__ Python code may have replaced,
// and the forced unwind passes through it.
[[gnu::cold, gnu::noinline]] void raise_in_flight_exception();

// Reports the pending exception through sys.unraisablehook, leaving any
// exception that was pending before the destructor ran as it was.  Not
// noexcept: the hook may be Python code.
[[gnu::cold, gnu::noinline]] void report_unraisable(PyObject* earlier_exception);

// Where guard_object keeps what its body returned.  A successful Result
// owns nothing once its Ref is released, so its life ends without the
// destructor call, which would do nothing: since ~Ref may throw, GCC keeps
// std::expected's destructor out of line in some entries, and every
// successful call would pay a call for it.  A failed Result is destroyed.
union ObjectResultSlot {
    ObjectResultSlot() noexcept {}
    ~ObjectResultSlot() {}
    Result<Ref> result;
};

}  // namespace detail

// For entries that return an object: the body returns Result<Ref>.  Hot
// entries mark their body lambda [[gnu::always_inline]], so that the guard,
// the body and its Result fold into the one function the interpreter calls.
template <class Body>
[[gnu::always_inline]] inline PyObject* guard_object(Body&& body) {
    try {
        detail::ObjectResultSlot slot;
        Result<Ref>& result = *::new (&slot.result) Result<Ref>(body());
        if (result) [[likely]]
            return result->release();
        std::move(result).error().raise();
        std::destroy_at(&result);
    } catch (...) {
        detail::raise_in_flight_exception();
    }
    return nullptr;
}

// For __len__: the body returns Result<Py_ssize_t>; -1 on failure.
template <class Body>
[[gnu::always_inline]] inline Py_ssize_t guard_length(Body&& body) {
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
inline void guard_destructor(Body&& body) {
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
