// The Python surface of the quark registry: PyQuarkRegistry and
// py_list_quarks.
#include "pyfacade/python.hpp"

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/module/surfaces.hpp"
#include "pyfacade/slots.hpp"

namespace lumeno::py::module {
namespace {

using quarks::QuarkRegistry;

constexpr char kNewQualname[] = "PyQuarkRegistry.__new__";
QuarkRegistry empty_registry() {
    return QuarkRegistry::empty();
}

PyObject* list_quarks(PyObject*, PyObject*) {
    return guard_object([] [[gnu::always_inline]] () -> Result<Ref> {
        // The registry lives for this call only: its memory is an arena on
        // the stack, with the heap behind it should that ever run short.
        collections::BuildArena<QuarkRegistry::kStandardModelBytes> memory;
        const auto names = QuarkRegistry::standard_model(&memory).names();
        return new_str_list(names);
    });
}

}  // namespace

ClassObject quark_registry_class{ClassSpec{
    "PyQuarkRegistry",
    "()",
    "Python wrapper for [`QuarkRegistry`].",
    "PyQuarkRegistry()",
    sizeof(QuarkRegistryInstance),
    &new_without_arguments<QuarkRegistry, kNewQualname, &empty_registry>,
    &length_of_payload<QuarkRegistry, quark_registry_class>,
    nullptr,
    &dealloc_instance<QuarkRegistry>,
}};

PyMethodDef py_list_quarks_def = {"py_list_quarks", &list_quarks, METH_NOARGS,
                                  "py_list_quarks()\n--\n\n"
                                  "Natively accelerated twin of `corvantis.list_quarks`.\n\n"
                                  "Returns all SM quark names from the QuarkRegistry."};

}  // namespace lumeno::py::module
