// A byte-order sort of names that compares most of them as one integer.
#include "collections/sorted_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace lumeno::collections {

void sort_by_bytes(std::vector<InlineText>& names) {
    const std::size_t n = names.size();
    if (n < 2) return;
    // Positions are sorted by each name's first eight bytes read as one
    // number, which orders names as their bytes do wherever those differ;
    // names that share them are compared in full.  Names are unique, so the
    // order is total and any sort gives the one ascending order.  Sorting
    // (head, position) pairs rather than the names themselves moves each
    // name once, into its place in a new list.
    using Item = std::pair<std::uint64_t, std::uint32_t>;
    std::array<Item, 32> on_stack;
    std::vector<Item> on_heap;
    std::span<Item> order(on_stack.data(), n);
    if (n > on_stack.size()) {
        on_heap.resize(n);
        order = on_heap;
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = {names[i].head(), static_cast<std::uint32_t>(i)};
    std::ranges::sort(order, [&names](const Item& a, const Item& b) {
        if (a.first != b.first) return a.first < b.first;
        return names[a.second].view() < names[b.second].view();
    });
    std::vector<InlineText> sorted;
    sorted.reserve(n);
    for (const Item& item : order) sorted.push_back(std::move(names[item.second]));
    names = std::move(sorted);
}

}  // namespace lumeno::collections
