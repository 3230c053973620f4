// What the _lumeno_core module offers, as registration sees it.
#pragma once

#include "pyfacade/python.hpp"

#include "ckm/ckm_matrix.hpp"
#include "pyfacade/heap_type.hpp"
#include "quarks/quark_registry.hpp"
#include "registry/formulas_registry.hpp"

namespace lumeno::py::module {

inline constexpr const char* kVersion = LUMENO_VERSION;  // from pyproject.toml, via CMake

extern ClassObject formulas_registry_class;  // PyFormulasRegistry
extern ClassObject quark_registry_class;     // PyQuarkRegistry
extern ClassObject ckm_matrix_class;         // PyCKMMatrix

extern PyMethodDef py_list_constants_def;
extern PyMethodDef py_list_quarks_def;
extern PyMethodDef py_get_constant_def;

using FormulasRegistryInstance = Instance<registry::FormulasRegistry>;
using QuarkRegistryInstance = Instance<quarks::QuarkRegistry>;
using CKMMatrixInstance = Instance<ckm::CKMMatrix>;

}  // namespace lumeno::py::module
