// Building the list results.
#include "pyfacade/convert.hpp"

#include <cstring>

namespace lumeno::py {

Ref new_str(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    unsigned char high_bits = 0;
    for (const char c : text) high_bits |= static_cast<unsigned char>(c);
    const bool ascii = high_bits < 0x80;
    if (!ascii) return require(PyUnicode_FromStringAndSize(text.data(), size));
    Ref str = require(PyUnicode_New(size, 127));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
}

Ref new_str_list(const std::vector<std::string>& names) {
    Ref list = require(PyList_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t index = 0;
    for (const std::string& name : names) {
        // PyList_SET_ITEM steals the new str; the slot was empty.
        PyList_SET_ITEM(list.get(), index++, new_str(name).release());
    }
    return list;
}

}  // namespace lumeno::py
