// The internal test module's pieces: each file contributes a method table
// (and the facade probes a class) that testing_module.cpp registers.
#pragma once

#include "pyfacade/python.hpp"

#include "pyfacade/heap_type.hpp"

namespace lumeno::testing {

// Entries that exercise the facade: parsing, conversions, error values,
// NativeFault, the call guard, registration, classes and shared access.
extern PyMethodDef facade_probe_functions[];
extern py::ClassObject probe_class;
extern py::ClassObject doomed_class;

// Entries that reach native operations Python cannot otherwise call.
extern PyMethodDef domain_probe_functions[];

// Entries that drive _lumeno_core's native allocation hook.
extern PyMethodDef native_allocation_functions[];

// Benchmark floors written straight on the C API, not through the facade.
extern PyMethodDef bench_floor_functions[];
[[nodiscard]] PyObject* create_noop_type();  // new reference, or null with an error

// Entries that need exact limits, and inserts from native threads.
extern PyMethodDef edge_probe_functions[];
extern py::ClassObject exact_length_class;

}  // namespace lumeno::testing
