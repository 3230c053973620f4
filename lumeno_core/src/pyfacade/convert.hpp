// Native results as Python objects.  The interpreter failing to make one is
// an unrecoverable failure ("Python API call failed").
#pragma once

#include "pyfacade/python.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "collections/inline_text.hpp"

#include "pyfacade/error.hpp"
#include "pyfacade/ref.hpp"

namespace lumeno::py {

[[gnu::always_inline]] inline Ref new_float(double value) {
    return require(PyFloat_FromDouble(value));
}

// A new str from UTF-8 text.  ASCII text, which every name and unit
// here is, is copied straight into a new compact str, skipping the UTF-8
// decoder's set-up; anything else goes through the decoder.
[[nodiscard]] Ref new_str(std::string_view text);

[[gnu::always_inline]] inline Ref new_bool(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}

// A list of exactly names.size() new str objects, in order.
[[nodiscard]] Ref new_str_list(std::span<const collections::InlineText> names);
[[nodiscard]] Ref new_str_list(std::span<const std::string_view> names);

// A count as a length: above the largest Py_ssize_t it is an OverflowError
// without arguments.
[[gnu::always_inline]] inline Result<Py_ssize_t> to_length(std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) [[unlikely]] {
        return std::unexpected(ErrorValue::deferred_without_arguments(PyExc_OverflowError));
    }
    return static_cast<Py_ssize_t>(count);
}

}  // namespace lumeno::py
