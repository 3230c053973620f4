// The Python surface of the CKM matrix: PyCKMMatrix.
#include "pyfacade/python.hpp"

#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/entry_point.hpp"
#include "pyfacade/module/surfaces.hpp"

namespace lumeno::py::module {
namespace {

using ckm::CKMMatrix;
using Access = SharedAccess<CKMMatrix, ckm_matrix_class>;

// Exposes the CKM matrix to Python as a class whose instances come from a static method instead of
// a constructor. Each method is declared as a constant paired with a function, and the method
// table ties the pairs together for the class object at the end. The instance methods take shared
// access, compute a Python object from the payload, then give the access back.
constexpr auto kFromTopology = static_method("PyCKMMatrix.from_topology",
                                             "Build the CKM matrix from the underlying topology.");
[[gnu::always_inline]] inline Result<Ref> matrix_from_topology() {
    PyTypeObject* type = ckm_matrix_class.get_for_call();
    // The factory is passed uncalled: new_instance runs it after allocating and builds the matrix
    // directly in the instance's storage.
    auto instance = new_instance<CKMMatrix>(type, &CKMMatrix::from_topology);
    // The instance is the whole result: failing to allocate it ends the call
    // as an unrecoverable failure rather than an ordinary error.
    if (!instance) [[unlikely]]
        expectation_failed(std::move(instance).error());
    return std::move(*instance);
}

constexpr auto kIsUnitary =
    method("PyCKMMatrix.is_unitary", {"tol"}, "`True` when the matrix is unitary within `tol`.");
[[gnu::always_inline]] inline Result<Ref> matrix_is_unitary(PyObject* self,
                                                            const Args<kIsUnitary>& args) {
    LUMENO_TRY(access, Access::take(self));
    // Access is already held here, so a bad receiver is reported before a bad tol, and a failed
    // conversion gives the access back through its destructor.
    LUMENO_TRY(tol, args.number<0>());
    Ref result = new_bool(access.payload().is_unitary(tol));
    access.end();
    return result;
}

constexpr auto kJarlskog = method("PyCKMMatrix.jarlskog", "CP-violation Jarlskog invariant J.");
[[gnu::always_inline]] inline Result<Ref> matrix_jarlskog(PyObject* self) {
    LUMENO_TRY(access, Access::take(self));
    Ref result = new_float(access.payload().jarlskog);
    access.end();
    return result;
}

PyMethodDef matrix_methods[] = {
    method_def<kFromTopology, &matrix_from_topology>(),
    method_def<kIsUnitary, &matrix_is_unitary>(),
    method_def<kJarlskog, &matrix_jarlskog>(),
    kEndOfMethods,
};

}  // namespace

// The null tp_new makes get_or_create install no_constructor, so calling the class raises
// TypeError.
ClassObject ckm_matrix_class{ClassSpec{
    "PyCKMMatrix",
    nullptr,
    "Python wrapper for [`CKMMatrix`].",
    kFromTopology.qualname,
    sizeof(CKMMatrixInstance),
    nullptr,
    nullptr,
    matrix_methods,
    &dealloc_instance<CKMMatrix>,
}};

}  // namespace lumeno::py::module
