// The internal test module's registration.  A probe is declared as a
// py::EntryPoint, written as a body, and registered by one line beside
// them, which makes its module function as the file is loaded:
//
//     constexpr auto kEcho = py::module_function("echo", {"text", "number"}, "...");
//     Result<Ref> echo(const Args<kEcho>& args) { ... }
//     Probe<kEcho, &echo> echo_probe;
//
// The body takes (args), (self, args), (self) or (), and converts its
// arguments with args.str<I>(), args.number<I>() or args.get<I, Convert>(),
// which name the declared parameter in their errors.  A new file of probes
// in this folder is built into the module with no other change.
#pragma once

#include "pyfacade/python.hpp"

#include "pyfacade/entry_point.hpp"
#include "pyfacade/heap_type.hpp"

namespace lumeno::testing {

// One module function of the test module.  Defined at namespace scope, it
// links itself into the list the module registers from, the last one made
// first (the order of a module's functions means nothing).  It is never
// destroyed: the function made from it can outlive every static object.
class ProbeRegistration {
public:
    explicit ProbeRegistration(PyMethodDef definition) noexcept;
    ProbeRegistration(const ProbeRegistration&) = delete;
    ProbeRegistration& operator=(const ProbeRegistration&) = delete;

    [[nodiscard]] static ProbeRegistration* first() noexcept;
    [[nodiscard]] ProbeRegistration* next() const noexcept { return next_; }
    [[nodiscard]] PyMethodDef* definition() noexcept { return &definition_; }

private:
    PyMethodDef definition_;
    ProbeRegistration* next_ = nullptr;
};

// The registration of the probe declared as `Entry`, whose body is `Body`.
template <const auto& Entry, auto Body>
class Probe : public ProbeRegistration {
public:
    Probe() noexcept : ProbeRegistration(py::method_def<Entry, Body>()) {}
};

// The facade's own test classes, registered by the module by name.
extern py::ClassObject probe_class;
extern py::ClassObject doomed_class;

// The benchmark's no-op floor class, written straight on the C API.
[[nodiscard]] PyObject* create_noop_type();  // new reference, or null with an error

}  // namespace lumeno::testing
