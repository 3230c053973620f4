// Ref: the one owner of a Python reference.  Move-only; stealing and
// borrowing are explicit.
#pragma once

#include "pyfacade/python.hpp"

#include <utility>

#include "pyfacade/interpreter_exit.hpp"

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
    // destructor of a Ref it can see was moved from or released.
    //
    // Once the interpreter's exit has begun, a thread that no longer holds
    // the interpreter lock leaves the reference alone.  That thread is a
    // daemon thread that CPython 3.12 or 3.13 is ending with pthread_exit,
    // inside Python code our call ran, and this destructor runs as that
    // unwinding passes our frames (see interpreter_exit.hpp).  Dropping the
    // reference there would race the finalizing thread on the count.
    // Keeping it is safe: the object can only live longer, nothing touches
    // it from this thread again, and its memory goes with the process.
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
    // released, and keeps the exit check out of every caller.
    [[gnu::noinline]] static void drop(PyObject* object) noexcept(false);

    PyObject* object_ = nullptr;
};

}  // namespace lumeno::py
