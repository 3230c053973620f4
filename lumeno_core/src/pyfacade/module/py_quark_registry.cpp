// The Python surface of the quark registry: py_list_quarks and
// PyQuarkRegistry.
#include "pyfacade/python.hpp"

#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/entry_point.hpp"
#include "pyfacade/module/surfaces.hpp"
#include "pyfacade/slots.hpp"

namespace lumeno::py::module {
namespace {

using quarks::QuarkRegistry;

constexpr auto kListQuarks =
    module_function("py_list_quarks",
                    "Natively accelerated twin of `corvantis.list_quarks`.\n\n"
                    "Returns all SM quark names from the QuarkRegistry.");
[[gnu::always_inline]] inline Result<Ref> list_quarks() {
    // The registry lives for this call only: its memory is an arena on the
    // stack, with the heap behind it should that ever run short.
    collections::BuildArena<QuarkRegistry::kStandardModelBytes> memory;
    const auto names = QuarkRegistry::standard_model(&memory).names();
    return new_str_list(names);
}

QuarkRegistry empty_registry() {
    return QuarkRegistry::empty();
}

}  // namespace

PyMethodDef py_list_quarks_def = method_def<kListQuarks, &list_quarks>();

// No methods: an instance is empty, and its length is all it shows.
ClassObject quark_registry_class{
    collection_class<QuarkRegistry, quark_registry_class, &empty_registry>(
        "PyQuarkRegistry", "Python wrapper for [`QuarkRegistry`].", nullptr)};

}  // namespace lumeno::py::module
