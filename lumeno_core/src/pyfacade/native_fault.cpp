// The NativeFault class, raising it, and resuming one that came back from
// Python code.
#include "pyfacade/native_fault.hpp"

#include <cstdio>
#include <string>

#include "runtime/failure.hpp"

namespace lumeno::py {
namespace {

constexpr const char* kNativeFaultDoc =
    "\n"
    "Raised when native code called from Python fails unrecoverably.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "it typically propagates all the way up the stack and makes the\n"
    "interpreter exit.\n";

constexpr const char* kUnprintableMessage = "NativeFault (its message could not be read)";

PyObject* g_native_fault = nullptr;  // created once, never released

// str(exception) as UTF-8, or the fixed text when that fails.
std::string message_of(PyObject* exception) {
    Ref text = Ref::steal(PyObject_Str(exception));
    if (text) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return kUnprintableMessage;
}

}  // namespace

PyObject* native_fault_class() noexcept {
    if (g_native_fault == nullptr) {
        g_native_fault = PyErr_NewExceptionWithDoc("native_runtime.NativeFault", kNativeFaultDoc,
                                                   PyExc_BaseException, nullptr);
    }
    return g_native_fault;
}

PyObject* native_fault_class_if_created() noexcept {
    return g_native_fault;
}

void raise_native_fault(std::string_view message) {
    PyObject* fault = native_fault_class();
    if (fault == nullptr) {
        Py_FatalError("_lumeno_core: could not create the NativeFault class");
    }
    // "replace" so that no message text can keep the exception from being made.
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(fault, text.get());
    // PyErr_SetObject raises whatever went wrong creating the instance in
    // its place; only a NativeFault may leave here.
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr || !PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(fault))) {
        Py_FatalError("_lumeno_core: could not raise NativeFault for an unrecoverable failure");
    }
    PyErr_SetRaisedException(raised);
}

void resume_native_fault(Ref exception) {
    std::string message = message_of(exception.get());
    std::fputs(
        "_lumeno_core: resuming a native failure that was raised further down the stack\n"
        "_lumeno_core: the Python stack trace follows\n",
        stderr);
    std::fflush(stderr);
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    runtime::resume(std::move(message));
}

}  // namespace lumeno::py
