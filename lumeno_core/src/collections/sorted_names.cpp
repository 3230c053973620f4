// A stable byte-order sort that moves each string once.
#include "collections/sorted_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string_view>

namespace lumeno::collections {

std::vector<std::string> sorted_by_bytes(std::vector<std::string> names) {
    const std::size_t n = names.size();
    if (n < 2) return names;
    // Sort positions, not strings: a position moves in one register, while a
    // string move copies its buffer.  A short list (every list this module
    // makes) is sorted by insertion in a buffer on the stack, which is
    // stable and needs no allocation; a longer one by std::stable_sort.
    const auto less = [&names](std::uint32_t a, std::uint32_t b) {
        return bytes_less(names[a], names[b]);
    };
    constexpr std::size_t kShort = 64;
    std::array<std::uint32_t, kShort> on_stack;
    std::vector<std::uint32_t> on_heap;
    std::uint32_t* order = on_stack.data();
    if (n > kShort) {
        on_heap.resize(n);
        order = on_heap.data();
    }
    std::iota(order, order + n, 0u);
    if (n <= kShort) {
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint32_t item = order[i];
            std::size_t j = i;
            for (; j > 0 && less(item, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = item;
        }
    } else {
        std::stable_sort(order, order + n, less);
    }
    std::vector<std::string> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) sorted.push_back(std::move(names[order[i]]));
    return sorted;
}

}  // namespace lumeno::collections
