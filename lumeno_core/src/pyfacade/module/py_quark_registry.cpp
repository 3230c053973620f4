// The Python surface of the quark registry: PyQuarkRegistry and
// py_list_quarks.
#include "pyfacade/python.hpp"

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/module/surfaces.hpp"

namespace lumeno::py::module {
namespace {

using quarks::QuarkRegistry;
using Access = SharedAccess<QuarkRegistry, quark_registry_class>;

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_object([&]() -> Result<Ref> {
        LUMENO_CHECK(bind_none("PyQuarkRegistry.__new__", args, kwargs));
        return new_instance(type, QuarkRegistry::empty());
    });
}

Py_ssize_t registry_len(PyObject* self) noexcept {
    return guard_length([&]() -> Result<Py_ssize_t> {
        LUMENO_TRY(access, Access::take(self));
        return to_length(access.payload().len());
    });
}

PyObject* list_quarks(PyObject*, PyObject*) noexcept {
    return guard_object([]() -> Result<Ref> {
        std::vector<std::string> names = QuarkRegistry::standard_model().names();
        return new_str_list(names);
    });
}

}  // namespace

ClassObject quark_registry_class{ClassSpec{
    "PyQuarkRegistry",
    "()",
    "Python wrapper for [`QuarkRegistry`].",
    sizeof(QuarkRegistryInstance),
    &registry_new,
    &registry_len,
    nullptr,
    &dealloc_instance<QuarkRegistry>,
}};

PyMethodDef py_list_quarks_def = {
    "py_list_quarks", &list_quarks, METH_NOARGS,
    "py_list_quarks()\n--\n\n"
    "Natively accelerated twin of `corvantis.list_quarks`.\n\n"
    "Returns all SM quark names from the QuarkRegistry."};

}  // namespace lumeno::py::module
