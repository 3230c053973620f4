// The rule for a thread that has no thread state: it never touches a
// reference or an instance.  Each place that could meet such a thread tests
// has_thread_state() below and points here.
//
// Every thread in our code holds the interpreter lock, and so has a thread
// state, but one: on CPython 3.12 and 3.13, a daemon thread that asks for
// the lock back while the interpreter finalizes, inside Python code one of
// our calls ran (json.loads, a __float__, a __del__), is ended by
// pthread_exit, whose forced unwind runs the destructors in our frames (the
// call guard lets it pass: call_guard.hpp).  Its thread state was detached
// before it gave the lock away and is never attached again.  A count changed
// there would race the finalizing thread; one left alone only keeps an
// object alive in a process that is ending.
//
// The test is the thread state alone: one call, which reads a thread-local.
// Py_IsFinalizing() would not do: on 3.12 the decision to end the thread
// reads the interpreter's finalizing mark, which is set just before the
// runtime's mark that Py_IsFinalizing() reads.
//
// The limited API has no call that reads the thread state without failing
// when there is none: PyThreadState_Get() ends the process then, and
// PyGILState_Check() answers yes for every thread once any sub-interpreter
// was made.  So the abi3 build finds the interpreter's own unchecked read
// when it is imported (find_thread_state_reader below), by the name the
// running version exports, and refuses to be imported where it finds none.
#pragma once

#include "pyfacade/python.hpp"

namespace lumeno::py {

#if defined(Py_LIMITED_API)
namespace detail {
// The interpreter's unchecked read of the thread state.  Until the module is
// initialised it is the checked one: the import runs on a thread that holds
// the lock.
extern PyThreadState* (*read_thread_state)();
}  // namespace detail

// Finds the unchecked read of the running interpreter: null when found, else
// the name it looked for, and the module refuses to be imported.  First thing
// in the initialisation.
[[nodiscard]] const char* find_thread_state_reader() noexcept;
#endif

// Whether this thread has a thread state, and so holds the interpreter lock.
[[gnu::always_inline]] inline bool has_thread_state() noexcept {
#if defined(Py_LIMITED_API)
    return detail::read_thread_state() != nullptr;
#elif PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

}  // namespace lumeno::py
