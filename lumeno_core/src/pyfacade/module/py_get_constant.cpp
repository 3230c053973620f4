// py_get_constant: the datasheet of one constant, handed to the
// interpreter's json.loads.
#include "pyfacade/python.hpp"

#include "datasheet/datasheet.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/entry_point.hpp"
#include "pyfacade/module/surfaces.hpp"

namespace lumeno::py::module {
namespace {

// The names "json" and "loads", interned once: they are asked for on every
// call.
PyObject* interned_or_fail(PyObject*& cache, const char* text) {
    if (cache == nullptr) [[unlikely]]
        cache = require(PyUnicode_InternFromString(text)).release();
    return cache;
}
PyObject* g_json_name = nullptr;
PyObject* g_loads_name = nullptr;

// json.loads(text), with json imported through the import machinery now, so
// whatever module the interpreter hands out under that name is the one used.
Result<Ref> json_loads(std::string_view text) {
    Ref json = Ref::steal(PyImport_Import(interned_or_fail(g_json_name, "json")));
    if (!json) return std::unexpected(fetch_error());
    Ref text_object = new_str(text);
    Ref result = Ref::steal(call_method_one_arg(json.get(), interned_or_fail(g_loads_name, "loads"),
                                                text_object.get()));
    if (!result) return std::unexpected(fetch_error());
    return result;
}

constexpr auto kGetConstant =
    module_function("py_get_constant", {"name"},
                    "Natively accelerated twin of `corvantis.Get`, for the constants branch.\n\n"
                    "Returns a JSON-serialised dict with `name`, `value`, `units`,\n"
                    "`uncertainty`, and `status` fields \xe2\x80\x94 matching the Python constant\n"
                    "datasheet schema so callers don't need to branch.\n\n"
                    "Raises `KeyError` when `name` is not in the registry.");
[[gnu::always_inline]] inline Result<Ref> get_constant(const Args<kGetConstant>& args) {
    LUMENO_TRY(name, args.str<0>());
    datasheet::JsonText text;
    auto found = datasheet::write_constant_datasheet(name, text);
    if (!found) [[unlikely]]
        return std::unexpected(key_error(found.error().message()));
    return json_loads(text.view());
}

}  // namespace

PyMethodDef py_get_constant_def = method_def<kGetConstant, &get_constant>();

}  // namespace lumeno::py::module
