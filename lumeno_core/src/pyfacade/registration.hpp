// Adding classes, functions and values to a module, each name also appended
// to the module's __all__.
#pragma once

#include "pyfacade/python.hpp"

#include "pyfacade/error.hpp"
#include "pyfacade/heap_type.hpp"
#include "pyfacade/ref.hpp"

namespace lumeno::py {

// Appends `name` to the module's __all__ (creating the list when the module
// has none; an __all__ that is not a list is a TypeError), then sets the
// attribute.  An append that fails is an unrecoverable failure.
[[nodiscard]] Result<void> add_to_module(PyObject* module, PyObject* name, PyObject* value);

// Adds the class's type object under its class name, creating it if need be.
[[nodiscard]] Result<void> add_class(PyObject* module, ClassObject& klass);

// Adds a module function bound to the module, under its own __name__.
[[nodiscard]] Result<void> add_function(PyObject* module, PyMethodDef* definition);

// Adds a str value under `name`.
[[nodiscard]] Result<void> add_str(PyObject* module, const char* name, const char* value);

}  // namespace lumeno::py
