// The cold paths of argument parsing: binding keywords and the messages of
// argument errors.
#include "pyfacade/args.hpp"

#include <string>

namespace lumeno::py::detail {
namespace {

// With three names, i = 1 adds ", " and i = 2 adds ", and "; with exactly two, the only separator
// is " and ", without a comma. `names` needs just its first `count` entries set.
std::string quoted_list(const char* const* names, std::size_t count) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as Python words it.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.append(count == 2 ? " and " : (i + 1 == count ? ", and " : ", "));
        out.append("'").append(names[i]).append("'");
    }
    return out;
}

// The comparison raises no exception, so a mismatch leaves nothing pending and the search can move
// on to the next parameter.
bool names_param(PyObject* keyword, const char* param) {
    return PyUnicode_CompareWithASCIIString(keyword, param) == 0;
}

}  // namespace

// Null in `out` means "not filled yet", so the caller must pass `count` null slots, as `bind` does
// by value-initialising its array. Returns nullopt on success; after an error `out` may be partly
// filled, and `bind` discards it. The stored pointers are borrowed from `args`.
std::optional<ErrorValue> bind_slow(const char* qualname, const char* const* params,
                                    std::size_t count, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames, PyObject** out) {
    // Must come before the copy below: `out` has only `count` slots.
    if (nargs > static_cast<Py_ssize_t>(count)) {
        return type_error(std::string(qualname) + "() takes " + std::to_string(count) +
                          " positional argument" + (count == 1 ? "" : "s") + " but " +
                          std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames == nullptr ? 0 : tuple_size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = tuple_item(kwnames, k);
        // `count` is no valid slot, so it stands for "no parameter of this name".
        std::size_t slot = count;
        for (std::size_t p = 0; p < count; ++p) {
            if (names_param(keyword, params[p])) {
                slot = p;
                break;
            }
        }
        if (slot == count) {
            return type_error(Ref::steal(PyUnicode_FromFormat(
                "%s() got an unexpected keyword argument '%U'", qualname, keyword)));
        }
        // Filled either by a positional argument or by an earlier keyword.
        if (out[slot] != nullptr) {
            return type_error(std::string(qualname) + "() got multiple values for argument '" +
                              params[slot] + "'");
        }
        // A vectorcall puts keyword values after the positional ones, in `kwnames` order: with
        // nargs = 1, the first keyword's value is args[1].
        out[slot] = args[nargs + k];
    }

    const char* missing[8];
    std::size_t nmissing = 0;
    for (std::size_t p = 0; p < count; ++p) {
        if (out[p] == nullptr && nmissing < std::size(missing)) missing[nmissing++] = params[p];
    }
    if (nmissing > 0) {
        return type_error(std::string(qualname) + "() missing " + std::to_string(nmissing) +
                          " required positional argument" + (nmissing == 1 ? "" : "s") + ": " +
                          quoted_list(missing, nmissing));
    }
    return std::nullopt;
}

// Returns the error without the parameter's name; `str_param` adds it through `name_parameter`, so
// an int given for `name` reads "argument 'name': 'int' object cannot be converted to 'str'".
ErrorValue not_a_str(PyObject* object) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
    if (!type_name) return fetch_error();
    return type_error(Ref::steal(
        PyUnicode_FromFormat("'%U' object cannot be converted to 'str'", type_name.get())));
}

ErrorValue name_parameter(const char* param, ErrorValue&& error) {
    // The class is checked on the exception object itself, not on the class
    // a deferred error was going to be made with: making it can fail, and
    // what comes out then is that failure (a MemoryError), which passes on
    // unchanged like any other class.
    Ref original = std::move(error).into_exception();
    if (!original) return fetch_error();
    // An exact type test, so subclasses of TypeError keep their own class and message, as does the
    // UnicodeEncodeError of a lone surrogate.
    if (!Py_IS_TYPE(original.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        return ErrorValue::fetched(std::move(original));
    }
    // %S calls str() on the exception, which can itself fail.
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %S", param, original.get()));
    if (!message) return fetch_error();
    Ref wrapped = Ref::steal(call_one_arg(PyExc_TypeError, message.get()));
    if (!wrapped) return fetch_error();
    if (PyObject* cause = PyException_GetCause(original.get())) {
        PyException_SetCause(wrapped.get(), cause);  // steals the new reference
    }
    return ErrorValue::fetched(std::move(wrapped));
}

}  // namespace lumeno::py::detail

namespace lumeno::py {

// Null `args` or `kwargs` counts as empty. Positional arguments are checked first, so a call with
// both kinds reports the positional ones.
Result<void> bind_none(const char* class_name, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = args == nullptr ? 0 : tuple_size(args);
    if (nargs > 0) [[unlikely]] {
        return std::unexpected(
            type_error(std::string(class_name) + ".__new__() takes 0 positional arguments but " +
                       std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given"));
    }
    const Py_ssize_t nkwargs = kwargs == nullptr ? 0 : dict_size(kwargs);
    if (nkwargs > 0) [[unlikely]] {
        // Only the first keyword is named. The dict is not empty here, so PyDict_Next sets
        // `keyword`, a borrowed reference.
        Py_ssize_t pos = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        PyDict_Next(kwargs, &pos, &keyword, &value);
        return std::unexpected(type_error(Ref::steal(PyUnicode_FromFormat(
            "%s.__new__() got an unexpected keyword argument '%S'", class_name, keyword))));
    }
    return {};
}

}  // namespace lumeno::py
