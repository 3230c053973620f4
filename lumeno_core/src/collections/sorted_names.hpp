// Sorting names the way every list handed to Python is sorted.
#pragma once

#include <string_view>
#include <vector>

#include "collections/inline_text.hpp"

namespace lumeno::collections {

// x < y comparing bytes as unsigned values, as std::string_view does; most
// names differ in their first byte, and those are decided without a call.
[[nodiscard]] inline bool bytes_less(std::string_view x, std::string_view y) noexcept {
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
}

// Sorts `names` in ascending order of their bytes, compared as unsigned
// values ("n_gen" before "n_gen_sq"; UTF-8 in code point order), stably.
void sort_by_bytes(std::vector<InlineText>& names);

}  // namespace lumeno::collections
