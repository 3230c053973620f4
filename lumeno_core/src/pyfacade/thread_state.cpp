// The abi3 build's read of the thread state (thread_state.hpp); the
// version-specific build reads it inline and compiles nothing here.
#include "pyfacade/thread_state.hpp"

#if defined(Py_LIMITED_API)
#include <dlfcn.h>

namespace lumeno::py {

namespace detail {
PyThreadState* (*read_thread_state)() = &PyThreadState_Get;
}  // namespace detail

const char* find_thread_state_reader() noexcept {
    // 3.13 made the read public as PyThreadState_GetUnchecked; 3.12 exports
    // it under its older name.  Both take nothing and return the thread
    // state or null, and neither ever raises.
    const char* name =
        Py_Version >= 0x030D0000 ? "PyThreadState_GetUnchecked" : "_PyThreadState_UncheckedGet";
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) return name;
    detail::read_thread_state = reinterpret_cast<PyThreadState* (*)()>(symbol);
    return nullptr;
}

}  // namespace lumeno::py
#endif
