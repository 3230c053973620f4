// The Python surface of the CKM matrix: PyCKMMatrix.
#include "pyfacade/python.hpp"

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/module/surfaces.hpp"

namespace lumeno::py::module {
namespace {

using ckm::CKMMatrix;
using Access = SharedAccess<CKMMatrix, ckm_matrix_class>;

// Exposes the CKM matrix to Python as a class that can't be constructed by calling it: a static
// method builds the instance, and two methods read from it. Each reader takes shared access to
// self, makes its result from the payload, then calls end(). If it returns early with an error,
// the access object's destructor gives the access back instead.
constexpr Signature<1> kIsUnitarySignature{"PyCKMMatrix.is_unitary", {"tol"}};

PyObject* matrix_from_topology(PyObject*, PyObject*) {
    return guard_object([] [[gnu::always_inline]] () -> Result<Ref> {
        PyTypeObject* type = ckm_matrix_class.get_for_call();
        // Passes the function, not a matrix, so from_topology runs only after the allocation has
        // succeeded.
        auto instance = new_instance<CKMMatrix>(type, &CKMMatrix::from_topology);
        // The instance is the whole result: failing to allocate it ends the
        // call as an unrecoverable failure rather than an ordinary error.
        if (!instance) [[unlikely]]
            expectation_failed(std::move(instance).error());
        return std::move(*instance);
    });
}

PyObject* matrix_is_unitary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guard_object([&] [[gnu::always_inline]] () -> Result<Ref> {
        // The order decides which error wins: a missing tol is reported before a wrong receiver,
        // and a tol that fails to convert after it.
        LUMENO_TRY(bound, bind(kIsUnitarySignature, args, nargs, kwnames));
        LUMENO_TRY(access, Access::take(self));
        LUMENO_TRY(tol, float_param("tol", bound[0]));
        Ref result = new_bool(access.payload().is_unitary(tol));
        // Must follow the last use of the payload, because end() clears the instance pointer that
        // payload() goes through.
        access.end();
        return result;
    });
}

PyObject* matrix_jarlskog(PyObject* self, PyObject*) {
    return guard_object([&] [[gnu::always_inline]] () -> Result<Ref> {
        LUMENO_TRY(access, Access::take(self));
        Ref result = new_float(access.payload().jarlskog);
        access.end();
        return result;
    });
}

// The flags tell the interpreter which signature to call, so they must match the function.
// is_unitary takes four parameters, not two, and is therefore cast, by way of void (*)() to keep
// compilers from warning about the mismatch. The null entry ends the table.
PyMethodDef matrix_methods[] = {
    {"from_topology", &matrix_from_topology, METH_NOARGS | METH_STATIC,
     "from_topology()\n--\n\nBuild the CKM matrix from the underlying topology."},
    {"is_unitary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&matrix_is_unitary)),
     METH_FASTCALL | METH_KEYWORDS,
     "is_unitary($self, tol)\n--\n\n`True` when the matrix is unitary within `tol`."},
    {"jarlskog", &matrix_jarlskog, METH_NOARGS,
     "jarlskog($self)\n--\n\nCP-violation Jarlskog invariant J."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first null leaves the signature out of the doc; the next two select no_constructor and leave
// the class without len().
ClassObject ckm_matrix_class{ClassSpec{
    "PyCKMMatrix",
    nullptr,
    "Python wrapper for [`CKMMatrix`].",
    "PyCKMMatrix.from_topology()",
    sizeof(CKMMatrixInstance),
    nullptr,
    nullptr,
    matrix_methods,
    &dealloc_instance<CKMMatrix>,
}};

}  // namespace lumeno::py::module
