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
// builds a thread-local lookup as well.  So it is asked only once the
// runtime is marked finalizing, which CPython does before it ends or parks
// any thread, and which costs one call to read; until then every thread in
// a call holds the lock.  No module is imported and no callback registered
// for this, so nothing a program does (clearing atexit, say) can hide the
// exit from it.
#pragma once

#include "pyfacade/python.hpp"

namespace lumeno::py {

// Whether the interpreter is finalizing: once it is, a thread unwinding our
// frames may be one that no longer holds the lock.
[[gnu::always_inline]] inline bool interpreter_exit_begun() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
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
