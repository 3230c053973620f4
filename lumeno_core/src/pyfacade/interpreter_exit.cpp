// Noticing the interpreter's exit, and dropping references with it in mind.
#include "pyfacade/interpreter_exit.hpp"

#include "pyfacade/error.hpp"
#include "pyfacade/ref.hpp"
#include "pyfacade/registration.hpp"

namespace lumeno::py {
namespace detail {

std::atomic<bool> exit_begun{false};

}  // namespace detail

namespace {

bool watching = false;  // the atexit callback is registered

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The atexit callback.  It runs on the thread that exits, with the lock.
PyObject* note_exit_begun(PyObject*, PyObject*) {
    detail::exit_begun.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_begun_def = {
    "_note_exit_begun", &note_exit_begun, METH_NOARGS,
    "_note_exit_begun()\n--\n\n"
    "Called by atexit: references dropped from now on check for the interpreter lock."};

}  // namespace

void Ref::drop(PyObject* object) {
    // Without the lock once the exit has begun, the thread is being ended
    // (see ~Ref): the reference is kept, and the object with it.
    if (interpreter_exit_begun() && !holds_interpreter_lock()) [[unlikely]]
        return;
    Py_DECREF(object);
}

Result<void> watch_interpreter_exit() {
    if (watching) return {};
    // Imported while the interpreter finalizes: its atexit callbacks have run.
    if (interpreter_finalizing()) {
        detail::exit_begun.store(true, std::memory_order_release);
        return {};
    }
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return std::unexpected(fetch_error());
    Ref callback = Ref::steal(PyCFunction_New(&note_exit_begun_def, nullptr));
    if (!callback) return std::unexpected(fetch_error());
    Ref registered =
        Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    if (!registered) return std::unexpected(fetch_error());
    watching = true;
    return {};
}

}  // namespace lumeno::py
