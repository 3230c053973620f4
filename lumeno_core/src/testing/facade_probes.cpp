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
#include "pyfacade/registration.hpp"
#include "pyfacade/slots.hpp"
#include "quarks/quark_registry.hpp"
#include "registry/formulas_registry.hpp"
#include "runtime/failure.hpp"
#include "testing/entry.hpp"
#include "testing/probes.hpp"

namespace lumeno::testing {
namespace {

using py::Bound;
using py::Ref;
using py::Result;
using py::Signature;

// ---- the Probe class ------------------------------------------------------

struct ProbePayload {
    std::uint64_t length = 0;
    [[nodiscard]] std::uint64_t len() const noexcept { return length; }
};

using ProbeAccess = py::SharedAccess<ProbePayload, probe_class>;

constexpr Signature<1> kSizedSignature{"Probe.sized", {"length"}};
constexpr Signature<1> kProbeCallSignature{"Probe.call", {"function"}};

constexpr char kProbeNewQualname[] = "Probe.__new__";
ProbePayload empty_probe() {
    return ProbePayload{};
}

// Probe.sized(length): a Probe whose len() is `length`, given as a float so
// that counts beyond the largest Py_ssize_t can be asked for.
PyObject* probe_sized(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_object([&]() -> Result<Ref> {
        LUMENO_TRY(bound, py::bind(kSizedSignature, args, nargs, kwnames));
        LUMENO_TRY(length, count_param("length", bound[0]));
        return py::new_instance<ProbePayload>(probe_class.get_for_call(),
                                              [length] { return ProbePayload{length}; });
    });
}

// probe.call(function): calls function() while holding shared access.
PyObject* probe_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_object([&]() -> Result<Ref> {
        LUMENO_TRY(bound, py::bind(kProbeCallSignature, args, nargs, kwnames));
        LUMENO_TRY(access, ProbeAccess::take(self));
        (void)access;  // held while the function runs
        Ref result = Ref::steal(PyObject_CallNoArgs(bound[0]));
        if (!result) return std::unexpected(py::fetch_error());
        return result;
    });
}

PyMethodDef probe_methods[] = {
    {"sized", as_cfunction(&probe_sized), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "sized(length)\n--\n\nA Probe whose len() is `length`."},
    {"call", as_cfunction(&probe_call), METH_FASTCALL | METH_KEYWORDS,
     "call($self, function)\n--\n\nCall `function()` while holding shared access."},
    {nullptr, nullptr, 0, nullptr},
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
    "Broken()",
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

constexpr char kDoomedNewQualname[] = "Doomed.__new__";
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

constexpr Signature<2> kEchoSignature{"echo", {"text", "number"}};
Result<Ref> echo(Bound<2>& args) {
    LUMENO_TRY(text, py::str_param("text", args[0]));
    LUMENO_TRY(number, py::float_param("number", args[1]));
    Ref text_object = py::new_str(text);
    Ref number_object = py::new_float(number);
    return py::require(PyTuple_Pack(2, text_object.get(), number_object.get()));
}

constexpr Signature<1> kFailSignature{"fail", {"message"}};
Result<Ref> fail(Bound<1>& args) {
    LUMENO_TRY(message, py::str_param("message", args[0]));
    runtime::fail(std::string(message));
}

constexpr Signature<1> kRaiseFetchedSignature{"raise_fetched", {"exception"}};
Result<Ref> raise_fetched(Bound<1>& args) {
    PyErr_SetRaisedException(Py_NewRef(args[0]));
    return std::unexpected(py::fetch_error());
}

Result<Ref> fetch_without_error() {
    return std::unexpected(py::fetch_error());
}

constexpr Signature<1> kCallSignature{"call", {"function"}};
Result<Ref> call(Bound<1>& args) {
    Ref result = Ref::steal(PyObject_CallNoArgs(args[0]));
    if (!result) return std::unexpected(py::fetch_error());
    return result;
}

Result<Ref> api_failure() {
    PyErr_SetString(PyExc_MemoryError, "simulated failure to create an object");
    py::api_failure();
}

Result<Ref> exhaust_memory() {
    throw std::bad_alloc();
}

Result<Ref> unraisable_failure() {
    py::guard_destructor([]() -> Result<void> { runtime::fail("failure during destruction"); });
    return none();
}

constexpr Signature<3> kAddSignature{"add_to_module", {"module", "name", "value"}};
Result<Ref> add_to_module(Bound<3>& args) {
    LUMENO_CHECK(py::add_to_module(args[0], args[1], args[2]));
    return none();
}

Result<Ref> create_broken_class() {
    LUMENO_TRY(type, broken_class.get_or_create());
    return Ref::borrow(reinterpret_cast<PyObject*>(type));
}

constexpr Signature<1> kObjectSignature{"object", {"object"}};
Result<Ref> broken_access(Bound<1>& args) {
    LUMENO_TRY(access, (py::SharedAccess<ProbePayload, broken_class>::take(args[0])));
    (void)access;
    return none();
}

Result<Ref> probe_access(Bound<1>& args) {
    LUMENO_TRY(access, ProbeAccess::take(args[0]));
    (void)access;
    return none();
}

// Ends the call with a C++ exception that no native code throws on purpose:
// a standard one carrying `message`, or a value of no exception class at all.
constexpr Signature<1> kThrowSignature{"throw_std_exception", {"message"}};
Result<Ref> throw_std_exception(Bound<1>& args) {
    LUMENO_TRY(message, py::str_param("message", args[0]));
    throw std::runtime_error(std::string(message));
}

Result<Ref> throw_non_exception() {
    throw 42;
}

// call_then_allocate(function, args, kwnames) calls `function` with the
// vectorcall layout spelled out (positional values, then keyword values, in
// `args`; the keyword names in `kwnames`, or None), so that nothing is
// allocated between the caller and the function.  Then it allocates one
// block.  Under _testcapi.set_nomemory(k - 1, k) that block fails exactly
// when the call made fewer than k allocations: the call ran untouched.
// Returns (result or exception, whether it raised, whether the block failed).
constexpr Signature<3> kCallThenAllocateSignature{"call_then_allocate",
                                                  {"function", "args", "kwnames"}};
Result<Ref> call_then_allocate(Bound<3>& bound) {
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

// The access count of an instance of any of the module's classes, or of a
// Probe.  The classes are told apart by name: this module has its own copy
// of the facade, so the other module's type objects are not its own.
Result<Ref> access_count(Bound<1>& args) {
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

// Deliberately keeps one reference to its argument on every call, so that
// the leak checks can show they catch exactly this.
Result<Ref> leak_reference(Bound<1>& args) {
    Py_INCREF(args[0]);
    return none();
}

// Behaves like a result that had to be a success but held `exception`.
Result<Ref> expectation_failure(Bound<1>& args) {
    PyErr_SetRaisedException(Py_NewRef(args[0]));
    py::expectation_failed(py::fetch_error());
}

// Deliberately loses `size` bytes of native memory on every call, so that
// the resident-set check and LeakSanitizer can show they catch it.
constexpr Signature<1> kSizeSignature{"leak_native_memory", {"size"}};
Result<Ref> leak_native_memory(Bound<1>& args) {
    LUMENO_TRY(size, size_param("size", args[0]));
    auto* lost = new unsigned char[size];
    std::memset(lost, 1, size);  // touch it: resident, not just reserved
    // The pointer escapes into an empty asm statement, so the compiler cannot
    // drop the allocation as unused; nothing keeps it, so it stays lost.
    asm volatile("" : : "r"(lost) : "memory");
    return none();
}

}  // namespace

py::ClassObject probe_class{py::ClassSpec{
    "Probe",
    "()",
    "A test class: a length, a static method and a method that calls back.",
    "Probe()",
    sizeof(py::Instance<ProbePayload>),
    &py::new_without_arguments<ProbePayload, kProbeNewQualname, &empty_probe>,
    &py::length_of_payload<ProbePayload, probe_class>,
    probe_methods,
    &py::dealloc_instance<ProbePayload>,
}};

py::ClassObject doomed_class{py::ClassSpec{
    "Doomed",
    "()",
    "A test class whose instances fail while they are destroyed.",
    "Doomed()",
    sizeof(py::Instance<DoomedPayload>),
    &py::new_without_arguments<DoomedPayload, kDoomedNewQualname, &make_doomed>,
    nullptr,
    nullptr,
    &doomed_dealloc,
}};

PyMethodDef facade_probe_functions[] = {
    {"echo", as_cfunction(&entry<2, kEchoSignature, &echo>), METH_FASTCALL | METH_KEYWORDS,
     "echo(text, number)\n--\n\nThe converted arguments, as (str, float)."},
    {"fail", as_cfunction(&entry<1, kFailSignature, &fail>), METH_FASTCALL | METH_KEYWORDS,
     "fail(message)\n--\n\nEnd in an unrecoverable failure with `message`."},
    {"raise_fetched", as_cfunction(&entry<1, kRaiseFetchedSignature, &raise_fetched>),
     METH_FASTCALL | METH_KEYWORDS,
     "raise_fetched(exception)\n--\n\nRaise `exception` as a fetched error value."},
    {"fetch_without_error", as_cfunction(&entry_noargs<&fetch_without_error>), METH_NOARGS,
     "fetch_without_error()\n--\n\nFetch the pending exception when none is pending."},
    {"call", as_cfunction(&entry<1, kCallSignature, &call>), METH_FASTCALL | METH_KEYWORDS,
     "call(function)\n--\n\nCall `function()` and return its result."},
    {"api_failure", as_cfunction(&entry_noargs<&api_failure>), METH_NOARGS,
     "api_failure()\n--\n\nBehave as if the interpreter failed to create a result."},
    {"exhaust_memory", as_cfunction(&entry_noargs<&exhaust_memory>), METH_NOARGS,
     "exhaust_memory()\n--\n\nBehave as if native memory ran out."},
    {"unraisable_failure", as_cfunction(&entry_noargs<&unraisable_failure>), METH_NOARGS,
     "unraisable_failure()\n--\n\nFail inside a destructor's call guard."},
    {"add_to_module", as_cfunction(&entry<3, kAddSignature, &add_to_module>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_to_module(module, name, value)\n--\n\nRegister `value` under `name`."},
    {"create_broken_class", as_cfunction(&entry_noargs<&create_broken_class>), METH_NOARGS,
     "create_broken_class()\n--\n\nTry to create a type object that cannot be made."},
    {"broken_access", as_cfunction(&entry<1, kObjectSignature, &broken_access>),
     METH_FASTCALL | METH_KEYWORDS,
     "broken_access(object)\n--\n\nTake shared access as the class that cannot be made."},
    {"probe_access", as_cfunction(&entry<1, kObjectSignature, &probe_access>),
     METH_FASTCALL | METH_KEYWORDS,
     "probe_access(object)\n--\n\nTake shared access to `object` as a Probe."},
    {"access_count", as_cfunction(&entry<1, kObjectSignature, &access_count>),
     METH_FASTCALL | METH_KEYWORDS,
     "access_count(object)\n--\n\nThe instance-access count of `object`."},
    {"leak_reference", as_cfunction(&entry<1, kObjectSignature, &leak_reference>),
     METH_FASTCALL | METH_KEYWORDS,
     "leak_reference(object)\n--\n\nKeep one reference to `object` (a deliberate leak)."},
    {"expectation_failure", as_cfunction(&entry<1, kRaiseFetchedSignature, &expectation_failure>),
     METH_FASTCALL | METH_KEYWORDS,
     "expectation_failure(exception)\n--\n\nFail as a result that had to succeed but held "
     "`exception`."},
    {"leak_native_memory", as_cfunction(&entry<1, kSizeSignature, &leak_native_memory>),
     METH_FASTCALL | METH_KEYWORDS,
     "leak_native_memory(size)\n--\n\nLose `size` bytes of native memory (a deliberate leak)."},
    {"throw_std_exception", as_cfunction(&entry<1, kThrowSignature, &throw_std_exception>),
     METH_FASTCALL | METH_KEYWORDS,
     "throw_std_exception(message)\n--\n\nEnd with a std::runtime_error carrying `message`."},
    {"throw_non_exception", as_cfunction(&entry_noargs<&throw_non_exception>), METH_NOARGS,
     "throw_non_exception()\n--\n\nEnd by throwing an int, which is no exception class."},
    {"call_then_allocate", as_cfunction(&entry<3, kCallThenAllocateSignature, &call_then_allocate>),
     METH_FASTCALL | METH_KEYWORDS,
     "call_then_allocate(function, args, kwnames)\n--\n\n"
     "Call `function`, then allocate one block: (outcome, raised, block_failed)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lumeno::testing
