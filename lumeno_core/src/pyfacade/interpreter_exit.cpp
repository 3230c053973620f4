// Dropping references with the interpreter's exit in mind.
#include "pyfacade/interpreter_exit.hpp"

#include "pyfacade/ref.hpp"

namespace lumeno::py {

void Ref::drop(PyObject* object) {
    // Without the lock once the exit has begun, the thread is being ended
    // (see ~Ref): the reference is kept, and the object with it.
    if (interpreter_exit_begun() && !holds_interpreter_lock()) [[unlikely]]
        return;
    Py_DECREF(object);
}

}  // namespace lumeno::py
