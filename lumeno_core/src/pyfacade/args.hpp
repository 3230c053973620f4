// Argument parsing and conversion for entries with parameters.  Every
// parameter is required and may be given by position or by its name.
#pragma once

#include "pyfacade/python.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "pyfacade/error.hpp"

namespace lumeno::py {

// The arguments bound to the parameters, in parameter order (borrowed).
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

namespace detail {

// Binds the arguments of a vectorcall, or fails with the TypeError Python
// itself would give for a function written in Python: too many positional
// arguments first, then each keyword in the order given (unknown, or
// already filled), then the parameters left unfilled.
[[gnu::cold]] std::optional<ErrorValue> bind_slow(const char* qualname, const char* const* params,
                                                  std::size_t count, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames,
                                                  PyObject** out);

[[gnu::cold]] ErrorValue not_a_str(PyObject* object);

// A conversion error of exactly TypeError becomes a TypeError naming the
// parameter ("argument 'name': ..."), with the original's __cause__ as its
// own; any other error passes unchanged.
[[gnu::cold]] ErrorValue name_parameter(const char* param, ErrorValue&& error);

}  // namespace detail

// For METH_FASTCALL | METH_KEYWORDS entries: `qualname` is the entry's name
// as messages show it ("PyFormulasRegistry.get"), `params` its parameter
// names in order (entry_point.hpp declares both).
template <std::size_t N>
[[gnu::always_inline]] inline Result<Bound<N>> bind(const char* qualname,
                                                    const std::array<const char*, N>& params,
                                                    PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    Bound<N> bound{};
    if (nargs == static_cast<Py_ssize_t>(N) && kwnames == nullptr) [[likely]] {
        for (std::size_t i = 0; i < N; ++i) bound[i] = args[i];
        return bound;
    }
    if (auto error =
            detail::bind_slow(qualname, params.data(), N, args, nargs, kwnames, bound.data())) {
        return std::unexpected(std::move(*error));
    }
    return bound;
}

// For the constructor slot of class `class_name` when it takes no arguments
// at all: the errors name "<class_name>.__new__".
[[nodiscard]] Result<void> bind_none(const char* class_name, PyObject* args, PyObject* kwargs);

// A str parameter (str or a subclass) as a view of its UTF-8 bytes, valid
// while the argument lives.  Lone surrogates fail with UnicodeEncodeError.
[[gnu::always_inline]] inline Result<std::string_view> str_param(const char* param,
                                                                 PyObject* object) {
    if (!PyUnicode_Check(object)) [[unlikely]] {
        return std::unexpected(detail::name_parameter(param, detail::not_a_str(object)));
    }
#if !defined(Py_LIMITED_API)
    // The limited API cannot see a str's storage: there the interpreter's
    // UTF-8 call below does the same, in place for ASCII text.
    if (PyUnicode_IS_COMPACT_ASCII(object)) [[likely]] {
        // ASCII text is its own UTF-8: read it in place.
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(object)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
    }
#endif
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) [[unlikely]] {
        return std::unexpected(detail::name_parameter(param, fetch_error()));
    }
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

// A float parameter: an exact float is read directly, anything else goes
// through the interpreter's float conversion, where -1.0 is a failure only
// when an exception is pending.
[[gnu::always_inline]] inline Result<double> float_param(const char* param, PyObject* object) {
#if !defined(Py_LIMITED_API)
    // A float's value is hidden from the limited API: there the conversion
    // below reads it, one call more, the same value.
    if (PyFloat_CheckExact(object)) [[likely]]
        return PyFloat_AS_DOUBLE(object);
#endif
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) [[unlikely]] {
        return std::unexpected(detail::name_parameter(param, fetch_error()));
    }
    return value;
}

}  // namespace lumeno::py
