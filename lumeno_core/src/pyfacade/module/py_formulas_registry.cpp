// The Python surface of the formulas registry: PyFormulasRegistry and
// py_list_constants.
#include "pyfacade/python.hpp"

#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/entry_point.hpp"
#include "pyfacade/module/surfaces.hpp"
#include "pyfacade/slots.hpp"

namespace lumeno::py::module {
namespace {

using registry::FormulasRegistry;
using Access = SharedAccess<FormulasRegistry, formulas_registry_class>;

// Passed to collection_class as `Make`, so each PyFormulasRegistry() owns a separate registry,
// filled with the 10 seed and 7 formula entries.
FormulasRegistry built_registry() {
    return FormulasRegistry();
}

constexpr auto kGet =
    method("PyFormulasRegistry.get", {"name"}, "Retrieve the numeric value for `name`.");
[[gnu::always_inline]] inline Result<Ref> registry_get(PyObject* self, const Args<kGet>& args) {
    LUMENO_TRY(access, Access::take(self));
    LUMENO_TRY(name, args.str<0>());
    // `entry` owns a copy made under the store's read lock, so reading it below needs no lock.
    auto entry = access.payload().get(name);
    if (!entry) [[unlikely]]
        return std::unexpected(key_error(entry.error().message()));
    // A formula entry stores 0.0 and is not evaluated here: "n_gen_sq" gives 0.0, not 9.0.
    Ref result = new_float(entry->value);
    access.end();
    return result;
}

constexpr auto kVersion =
    static_method("PyFormulasRegistry.version", "Library-version round-trip helper.");
[[gnu::always_inline]] inline Result<Ref> registry_version() {
    return new_str(module::kVersion);
}

constexpr auto kListConstants =
    module_function("py_list_constants",
                    "Natively accelerated twin of `corvantis.list_constants`.\n\n"
                    "Returns all known constant names from the FormulasRegistry.");
[[gnu::always_inline]] inline Result<Ref> list_constants() {
    // The names are returned by value and so outlive the temporary registry. Formula names are
    // included: 17 in byte order, "b3" first.
    const auto names = FormulasRegistry().names();
    return new_str_list(names);
}

// CPython reads entries up to the end marker, so new methods go before it.
PyMethodDef registry_methods[] = {
    method_def<kGet, &registry_get>(),
    method_def<kVersion, &registry_version>(),
    kEndOfMethods,
};

}  // namespace

ClassObject formulas_registry_class{
    collection_class<FormulasRegistry, formulas_registry_class, &built_registry>(
        "PyFormulasRegistry", "Python wrapper for [`FormulasRegistry`].", registry_methods)};

// Needs static storage, because the function object made from it keeps a pointer to it.
PyMethodDef py_list_constants_def = method_def<kListConstants, &list_constants>();

}  // namespace lumeno::py::module
