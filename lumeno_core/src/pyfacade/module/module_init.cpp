// PyInit__lumeno_core: the module record, the one-interpreter check and the
// registration of everything the module offers.
#include "pyfacade/python.hpp"

#include <atomic>
#include <cstdint>

#include "pyfacade/call_guard.hpp"
#include "pyfacade/error.hpp"
#include "pyfacade/module/surfaces.hpp"
#include "pyfacade/registration.hpp"

namespace lumeno::py::module {
namespace {

// The version the module is made for: the C API's (1013), or in the abi3
// build the stable ABI's (3), which every later interpreter accepts without
// the warning it gives a module of another C API version.
#if defined(Py_LIMITED_API)
constexpr int kApiVersion = 3;
#else
constexpr int kApiVersion = 1013;
#endif

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_lumeno_core",
    "Native core of the corvantis package, implemented in C++. "
    "Wired as `corvantis._lumeno_core`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module (-1 until then), and the
// module it got; both kept for the life of the process.
std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;

Result<void> register_all(PyObject* module) {
    for (ClassObject* klass :
         {&formulas_registry_class, &quark_registry_class, &ckm_matrix_class}) {
        LUMENO_CHECK(add_class(module, *klass));
    }
    for (PyMethodDef* function :
         {&py_list_constants_def, &py_list_quarks_def, &py_get_constant_def}) {
        LUMENO_CHECK(add_function(module, function));
    }
    return add_str(module, "__version__", kVersion);
}

// CPython 3.12 refuses a single-phase module in an isolated sub-interpreter
// only after running its initialisation; 3.13 refuses before.  Refuse first
// here too, so that an interpreter which is going to discard the module
// never becomes its owner and locks every other interpreter out.
//
// The limited API cannot read an interpreter's features.  So the abi3 build,
// on 3.12, refuses every interpreter but the main one (id 0) as long as no
// interpreter owns the module: the isolated ones among them, and the legacy
// ones, which the version-specific build would let in.  Once the module has
// an owner, any other interpreter meets the owner's refusal below.
bool import_will_refuse_us(PyInterpreterState* state) {
#if defined(Py_LIMITED_API)
    return Py_Version < 0x030D0000 && owner_interpreter.load() == -1 &&
           PyInterpreterState_GetID(state) != 0;
#elif PY_VERSION_HEX < 0x030D0000
    return _PyInterpreterState_HasFeature(state, Py_RTFLAGS_MULTI_INTERP_EXTENSIONS) != 0;
#else
    (void)state;
    return false;
#endif
}

Result<Ref> initialise() {
#if defined(Py_LIMITED_API)
    // The unchecked read of the thread state, which the limited API lacks,
    // is found first: without it the module refuses to be imported.
    if (const char* missing = find_thread_state_reader()) {
        return std::unexpected(ErrorValue::deferred(
            PyExc_ImportError,
            std::string("_lumeno_core cannot run in this interpreter: it exports no ") + missing +
                ", which the module needs to tell whether a thread holds the interpreter lock"));
    }
#endif
    PyInterpreterState* state = PyInterpreterState_Get();
    if (import_will_refuse_us(state)) {
        return std::unexpected(ErrorValue::deferred(
            PyExc_ImportError, "module _lumeno_core does not support loading in subinterpreters"));
    }
    const std::int64_t interpreter = PyInterpreterState_GetID(state);
    if (interpreter == -1) return std::unexpected(fetch_error());

    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, interpreter) &&
        expected != interpreter) {
        return std::unexpected(ErrorValue::deferred(
            PyExc_ImportError,
            "_lumeno_core does not support sub-interpreters yet: it was already initialised "
            "in another interpreter of this process"));
    }

    if (module_object != nullptr) return Ref::borrow(module_object);

    Ref module = Ref::steal(PyModule_Create2(&module_definition, kApiVersion));
    if (!module) return std::unexpected(fetch_error());
    LUMENO_CHECK(register_all(module.get()));

    if (module_object != nullptr) return Ref::borrow(module_object);  // registered meanwhile
    module_object = Ref::borrow(module.get()).release();
    return module;
}

}  // namespace
}  // namespace lumeno::py::module

PyMODINIT_FUNC PyInit__lumeno_core() {
    return lumeno::py::guard_object(lumeno::py::module::initialise);
}
