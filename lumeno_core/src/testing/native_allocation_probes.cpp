// Test entries that drive the native allocation hook of _lumeno_core (see
// native_allocations.hpp): find it, count what the module allocates, and
// call an entry with one of its allocations failing.
#include "pyfacade/python.hpp"

#include <dlfcn.h>

#include <string>

#include "pyfacade/convert.hpp"
#include "testing/entry.hpp"
#include "testing/native_allocations.hpp"
#include "testing/probes.hpp"
#include "testing/records.hpp"

namespace lumeno::testing {
namespace {

// The control block of the _lumeno_core this process loaded, once found.
NativeAllocations* hook = nullptr;

Result<NativeAllocations*> found_hook() {
    if (hook == nullptr) [[unlikely]] {
        return std::unexpected(
            py::ErrorValue::deferred(PyExc_RuntimeError,
                                     "the native allocation hook is not attached: call "
                                     "attach_native_allocations(path) first"));
    }
    return hook;
}

// attach_native_allocations(path): loads the _lumeno_core at `path` (or
// finds it loaded: the import system loads a file once, by this same path)
// and takes its hook.  Returns whether the hook sees every release.
constexpr auto kAttachNativeAllocations =
    module_function("attach_native_allocations", {"path"},
                    "Take the native allocation hook of the _lumeno_core at `path`, loading it if "
                    "need be: whether the hook sees every release.");
Result<Ref> attach_native_allocations(const Args<kAttachNativeAllocations>& args) {
    LUMENO_TRY(path, args.str<0>());
    const std::string file(path);
    // Kept open for the life of the process, like every extension module.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* problem = library == nullptr ? dlerror() : nullptr;
    void* lookup = library != nullptr ? dlsym(library, "lumeno_native_allocations") : nullptr;
    if (lookup == nullptr) {
        return std::unexpected(py::ErrorValue::deferred(
            PyExc_RuntimeError, file + " has no native allocation hook" +
                                    (problem != nullptr ? std::string(": ") + problem : "")));
    }
    hook = reinterpret_cast<NativeAllocations* (*)() noexcept>(lookup)();
    return py::new_bool(hook->sees_every_release);
}
Probe<kAttachNativeAllocations, &attach_native_allocations> attach_native_allocations_probe;

// count_native_allocations(on): counting on or off.
constexpr auto kCountNativeAllocations = module_function(
    "count_native_allocations", {"on"}, "Count _lumeno_core's native allocations, or stop.");
Result<Ref> count_native_allocations(const Args<kCountNativeAllocations>& args) {
    LUMENO_TRY(control, found_hook());
    const int on = PyObject_IsTrue(args[0]);
    if (on < 0) return std::unexpected(py::fetch_error());
    control->counting.store(on != 0);
    return none();
}
Probe<kCountNativeAllocations, &count_native_allocations> count_native_allocations_probe;

// (allocations counted, live blocks, live bytes).
constexpr auto kNativeAllocationCounts =
    module_function("native_allocation_counts", "(allocations counted, live blocks, live bytes).");
Result<Ref> native_allocation_counts() {
    LUMENO_TRY(control, found_hook());
    return tuple_of(control->made.load(), control->live_blocks.load(), control->live_bytes.load());
}
Probe<kNativeAllocationCounts, &native_allocation_counts> native_allocation_counts_probe;

// call_failing_native_allocation(function, args, kwnames, k) calls
// `function` as call_then_allocate does, with the k-th native allocation of
// the call failing (k = 0: none fails).  Returns (result or exception,
// whether it raised, the native allocations the call made): fewer than k
// means the call ran untouched.
constexpr auto kCallFailingNativeAllocation = module_function(
    "call_failing_native_allocation", {"function", "args", "kwnames", "k"},
    "Call `function` with its k-th native allocation failing: (outcome, raised, made).");
Result<Ref> call_failing_native_allocation(const Args<kCallFailingNativeAllocation>& bound) {
    LUMENO_TRY(control, found_hook());
    LUMENO_TRY(call, vector_call(bound[0], bound[1], bound[2]));
    LUMENO_TRY(k, (bound.get<3, count_param>()));
    if (!control->counting.load()) {
        return std::unexpected(py::ErrorValue::deferred(
            PyExc_RuntimeError, "native allocations are not being counted"));
    }
    const std::uint64_t before = control->made.load();
    control->fail_at.store(k == 0 ? 0 : before + k);
    Ref result = Ref::steal(call());
    control->fail_at.store(0);
    const std::uint64_t made = control->made.load() - before;
    Ref raised = result ? Ref() : Ref::steal(PyErr_GetRaisedException());
    return py::require(Py_BuildValue("(OOK)", result ? result.get() : raised.get(),
                                     result ? Py_False : Py_True,
                                     static_cast<unsigned long long>(made)));
}
Probe<kCallFailingNativeAllocation, &call_failing_native_allocation>
    call_failing_native_allocation_probe;

}  // namespace
}  // namespace lumeno::testing
