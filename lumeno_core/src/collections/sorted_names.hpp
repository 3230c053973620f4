// Sorting names the way every list handed to Python is sorted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumeno::collections {

// x < y comparing bytes as unsigned values, as std::string_view does; most
// names differ in their first byte, and those are decided without a call.
[[nodiscard]] inline bool bytes_less(std::string_view x, std::string_view y) noexcept {
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
}

// `names` in ascending order of their bytes, compared as unsigned values
// ("n_gen" before "n_gen_sq"; UTF-8 in code point order), by a stable sort.
[[nodiscard]] std::vector<std::string> sorted_by_bytes(std::vector<std::string> names);

}  // namespace lumeno::collections
