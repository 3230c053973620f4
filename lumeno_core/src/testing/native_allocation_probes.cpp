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

namespace lumeno::testing {
namespace {

using py::Bound;
using py::Ref;
using py::Result;
using py::Signature;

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
constexpr Signature<1> kAttachSignature{"attach_native_allocations", {"path"}};
Result<Ref> attach_native_allocations(Bound<1>& args) {
    LUMENO_TRY(path, py::str_param("path", args[0]));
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

// count_native_allocations(on): counting on or off.
constexpr Signature<1> kCountSignature{"count_native_allocations", {"on"}};
Result<Ref> count_native_allocations(Bound<1>& args) {
    LUMENO_TRY(control, found_hook());
    const int on = PyObject_IsTrue(args[0]);
    if (on < 0) return std::unexpected(py::fetch_error());
    control->counting.store(on != 0);
    return none();
}

// (allocations counted, live blocks, live bytes).
Result<Ref> native_allocation_counts() {
    LUMENO_TRY(control, found_hook());
    return py::require(Py_BuildValue("(KLL)", static_cast<unsigned long long>(control->made.load()),
                                     static_cast<long long>(control->live_blocks.load()),
                                     static_cast<long long>(control->live_bytes.load())));
}

// call_failing_native_allocation(function, args, kwnames, k) calls
// `function` as call_then_allocate does, with the k-th native allocation of
// the call failing (k = 0: none fails).  Returns (result or exception,
// whether it raised, the native allocations the call made): fewer than k
// means the call ran untouched.
constexpr Signature<4> kFailingCallSignature{"call_failing_native_allocation",
                                             {"function", "args", "kwnames", "k"}};
Result<Ref> call_failing_native_allocation(Bound<4>& bound) {
    LUMENO_TRY(control, found_hook());
    LUMENO_TRY(call, vector_call(bound[0], bound[1], bound[2]));
    LUMENO_TRY(k, count_param("k", bound[3]));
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

}  // namespace

PyMethodDef native_allocation_functions[] = {
    {"attach_native_allocations",
     as_cfunction(&entry<1, kAttachSignature, &attach_native_allocations>),
     METH_FASTCALL | METH_KEYWORDS,
     "attach_native_allocations(path)\n--\n\n"
     "Take the native allocation hook of the _lumeno_core at `path`, loading it if need be: "
     "whether the hook sees every release."},
    {"count_native_allocations",
     as_cfunction(&entry<1, kCountSignature, &count_native_allocations>),
     METH_FASTCALL | METH_KEYWORDS,
     "count_native_allocations(on)\n--\n\nCount _lumeno_core's native allocations, or stop."},
    {"native_allocation_counts", as_cfunction(&entry_noargs<&native_allocation_counts>),
     METH_NOARGS,
     "native_allocation_counts()\n--\n\n(allocations counted, live blocks, live bytes)."},
    {"call_failing_native_allocation",
     as_cfunction(&entry<4, kFailingCallSignature, &call_failing_native_allocation>),
     METH_FASTCALL | METH_KEYWORDS,
     "call_failing_native_allocation(function, args, kwnames, k)\n--\n\n"
     "Call `function` with its k-th native allocation failing: (outcome, raised, made)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lumeno::testing
