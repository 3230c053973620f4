// The module's classes: heap types made with PyType_FromSpec on first need, the
// instance layout they share, shared access to an instance, and instance
// creation and destruction.
#pragma once

#include "pyfacade/python.hpp"

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "pyfacade/call_guard.hpp"
#include "pyfacade/error.hpp"
#include "pyfacade/ref.hpp"
#include "runtime/failure.hpp"

namespace lumeno::py {

// What a class is made from.  Absent slots are null.
struct ClassSpec {
    const char* name;            // "PyFormulasRegistry"; the type is "builtins.<name>"
    const char* text_signature;  // "()" embedded in the doc, or null for none
    const char* doc;             // the class doc after the signature
    const char* made_by;         // the static method that makes an instance, called without
                                 // arguments ("PyCKMMatrix.from_topology"); null when calling
                                 // the class with its text signature does
    int basicsize;               // sizeof the instance layout
    newfunc tp_new;              // null: the no-constructor function
    lenfunc mp_length;
    PyMethodDef* methods;
    destructor dealloc;
};

// One class: its ClassSpec and its type object, created once on first need and
// kept for the life of the process.
class ClassObject {
public:
    constexpr explicit ClassObject(ClassSpec definition) noexcept : definition_(definition) {}

    [[nodiscard]] const char* name() const noexcept { return definition_.name; }
    // How Python makes an instance: "PyQuarkRegistry()".
    [[nodiscard]] std::string made_by() const;

    // The type object, created now if need be.  Creation failure is the
    // RuntimeError "An error occurred while initializing class <name>",
    // with the underlying error as its __cause__.
    [[nodiscard]] Result<PyTypeObject*> get_or_create();

    // For a call that needs the type: a creation failure is printed and ends
    // the call as an unrecoverable failure.
    [[nodiscard]] PyTypeObject* get_for_call() {
        if (type_ != nullptr) [[likely]]
            return type_;
        return create_for_call();
    }

private:
    [[gnu::cold]] PyTypeObject* create_for_call();

    ClassSpec definition_;
    PyTypeObject* type_ = nullptr;  // owned forever once created
    std::string doc_text_;
};

// Every instance: the object header, the native value it owns, the count of
// calls that hold shared access to it, and whether the value was built.
//
// The classes are mutable, so Python code can rebind __new__ and have
// object.__new__ allocate an instance that no constructor of ours ever saw.
// Allocation zeroes the object, so such an instance reads `built` as false:
// shared access refuses it and destruction leaves its storage alone.
template <class Payload>
struct Instance {
    PyObject header;
    alignas(Payload) unsigned char storage[sizeof(Payload)];
    Py_ssize_t access_count;
    bool built;

    [[nodiscard]] Payload& payload() noexcept {
        return *std::launder(reinterpret_cast<Payload*>(storage));
    }

    static Instance* from(PyObject* object) noexcept { return reinterpret_cast<Instance*>(object); }
};

namespace detail {
[[gnu::cold]] ErrorValue wrong_receiver(PyObject* self, const char* class_name);
// The ValueError for an instance whose native value was never built.
[[gnu::cold]] ErrorValue not_built(const ClassObject& klass);
}  // namespace detail

// Shared access to `self` for one call: checks that it is an instance of the
// class whose value was built, counts the call and holds a reference to it,
// and gives both back, whatever way the call ends: end() on the body's own
// way out, the destructor on any other.
template <class Payload, ClassObject& Class>
class SharedAccess {
public:
    [[gnu::always_inline]] static Result<SharedAccess> take(PyObject* self) {
        PyTypeObject* type = Class.get_for_call();
        if (!Py_IS_TYPE(self, type) && !PyType_IsSubtype(Py_TYPE(self), type)) [[unlikely]] {
            return std::unexpected(detail::wrong_receiver(self, Class.name()));
        }
        if (!Instance<Payload>::from(self)->built) [[unlikely]]
            return std::unexpected(detail::not_built(Class));
        return SharedAccess(self);
    }

    SharedAccess(SharedAccess&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)) {}
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    SharedAccess& operator=(SharedAccess&&) = delete;
    // For a call that ended by an error or unwinding.  A thread without a
    // thread state leaves the count, the reference and the instance alone
    // (thread_state.hpp).  Dropping this reference never runs Python code:
    // the caller holds one of its own for the whole call, and destroying an
    // instance runs none anyway.
    ~SharedAccess() {
        if (instance_ == nullptr) return;
        if (!has_thread_state()) [[unlikely]]
            return;
        --instance_->access_count;
        Py_DECREF(&instance_->header);
    }

    [[nodiscard]] Payload& payload() const noexcept { return instance_->payload(); }

    // Gives back the count and the reference as the body returns: the thread
    // runs the body, so it holds the lock, and no check is needed.
    [[gnu::always_inline]] void end() noexcept {
        --instance_->access_count;
        Py_DECREF(&instance_->header);
        instance_ = nullptr;
    }

private:
    explicit SharedAccess(PyObject* self) noexcept : instance_(Instance<Payload>::from(self)) {
        ++instance_->access_count;
        Py_INCREF(self);
    }

    Instance<Payload>* instance_;
};

// Allocates an instance of `type` (its tp_alloc, else the generic one) and
// builds its payload in place from what `make()` returns, so that a payload
// which must not move (a registry whose tables live inside it) never does.
// If allocation fails, nothing is built and the interpreter's error is
// returned; if building fails, the instance goes again, unbuilt.
template <class Payload, class Make>
[[nodiscard]] Result<Ref> new_instance(PyTypeObject* type, Make&& make) {
#if defined(Py_LIMITED_API)
    // A type's fields are hidden from the limited API: its slots are read
    // through PyType_GetSlot, which gives the same function (or null).
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
#else
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
#endif
    Ref object = Ref::steal(alloc(type, 0));
    if (!object) [[unlikely]]
        return std::unexpected(fetch_error());
    auto* instance = Instance<Payload>::from(object.get());
    ::new (static_cast<void*>(instance->storage)) Payload(make());
    instance->access_count = 0;
    instance->built = true;
    return object;
}

// Py_tp_dealloc: releases the payload if one was built, frees the object with
// its type's tp_free, then drops the instance's reference to its heap type.
template <class Payload>
void dealloc_instance(PyObject* self) {
    guard_destructor([self]() -> Result<void> {
        PyTypeObject* type = Py_TYPE(self);
        auto* instance = Instance<Payload>::from(self);
        if (instance->built) instance->payload().~Payload();
#if defined(Py_LIMITED_API)
        // As for tp_alloc: the same slot, read through the API.
        auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
#else
        freefunc free_object = type->tp_free;
#endif
        if (free_object == nullptr) [[unlikely]] {
            runtime::fail("cannot free an instance: its type has no tp_free");
        }
        free_object(self);
        Py_DECREF(type);
        return {};
    });
}

// Py_tp_new of a class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace lumeno::py
