// Test entries for the facade itself: argument parsing and conversions,
// error values, NativeFault, the call guard, registration, and a class with
// shared access, a static method and a length slot.
#include "pyfacade/python.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "ckm/ckm_matrix.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/entry_point.hpp"
#include "pyfacade/registration.hpp"
#include "pyfacade/slots.hpp"
#include "quarks/quark_registry.hpp"
#include "registry/formulas_registry.hpp"
#include "runtime/failure.hpp"
#include "testing/entry.hpp"
#include "testing/probes.hpp"
#include "testing/records.hpp"

namespace lumeno::testing {
namespace {

// ---- the Probe class ------------------------------------------------------

struct ProbePayload {
    std::uint64_t length = 0;
    [[nodiscard]] std::uint64_t len() const noexcept { return length; }
};

using ProbeAccess = py::SharedAccess<ProbePayload, probe_class>;

ProbePayload empty_probe() {
    return ProbePayload{};
}

// Probe.of(length): a Probe whose len() is `length`, given as an exact int
// so that any count can be asked for, those at and past the largest
// Py_ssize_t included.
constexpr auto kOf = py::static_method(
    "Probe.of", {"length"}, "A Probe whose len() is `length`, an int from 0 to 2**64 - 1.");
Result<Ref> probe_of(const Args<kOf>& args) {
    LUMENO_TRY(length, (args.get<0, exact_count_param>()));
    return py::new_instance<ProbePayload>(probe_class.get_for_call(),
                                          [length] { return ProbePayload{length}; });
}

// probe.call(function): calls function() while holding shared access.
constexpr auto kProbeCall =
    py::method("Probe.call", {"function"}, "Call `function()` while holding shared access.");
Result<Ref> probe_call(PyObject* self, const Args<kProbeCall>& args) {
    LUMENO_TRY(access, ProbeAccess::take(self));
    (void)access;  // held while the function runs
    Ref result = Ref::steal(PyObject_CallNoArgs(args[0]));
    if (!result) return std::unexpected(py::fetch_error());
    return result;
}

PyMethodDef probe_methods[] = {
    py::method_def<kOf, &probe_of>(),
    py::method_def<kProbeCall, &probe_call>(),
    py::kEndOfMethods,
};

// A class whose type object can never be made: one of its methods claims to
// be both a class method and a static method.
PyObject* broken_method(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

PyMethodDef broken_methods[] = {
    {"impossible", &broken_method, METH_NOARGS | METH_CLASS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

py::ClassObject broken_class{py::ClassSpec{
    "Broken",
    nullptr,
    "A class that cannot be created.",
    nullptr,
    sizeof(py::Instance<ProbePayload>),
    nullptr,
    nullptr,
    broken_methods,
    &py::dealloc_instance<ProbePayload>,
}};

// A class whose instances fail every time they are destroyed, after freeing
// themselves: the way to see how a destructor's failure is reported,
// including while another exception is on its way up the stack.
struct DoomedPayload {};

DoomedPayload make_doomed() {
    return DoomedPayload{};
}

void doomed_dealloc(PyObject* self) {
    py::guard_destructor([self]() -> Result<void> {
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
        runtime::fail("a Doomed instance failed while it was destroyed");
    });
}

// ---- module functions -----------------------------------------------------

constexpr auto kEcho =
    module_function("echo", {"text", "number"}, "The converted arguments, as (str, float).");
Result<Ref> echo(const Args<kEcho>& args) {
    LUMENO_TRY(text, args.str<0>());
    LUMENO_TRY(number, args.number<1>());
    return tuple_of(text, number);
}
Probe<kEcho, &echo> echo_probe;

constexpr auto kFail =
    module_function("fail", {"message"}, "End in an unrecoverable failure with `message`.");
Result<Ref> fail(const Args<kFail>& args) {
    LUMENO_TRY(message, args.str<0>());
    runtime::fail(std::string(message));
}
Probe<kFail, &fail> fail_probe;

constexpr auto kRaiseFetched =
    module_function("raise_fetched", {"exception"}, "Raise `exception` as a fetched error value.");
Result<Ref> raise_fetched(const Args<kRaiseFetched>& args) {
    PyErr_SetRaisedException(Py_NewRef(args[0]));
    return std::unexpected(py::fetch_error());
}
Probe<kRaiseFetched, &raise_fetched> raise_fetched_probe;

constexpr auto kFetchWithoutError =
    module_function("fetch_without_error", "Fetch the pending exception when none is pending.");
Result<Ref> fetch_without_error() {
    return std::unexpected(py::fetch_error());
}
Probe<kFetchWithoutError, &fetch_without_error> fetch_without_error_probe;

constexpr auto kCall =
    module_function("call", {"function"}, "Call `function()` and return its result.");
Result<Ref> call(const Args<kCall>& args) {
    Ref result = Ref::steal(PyObject_CallNoArgs(args[0]));
    if (!result) return std::unexpected(py::fetch_error());
    return result;
}
Probe<kCall, &call> call_probe;

constexpr auto kApiFailure =
    module_function("api_failure", "Behave as if the interpreter failed to create a result.");
Result<Ref> api_failure() {
    PyErr_SetString(PyExc_MemoryError, "simulated failure to create an object");
    py::api_failure();
}
Probe<kApiFailure, &api_failure> api_failure_probe;

constexpr auto kExhaustMemory =
    module_function("exhaust_memory", "Behave as if native memory ran out.");
Result<Ref> exhaust_memory() {
    throw std::bad_alloc();
}
Probe<kExhaustMemory, &exhaust_memory> exhaust_memory_probe;

constexpr auto kUnraisableFailure =
    module_function("unraisable_failure", "Fail inside a destructor's call guard.");
Result<Ref> unraisable_failure() {
    py::guard_destructor([]() -> Result<void> { runtime::fail("failure during destruction"); });
    return none();
}
Probe<kUnraisableFailure, &unraisable_failure> unraisable_failure_probe;

constexpr auto kAddToModule =
    module_function("add_to_module", {"module", "name", "value"}, "Register `value` under `name`.");
Result<Ref> add_to_module(const Args<kAddToModule>& args) {
    LUMENO_CHECK(py::add_to_module(args[0], args[1], args[2]));
    return none();
}
Probe<kAddToModule, &add_to_module> add_to_module_probe;

constexpr auto kCreateBrokenClass =
    module_function("create_broken_class", "Try to create a type object that cannot be made.");
Result<Ref> create_broken_class() {
    LUMENO_TRY(type, broken_class.get_or_create());
    return Ref::borrow(reinterpret_cast<PyObject*>(type));
}
Probe<kCreateBrokenClass, &create_broken_class> create_broken_class_probe;

constexpr auto kBrokenAccess = module_function(
    "broken_access", {"object"}, "Take shared access as the class that cannot be made.");
Result<Ref> broken_access(const Args<kBrokenAccess>& args) {
    LUMENO_TRY(access, (py::SharedAccess<ProbePayload, broken_class>::take(args[0])));
    (void)access;
    return none();
}
Probe<kBrokenAccess, &broken_access> broken_access_probe;

constexpr auto kProbeAccess =
    module_function("probe_access", {"object"}, "Take shared access to `object` as a Probe.");
Result<Ref> probe_access(const Args<kProbeAccess>& args) {
    LUMENO_TRY(access, ProbeAccess::take(args[0]));
    (void)access;
    return none();
}
Probe<kProbeAccess, &probe_access> probe_access_probe;

// Ends the call with a C++ exception that no native code throws on purpose:
// a standard one carrying `message`, or a value of no exception class at all.
constexpr auto kThrowStdException = module_function(
    "throw_std_exception", {"message"}, "End with a std::runtime_error carrying `message`.");
Result<Ref> throw_std_exception(const Args<kThrowStdException>& args) {
    LUMENO_TRY(message, args.str<0>());
    throw std::runtime_error(std::string(message));
}
Probe<kThrowStdException, &throw_std_exception> throw_std_exception_probe;

constexpr auto kThrowNonException =
    module_function("throw_non_exception", "End by throwing an int, which is no exception class.");
Result<Ref> throw_non_exception() {
    throw 42;
}
Probe<kThrowNonException, &throw_non_exception> throw_non_exception_probe;

// call_then_allocate(function, args, kwnames) calls `function` with the
// vectorcall layout spelled out (positional values, then keyword values, in
// `args`; the keyword names in `kwnames`, or None), so that nothing is
// allocated between the caller and the function.  Then it allocates one
// block.  Under _testcapi.set_nomemory(k - 1, k) that block fails exactly
// when the call made fewer than k allocations: the call ran untouched.
// Returns (result or exception, whether it raised, whether the block failed).
constexpr auto kCallThenAllocate =
    module_function("call_then_allocate", {"function", "args", "kwnames"},
                    "Call `function`, then allocate one block: (outcome, raised, block_failed).");
Result<Ref> call_then_allocate(const Args<kCallThenAllocate>& bound) {
    LUMENO_TRY(call, vector_call(bound[0], bound[1], bound[2]));
    // Nothing here may allocate until the block below.
    Ref result = Ref::steal(call());
    Ref raised = result ? Ref() : Ref::steal(PyErr_GetRaisedException());
    void* block = PyObject_Malloc(1);
    const bool block_failed = block == nullptr;
    PyObject_Free(block);
    return py::require(Py_BuildValue("(OOO)", result ? result.get() : raised.get(),
                                     result ? Py_False : Py_True,
                                     block_failed ? Py_True : Py_False));
}
Probe<kCallThenAllocate, &call_then_allocate> call_then_allocate_probe;

// The access count of an instance of any of the module's classes, or of a
// Probe.  The classes are told apart by name: this module has its own copy
// of the facade, so the other module's type objects are not its own.
constexpr auto kAccessCount =
    module_function("access_count", {"object"}, "The instance-access count of `object`.");
Result<Ref> access_count(const Args<kAccessCount>& args) {
    PyObject* object = args[0];
    const char* name = Py_TYPE(object)->tp_name;
    Py_ssize_t count = 0;
    if (std::strcmp(name, "builtins.PyFormulasRegistry") == 0) {
        count = py::Instance<registry::FormulasRegistry>::from(object)->access_count;
    } else if (std::strcmp(name, "builtins.PyQuarkRegistry") == 0) {
        count = py::Instance<quarks::QuarkRegistry>::from(object)->access_count;
    } else if (std::strcmp(name, "builtins.PyCKMMatrix") == 0) {
        count = py::Instance<ckm::CKMMatrix>::from(object)->access_count;
    } else if (std::strcmp(name, "builtins.Probe") == 0) {
        count = py::Instance<ProbePayload>::from(object)->access_count;
    } else {
        return std::unexpected(py::type_error(std::string("no access count on ") + name));
    }
    return py::require(PyLong_FromSsize_t(count));
}
Probe<kAccessCount, &access_count> access_count_probe;

// Deliberately keeps one reference to its argument on every call, so that
// the leak checks can show they catch exactly this.
constexpr auto kLeakReference = module_function(
    "leak_reference", {"object"}, "Keep one reference to `object` (a deliberate leak).");
Result<Ref> leak_reference(const Args<kLeakReference>& args) {
    Py_INCREF(args[0]);
    return none();
}
Probe<kLeakReference, &leak_reference> leak_reference_probe;

// Behaves like a result that had to be a success but held `exception`.
constexpr auto kExpectationFailure =
    module_function("expectation_failure", {"exception"},
                    "Fail as a result that had to succeed but held `exception`.");
Result<Ref> expectation_failure(const Args<kExpectationFailure>& args) {
    PyErr_SetRaisedException(Py_NewRef(args[0]));
    py::expectation_failed(py::fetch_error());
}
Probe<kExpectationFailure, &expectation_failure> expectation_failure_probe;

// Deliberately loses `size` bytes of native memory on every call, so that
// the resident-set check and LeakSanitizer can show they catch it.
constexpr auto kLeakNativeMemory = module_function(
    "leak_native_memory", {"size"}, "Lose `size` bytes of native memory (a deliberate leak).");
Result<Ref> leak_native_memory(const Args<kLeakNativeMemory>& args) {
    LUMENO_TRY(size, (args.get<0, size_param>()));
    auto* lost = new unsigned char[size];
    std::memset(lost, 1, size);  // touch it: resident, not just reserved
    // The pointer escapes into an empty asm statement, so the compiler cannot
    // drop the allocation as unused; nothing keeps it, so it stays lost.
    asm volatile("" : : "r"(lost) : "memory");
    return none();
}
Probe<kLeakNativeMemory, &leak_native_memory> leak_native_memory_probe;

}  // namespace

py::ClassObject probe_class{py::collection_class<ProbePayload, probe_class, &empty_probe>(
    "Probe", "A test class: a length, a static method and a method that calls back.",
    probe_methods)};

py::ClassObject doomed_class{py::ClassSpec{
    "Doomed",
    "()",
    "A test class whose instances fail while they are destroyed.",
    nullptr,
    sizeof(py::Instance<DoomedPayload>),
    &py::new_without_arguments<DoomedPayload, doomed_class, &make_doomed>,
    nullptr,
    nullptr,
    &doomed_dealloc,
}};

}  // namespace lumeno::testing
