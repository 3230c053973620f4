// The Python surface of the formulas registry: PyFormulasRegistry and
// py_list_constants.
#include "pyfacade/python.hpp"

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/module/surfaces.hpp"
#include "pyfacade/slots.hpp"

namespace lumeno::py::module {
namespace {

using registry::FormulasRegistry;
using Access = SharedAccess<FormulasRegistry, formulas_registry_class>;

// Exposes the formulas registry to Python as a class with lookup by name, a length and a static
// version helper, plus a module-level function that lists the constant names. A lookup binds its
// arguments, takes shared access to self and only then reads the payload. The version helper and
// the listing use no instance, so they take no access; the listing builds a registry of its own
// for each call.
constexpr Signature<1> kGetSignature{"PyFormulasRegistry.get", {"name"}};

// A named array, because a string literal can't be a template argument.
constexpr char kNewQualname[] = "PyFormulasRegistry.__new__";
// Wraps the constructor, whose address can't be taken, in a function that can be a template
// argument. The registry is returned as a temporary, so it is built directly in its destination
// without a move.
FormulasRegistry built_registry() {
    return FormulasRegistry();
}

PyObject* registry_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&] [[gnu::always_inline]] () -> Result<Ref> {
        LUMENO_TRY(bound, bind(kGetSignature, args, nargs, kwnames));
        LUMENO_TRY(access, Access::take(self));
        LUMENO_TRY(name, str_param("name", bound[0]));
        auto entry = access.payload().get(name);
        // An unknown name becomes a KeyError with the registry's own message; access is given back
        // by its destructor on this path.
        if (!entry) [[unlikely]]
            return std::unexpected(key_error(entry.error().message()));
        // Reads the value before end(), while the call still holds the instance.
        Ref result = new_float(entry->value);
        access.end();
        return result;
    });
}

PyObject* registry_version(PyObject*, PyObject*) {
    return guard_object([] [[gnu::always_inline]] () -> Result<Ref> { return new_str(kVersion); });
}

PyObject* list_constants(PyObject*, PyObject*) {
    return guard_object([] [[gnu::always_inline]] () -> Result<Ref> {
        // The temporary registry is destroyed at the end of this statement, so the list is made
        // from what names() returned alone.
        const auto names = FormulasRegistry().names();
        return new_str_list(names);
    });
}

PyMethodDef registry_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&registry_get)),
     METH_FASTCALL | METH_KEYWORDS,
     "get($self, name)\n--\n\nRetrieve the numeric value for `name`."},
    {"version", &registry_version, METH_NOARGS | METH_STATIC,
     "version()\n--\n\nLibrary-version round-trip helper."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Values are positional and must keep the order of ClassSpec. The "()" only shapes the doc;
// handling a constructor call is up to the tp_new function.
ClassObject formulas_registry_class{ClassSpec{
    "PyFormulasRegistry",
    "()",
    "Python wrapper for [`FormulasRegistry`].",
    "PyFormulasRegistry()",
    sizeof(FormulasRegistryInstance),
    &new_without_arguments<FormulasRegistry, kNewQualname, &built_registry>,
    &length_of_payload<FormulasRegistry, formulas_registry_class>,
    registry_methods,
    &dealloc_instance<FormulasRegistry>,
}};

// Has static storage because CPython keeps a pointer to the definition for as long as the function
// object lives.
PyMethodDef py_list_constants_def = {"py_list_constants", &list_constants, METH_NOARGS,
                                     "py_list_constants()\n--\n\n"
                                     "Natively accelerated twin of `corvantis.list_constants`.\n\n"
                                     "Returns all known constant names from the FormulasRegistry."};

}  // namespace lumeno::py::module
