// Slots that several classes share: a constructor that takes no arguments and
// a length read from the payload, and the class made of both.
#pragma once

#include "pyfacade/python.hpp"

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/heap_type.hpp"

namespace lumeno::py {

// Py_tp_new of a class whose constructor takes no arguments: any argument is
// the argument error of "<class name>.__new__", before the instance is
// allocated and `Make` builds its payload in it.
template <class Payload, ClassObject& Class, Payload (*Make)()>
PyObject* new_without_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_object([&] [[gnu::always_inline]] () -> Result<Ref> {
        LUMENO_CHECK(bind_none(Class.name(), args, kwargs));
        return new_instance<Payload>(type, Make);
    });
}

// Py_mp_length of a class whose payload counts its entries with len().
template <class Payload, ClassObject& Class>
Py_ssize_t length_of_payload(PyObject* self) {
    return guard_length([self] [[gnu::always_inline]] () -> Result<Py_ssize_t> {
        LUMENO_TRY(access, (SharedAccess<Payload, Class>::take(self)));
        auto length = to_length(access.payload().len());
        access.end();
        return length;
    });
}

// The class `Class` of a collection: made by calling it without arguments,
// which builds its payload with `Make`, and sized by its payload's len().
template <class Payload, ClassObject& Class, Payload (*Make)()>
constexpr ClassSpec collection_class(const char* name, const char* doc, PyMethodDef* methods) {
    return ClassSpec{
        name,
        "()",
        doc,
        nullptr,
        sizeof(Instance<Payload>),
        &new_without_arguments<Payload, Class, Make>,
        &length_of_payload<Payload, Class>,
        methods,
        &dealloc_instance<Payload>,
    };
}

}  // namespace lumeno::py
