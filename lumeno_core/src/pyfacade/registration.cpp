// Module registration and the bookkeeping of __all__.
#include "pyfacade/registration.hpp"

#include <string>

#include "runtime/failure.hpp"

namespace lumeno::py {
namespace {

// The interned names registration uses, made once and kept.
Result<PyObject*> interned(PyObject*& cache, const char* text) {
    // A failed creation leaves the cache null, so the next call tries again. The pointer returned
    // belongs to the cache: callers borrow it and must not release it.
    if (cache == nullptr) {
        cache = PyUnicode_InternFromString(text);
        if (cache == nullptr) return std::unexpected(fetch_error());
    }
    return cache;
}

PyObject* g_all_name = nullptr;
PyObject* g_name_name = nullptr;

// Returns an owned reference to the very list the module holds, so a name the caller appends shows
// up in the module's `__all__`.
Result<Ref> module_all(PyObject* module, PyObject* all_name) {
    Ref all = Ref::steal(PyObject_GetAttr(module, all_name));
    if (!all) {
        // Only an AttributeError means the list is missing; any other error from the lookup goes
        // to the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(fetch_error());
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all) return std::unexpected(fetch_error());
        // The new list must be set on the module before it is returned, or the names appended to
        // it would be lost when the caller's reference is dropped.
        if (PyObject_SetAttr(module, all_name, all.get()) < 0)
            return std::unexpected(fetch_error());
        return all;
    }
    // Subclasses of list pass this test. A tuple gives "`__all__` must be a list, not 'tuple'".
    if (!PyList_Check(all.get())) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(all.get())));
        if (!type_name) return std::unexpected(fetch_error());
        return std::unexpected(type_error(
            Ref::steal(PyUnicode_FromFormat("__all__ must be a list, not '%U'", type_name.get()))));
    }
    return all;
}

}  // namespace

// Names are not checked for duplicates: adding one twice lists it twice, while the attribute keeps
// the later value. The list and the module take references of their own, so callers may drop
// theirs afterwards.
Result<void> add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    LUMENO_TRY(all_name, interned(g_all_name, "__all__"));
    LUMENO_TRY(all, module_all(module, all_name));
    if (PyList_Append(all.get(), name) < 0) [[unlikely]] {
        runtime::fail("could not append __name__ to __all__: " + describe(fetch_error()));
    }
    if (PyObject_SetAttr(module, name, value) < 0) return std::unexpected(fetch_error());
    return {};
}

Result<void> add_class(PyObject* module, ClassObject& klass) {
    LUMENO_TRY(type, klass.get_or_create());
    Ref name = Ref::steal(PyUnicode_FromString(klass.name()));
    if (!name) return std::unexpected(fetch_error());
    return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

Result<void> add_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return std::unexpected(fetch_error());
    // The function object keeps the `definition` pointer rather than a copy, so the definition
    // must outlive it. The module is passed as the function's self, and its name becomes
    // `__module__`.
    Ref function = Ref::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
    if (!function) return std::unexpected(fetch_error());
    LUMENO_TRY(name_name, interned(g_name_name, "__name__"));
    // Reading the name back from the function keeps the `__all__` entry, the attribute and
    // `__name__` the same.
    Ref name = Ref::steal(PyObject_GetAttr(function.get(), name_name));
    if (!name) return std::unexpected(fetch_error());
    if (!PyUnicode_Check(name.get())) {
        return std::unexpected(type_error("a module function's __name__ must be a str"));
    }
    return add_to_module(module, name.get(), function.get());
}

// Both strings must be valid UTF-8; if either cannot be decoded, the error returns before the
// module is changed.
Result<void> add_str(PyObject* module, const char* name, const char* value) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return std::unexpected(fetch_error());
    Ref text = Ref::steal(PyUnicode_FromString(value));
    if (!text) return std::unexpected(fetch_error());
    return add_to_module(module, key.get(), text.get());
}

}  // namespace lumeno::py
