// The interpreter's exit as the references we hold see it: from the moment
// it begins, a thread unwinding through our frames may no longer hold the
// interpreter lock, and what it holds must then be left alone.
//
// CPython 3.12 and 3.13 end a daemon thread that asks for the lock back
// while the interpreter finalizes: take_gil calls pthread_exit, whose
// unwinding runs the destructors in each of our frames on the way out.  The
// thread state was cleared before the lock was given away (3.12:
// _Py_HandlePending and PyEval_SaveThread; 3.13: _PyThreadState_Detach) and
// is set again only after take_gil returns, which it never does here.
//
// Asking for the thread state costs a call into the interpreter, on shared
// builds a thread-local lookup as well: too much for every reference a call
// drops.  So the question is asked only after the exit has begun.  A flag
// set by an atexit callback says so: CPython runs those callbacks before it
// marks the runtime finalizing, and ends no thread before that mark.  A
// thread being ended has seen the mark, which the exiting thread made after
// setting the flag.
#pragma once

#include "pyfacade/python.hpp"

#include <atomic>

namespace lumeno::py {
namespace detail {

// Set once the interpreter has begun to exit; never cleared.
extern std::atomic<bool> exit_begun;

}  // namespace detail

[[gnu::always_inline]] inline bool interpreter_exit_begun() noexcept {
    return detail::exit_begun.load(std::memory_order_relaxed);
}

// Whether this thread holds the interpreter lock: it has a current thread
// state.
[[gnu::always_inline]] inline bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

}  // namespace lumeno::py
