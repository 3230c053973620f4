// Small helpers for writing the test module's entries through the facade:
// the conversions of its own parameter kinds, and what several probes share.
#pragma once

#include "pyfacade/python.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/entry_point.hpp"

namespace lumeno::testing {

// What every file of probes writes its entries with.
using py::Args;
using py::module_function;
using py::Ref;
using py::Result;

// Releases the interpreter lock for its lifetime and takes it back when it
// goes, however the scope is left: an exception thrown while the lock is
// released (a native thread that cannot be started) reaches the call guard
// with the lock held again, as raising it needs.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

inline py::Ref none() {
    return py::Ref::borrow(Py_None);
}

// A whole count from 0 to 2**64 - 1, given as a float (the facade converts
// floats): anything else is a ValueError rather than an undefined cast.
inline py::Result<std::uint64_t> count_param(const char* param, PyObject* object) {
    LUMENO_TRY(value, py::float_param(param, object));
    if (!(value >= 0.0 && value < 18446744073709551616.0) || value != std::floor(value)) {
        return std::unexpected(py::ErrorValue::deferred(
            PyExc_ValueError, std::string(param) + " must be a whole number from 0 to 2**64 - 1"));
    }
    return static_cast<std::uint64_t>(value);
}

// A whole count from 0 to 2**64 - 1 given as an int, exactly: a float cannot
// hold every count near the largest Py_ssize_t.
inline py::Result<std::uint64_t> exact_count_param(const char* param, PyObject* object) {
    if (!PyLong_Check(object)) {
        return std::unexpected(py::type_error(std::string(param) + " must be an int"));
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return std::unexpected(py::fetch_error());
    }
    return static_cast<std::uint64_t>(value);
}

// A count of bytes, as count_param takes it, for a size_t: on a 32-bit
// machine one past what the address space holds becomes SIZE_MAX, which no
// allocator can give, instead of its low 32 bits.
inline py::Result<std::size_t> size_param(const char* param, PyObject* object) {
    LUMENO_TRY(count, count_param(param, object));
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::size_t>::max()));
}

// A count of native threads, as count_param takes it, capped at 64.
inline py::Result<unsigned> threads_param(const char* param, PyObject* object) {
    LUMENO_TRY(count, count_param(param, object));
    return static_cast<unsigned>(std::min<std::uint64_t>(count, 64));
}

// Runs work(t) for t = 0 .. threads-1, each on a native thread of its own,
// with the interpreter lock released until all have finished.  What a
// worker throws is caught on its thread, and the first of it (in thread
// order) is thrown again here once every thread has ended and the lock is
// back: the caller's guard turns it into the Python exception it stands for.
// Should starting a thread throw, the threads already started are joined and
// the lock is taken back as that exception passes.
template <class Work>
void on_native_threads(unsigned threads, Work&& work) {
    std::vector<std::exception_ptr> thrown(threads);
    {
        const WithoutInterpreterLock unlocked;
        std::vector<std::jthread> workers;  // joined before the lock comes back
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&work, &thrown, t] {
                try {
                    work(t);
                } catch (...) {
                    thrown[t] = std::current_exception();
                }
            });
        }
    }
    for (const std::exception_ptr& exception : thrown) {
        if (exception) std::rethrow_exception(exception);
    }
}

// A call that a probe is asked to make: the values of its arguments in one
// tuple, the names of the keyword ones (the last values) in another, or None.
struct VectorCall {
    PyObject* function;
    PyObject* args;
    PyObject* kwnames;  // null for none

    // Makes the call, allocating nothing of its own: the result, or null
    // with the exception set.
    [[nodiscard]] PyObject* operator()() const {
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        return PyObject_Vectorcall(function, &PyTuple_GET_ITEM(args, 0),
                                   static_cast<std::size_t>(PyTuple_GET_SIZE(args) - nkw), kwnames);
    }
};

inline py::Result<VectorCall> vector_call(PyObject* function, PyObject* args, PyObject* kwnames) {
    if (kwnames == Py_None) kwnames = nullptr;
    if (!PyTuple_CheckExact(args) || (kwnames != nullptr && !PyTuple_CheckExact(kwnames))) {
        return std::unexpected(py::type_error("args must be a tuple and kwnames a tuple or None"));
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > PyTuple_GET_SIZE(args)) {
        return std::unexpected(py::type_error("more keyword names than values"));
    }
    return VectorCall{function, args, kwnames};
}

}  // namespace lumeno::testing
