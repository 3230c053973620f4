// Ref: the one owner of a Python reference.  Move-only; stealing and
// borrowing are explicit.
#pragma once

#include "pyfacade/python.hpp"

#include <utility>

#include "pyfacade/thread_state.hpp"

namespace lumeno::py {

class Ref {
public:
    Ref() noexcept = default;

    // Takes over a new reference (which may be null, e.g. a failed call).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to a borrowed object (which may be null).
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // Drops the reference held before, as the destructor does.
    Ref& operator=(Ref&& other) noexcept(false) {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // The null test stays here, in line, so that the compiler drops the
    // destructor of a Ref it can see was moved from or released.  A thread
    // without a thread state keeps the reference (thread_state.hpp).
    //
    // Not noexcept: dropping the last reference can run Python code (a
    // __del__), and a thread ended there must be able to unwind through.
    [[gnu::always_inline]] ~Ref() noexcept(false) {
        if (object_ != nullptr) drop(object_);
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller, e.g. as an entry point's result.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    // Out of line: the destructor in line is then a null test and a call,
    // which folds away for a Ref the compiler sees was moved from or
    // released, and keeps the thread-state test out of every caller.
    [[gnu::noinline]] static void drop(PyObject* object) noexcept(false) {
        if (!has_thread_state()) [[unlikely]]
            return;
        Py_DECREF(object);
    }

    PyObject* object_ = nullptr;
};

}  // namespace lumeno::py
