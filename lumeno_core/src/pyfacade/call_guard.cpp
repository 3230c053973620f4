// The cold half of the call guard.
#include "pyfacade/call_guard.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "pyfacade/native_fault.hpp"
#include "runtime/failure.hpp"

namespace lumeno::py::detail {
namespace {

// In a catch (...) block: whether what is in flight is the forced unwind
// that ends this thread (see call_guard.hpp), or any other unwinding that is
// not a C++ exception and so not ours to turn into a Python one.
bool thread_is_being_ended() noexcept {
    return !std::current_exception();
}

}  // namespace

void raise_in_flight_exception() {
    try {
        throw;
    } catch (const runtime::UnrecoverableFailure& failure) {
        raise_native_fault(failure.message());
    } catch (const std::bad_alloc&) {
        // Native memory ran out: the interpreter's own MemoryError, not an
        // abort, so the caller can recover.
        PyErr_NoMemory();
    } catch (const std::exception& other) {
        // No native code throws anything else on purpose; still report it the
        // way every unrecoverable failure is reported.
        std::fprintf(stderr, "_lumeno_core: unrecoverable failure: unexpected C++ exception: %s\n",
                     other.what());
        raise_native_fault(std::string("unexpected C++ exception: ") + other.what());
    } catch (...) {
        if (thread_is_being_ended()) throw;  // never swallowed: see call_guard.hpp
        std::fputs("_lumeno_core: unrecoverable failure: unknown C++ exception\n", stderr);
        raise_native_fault("native code failed without a message");
    }
}

void report_unraisable(PyObject* earlier_exception) {
    PyErr_WriteUnraisable(nullptr);
    if (earlier_exception != nullptr) PyErr_SetRaisedException(earlier_exception);
}

}  // namespace lumeno::py::detail
