// The cold half of the call guard.
#include "pyfacade/call_guard.hpp"

#include <unistd.h>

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

// Lets the forced unwind in flight end the thread.  libstdc++ throws it on.
// libc++abi cannot (see call_guard.hpp): the thread waits here instead, out
// of the interpreter and holding nothing the interpreter needs, until the
// process ends.
[[noreturn]] void let_the_thread_end() {
#if defined(_LIBCPP_VERSION)
    for (;;) pause();
#else
    throw;
#endif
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
        if (thread_is_being_ended()) let_the_thread_end();  // never swallowed
        std::fputs("_lumeno_core: unrecoverable failure: unknown C++ exception\n", stderr);
        raise_native_fault("native code failed without a message");
    }
}

void report_unraisable(PyObject* earlier_exception) {
    PyErr_WriteUnraisable(nullptr);
    if (earlier_exception != nullptr) PyErr_SetRaisedException(earlier_exception);
}

}  // namespace lumeno::py::detail
