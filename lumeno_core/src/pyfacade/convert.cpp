// Building the list results.
#include "pyfacade/convert.hpp"

#include <cstring>

namespace lumeno::py {

namespace {

// Writing a new str's characters in place needs the version-specific API;
// the abi3 build has the interpreter decode instead (str_of).
#if !defined(Py_LIMITED_API)
// Whether every byte is below 0x80, read eight at a time (the last eight
// overlapping the ones before) rather than byte by byte.
bool is_ascii(std::string_view text) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* p = text.data();
    const std::size_t n = text.size();
    const auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    if (n >= 8) {
        std::uint64_t bits = word(p + n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) bits |= word(p + i);
        return (bits & kHighBits) == 0;
    }
    unsigned char bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    return bits < 0x80;
}

// A new compact str of ASCII text, its bytes copied straight in.
[[gnu::always_inline]] inline Ref new_ascii_str(std::string_view text) {
    Ref str = require(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
}
#endif

[[gnu::always_inline]] inline Ref str_of(std::string_view text) {
#if defined(Py_LIMITED_API)
    // The limited API cannot write into a new str: the interpreter decodes
    // the UTF-8, with its own fast path for ASCII.
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
#else
    if (!is_ascii(text)) [[unlikely]] {
        return require(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    return new_ascii_str(text);
#endif
}

template <class Text>
Ref str_list(std::span<const Text> names) {
    Ref list = require(PyList_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t index = 0;
    for (const Text& name : names) {
        // The list steals the new str; the slot was empty.
#if defined(Py_LIMITED_API)
        // Cannot fail: the list is a list and the index within it.
        (void)PyList_SetItem(list.get(), index++, str_of(name).release());
#else
        PyList_SET_ITEM(list.get(), index++, str_of(name).release());
#endif
    }
    return list;
}

}  // namespace

Ref new_str(std::string_view text) {
    return str_of(text);
}

Ref new_str_list(std::span<const collections::InlineText> names) {
    return str_list(names);
}

Ref new_str_list(std::span<const std::string_view> names) {
    return str_list(names);
}

}  // namespace lumeno::py
