// NativeFault: the exception class through which an unrecoverable native
// failure reaches Python.
#pragma once

#include "pyfacade/python.hpp"

#include <string_view>

#include "pyfacade/ref.hpp"

namespace lumeno::py {

// The class native_runtime.NativeFault, derived directly from BaseException,
// created on first need and kept for the life of the process.  Null, with the
// interpreter's error pending, if it cannot be created.
[[nodiscard]] PyObject* native_fault_class() noexcept;

// The class if it exists yet, without creating it.
[[nodiscard]] PyObject* native_fault_class_if_created() noexcept;

// Raises NativeFault(message).  If even that cannot be done, the process
// ends with a message on standard error: no failure crosses back into the
// interpreter unconverted.  Not noexcept: the class is mutable, and an
// __init__ given to it in Python runs here.
void raise_native_fault(std::string_view message);

// For a NativeFault fetched after a call into Python: writes two banner
// lines and the exception with its traceback to standard error, then
// resumes the native failure with the exception's message.
[[noreturn]] void resume_native_fault(Ref exception);

}  // namespace lumeno::py
