// Creating heap types with PyType_FromSpec, and the cold paths of instance access.
#include "pyfacade/heap_type.hpp"

#include <array>
#include <cstdio>

namespace lumeno::py {

// Turns a ClassSpec into a heap type on first need and words the errors for misused classes and
// instances. get_or_create builds the type and caches it in type_, and create_for_call wraps it
// for callers that cannot take a Result, ending the call on failure. The helpers below it supply
// the errors for a wrong receiver, an unbuilt instance and a class without a constructor; the
// unbuilt case uses made_by to tell the user where instances come from.
std::string ClassObject::made_by() const {
    if (definition_.made_by != nullptr) return std::string(definition_.made_by) + "()";
    return std::string(definition_.name) +
           (definition_.text_signature != nullptr ? definition_.text_signature : "()");
}

Result<PyTypeObject*> ClassObject::get_or_create() {
    if (type_ != nullptr) return type_;

    // A signature goes in front of the doc with the "--" marker, from which CPython derives
    // __text_signature__; "()" on class X gives "X()", the marker, then the doc.
    if (definition_.text_signature != nullptr) {
        doc_text_ = std::string(definition_.name) + definition_.text_signature + "\n--\n\n" +
                    definition_.doc;
    } else {
        doc_text_ = definition_.doc;
    }

    // At most six slots are filled, since the two Py_tp_new branches exclude each other, so the
    // zero terminator always fits in the eight entries.
    std::array<PyType_Slot, 8> slots{};
    std::size_t n = 0;
    slots[n++] = {Py_tp_doc, const_cast<char*>(doc_text_.c_str())};
    if (definition_.tp_new != nullptr) {
        slots[n++] = {Py_tp_new, reinterpret_cast<void*>(definition_.tp_new)};
    }
    if (definition_.mp_length != nullptr) {
        slots[n++] = {Py_mp_length, reinterpret_cast<void*>(definition_.mp_length)};
    }
    if (definition_.methods != nullptr) slots[n++] = {Py_tp_methods, definition_.methods};
    slots[n++] = {Py_tp_base, &PyBaseObject_Type};
    if (definition_.tp_new == nullptr) {
        slots[n++] = {Py_tp_new, reinterpret_cast<void*>(&no_constructor)};
    }
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(definition_.dealloc)};
    slots[n] = {0, nullptr};

    // CPython splits this at the last dot: __module__ becomes "builtins" and __name__ the bare
    // class name.
    const std::string type_name = std::string("builtins.") + definition_.name;
    PyType_Spec type_spec{type_name.c_str(), definition_.basicsize, 0, Py_TPFLAGS_DEFAULT,
                          slots.data()};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) {
#if PY_VERSION_HEX < 0x030E0000 || defined(Py_LIMITED_API)
        // CPython 3.12 and 3.13 return NULL with nothing raised when one of
        // their own allocations fails; the error that went missing is that.
        // The abi3 build may run on either, so it always looks.
        if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
#endif
        // The pending error is taken before the message is made, because the calls below must not
        // run with an exception set.
        Ref cause = fetch_error().into_exception();
        Ref message = Ref::steal(PyUnicode_FromFormat(
            "An error occurred while initializing class %s", definition_.name));
        if (!message) return std::unexpected(fetch_error());
        Ref error = Ref::steal(call_one_arg(PyExc_RuntimeError, message.get()));
        if (!error) return std::unexpected(fetch_error());
        // PyException_SetCause steals the reference, hence release().
        PyException_SetCause(error.get(), cause.release());
        return std::unexpected(ErrorValue::fetched(std::move(error)));
    }
    // Set on success alone, so a failed creation is tried again at the next call.
    type_ = reinterpret_cast<PyTypeObject*>(type);
    return type_;
}

PyTypeObject* ClassObject::create_for_call() {
    auto type = get_or_create();
    if (!type) {
        std::move(type).error().raise();
        PyErr_Print();
        runtime::fail(std::string("failed to create type object for ") + definition_.name);
    }
    return *type;
}

namespace detail {

// A null message, when formatting fails, is handled by type_error, which returns the pending error
// instead.
ErrorValue wrong_receiver(PyObject* self, const char* class_name) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!type_name) return fetch_error();
    return type_error(Ref::steal(PyUnicode_FromFormat("a '%s' method was called on a '%U' object",
                                                      class_name, type_name.get())));
}

ErrorValue not_built(const ClassObject& klass) {
    return ErrorValue::deferred(PyExc_ValueError, std::string("uninitialized ") + klass.name() +
                                                      " object: instances come from " +
                                                      klass.made_by());
}

}  // namespace detail

// Uses the name of the type being called, so a Python subclass that inherits this slot is named
// itself.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    return guard_object([type]() -> Result<Ref> {
        Ref name = Ref::steal(PyType_GetName(type));
        if (!name) return std::unexpected(fetch_error());
        return std::unexpected(type_error(
            Ref::steal(PyUnicode_FromFormat("No constructor defined for %U", name.get()))));
    });
}

}  // namespace lumeno::py
