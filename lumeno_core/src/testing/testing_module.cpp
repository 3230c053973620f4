// PyInit__lumeno_testing: the internal test module, built only when the
// LUMENO_TESTING option is on and never shipped in a wheel.
#include "pyfacade/python.hpp"

#include "pyfacade/call_guard.hpp"
#include "pyfacade/registration.hpp"
#include "testing/probes.hpp"

namespace lumeno::testing {
namespace {

PyModuleDef testing_definition = {
    PyModuleDef_HEAD_INIT,
    "_lumeno_testing",
    "Internal probes of corvantis._lumeno_core for its test suite.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Every probe, linked as the files' static objects are made: each new one
// goes in front, and writes nothing but itself and this head.  The head is a
// function's static, constant-initialised, so the list is empty before the
// first probe whatever order the files are initialised in.  (Linking at the
// end would write into the previous probe, a global of another file, which
// AddressSanitizer reports as an initialisation-order fault.)
ProbeRegistration*& first_probe() noexcept {
    static constinit ProbeRegistration* first = nullptr;
    return first;
}

py::Result<py::Ref> initialise() {
    py::Ref module = py::Ref::steal(PyModule_Create(&testing_definition));
    if (!module) return std::unexpected(py::fetch_error());
    // This module has its own copy of the facade, and so of what it knows
    // of the interpreter's exit.
    LUMENO_CHECK(py::add_class(module.get(), probe_class));
    LUMENO_CHECK(py::add_class(module.get(), doomed_class));
    for (ProbeRegistration* probe = ProbeRegistration::first(); probe != nullptr;
         probe = probe->next()) {
        LUMENO_CHECK(py::add_function(module.get(), probe->definition()));
    }
    py::Ref noop_type = py::Ref::steal(create_noop_type());
    if (!noop_type) return std::unexpected(py::fetch_error());
    if (PyModule_AddObjectRef(module.get(), "NoopType", noop_type.get()) < 0) {
        return std::unexpected(py::fetch_error());
    }
    return module;
}

}  // namespace

ProbeRegistration::ProbeRegistration(PyMethodDef definition) noexcept : definition_(definition) {
    next_ = first_probe();
    first_probe() = this;
}

ProbeRegistration* ProbeRegistration::first() noexcept {
    return first_probe();
}

}  // namespace lumeno::testing

PyMODINIT_FUNC PyInit__lumeno_testing() {
    return lumeno::py::guard_object(lumeno::testing::initialise);
}
