// Building the list results.
#include "pyfacade/convert.hpp"

namespace lumeno::py {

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
