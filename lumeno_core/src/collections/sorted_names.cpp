// A byte-order sort of names that compares most of them as one integer.
#include "collections/sorted_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace lumeno::collections {
namespace {

// A short list is ranked as 32-bit integers: each holds the top bits of its
// name's first four bytes above the name's position, so the integers are
// distinct and one comparison orders most pairs as their names are ordered.
// A name's place is the count of smaller integers.  That takes n * n
// comparisons, but none is a branch: names arrive in hash order, which is
// random, and a comparison sort would mispredict a branch on about every
// name, which costs more than the extra comparisons.  Names whose kept bits
// tie (a shared head of three or four bytes) are then put in order by a
// full comparison.
constexpr unsigned kPositionBits = 6;
constexpr std::size_t kShort = std::size_t{1} << kPositionBits;
constexpr std::uint32_t kPositionMask = kShort - 1;

// Fills order[0..n) with the positions of `names` in sorted order; n <= kShort.
void rank_short(const std::vector<InlineText>& names, std::uint32_t* order) noexcept {
    const std::size_t n = names.size();
    std::array<std::uint32_t, kShort> items;
    for (std::size_t i = 0; i < n; ++i) {
        const auto top = static_cast<std::uint32_t>(names[i].head() >> 32);
        items[i] = (top & ~kPositionMask) | static_cast<std::uint32_t>(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t item = items[i];
        std::uint32_t place = 0;
        for (std::size_t j = 0; j < n; ++j) place += items[j] < item ? 1u : 0u;
        order[place] = item;
    }
    // Names whose kept bits tie stand next to each other, in position order:
    // put each such run in byte order.
    const auto position = [](std::uint32_t item) { return item & kPositionMask; };
    const auto ties = [](std::uint32_t a, std::uint32_t b) {
        return ((a ^ b) & ~kPositionMask) == 0;
    };
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t item = order[i];
        if (!ties(item, order[i - 1])) [[likely]]
            continue;
        std::size_t j = i;
        for (; j > 0 && ties(item, order[j - 1]) &&
               names[position(item)].view() < names[position(order[j - 1])].view();
             --j) {
            order[j] = order[j - 1];
        }
        order[j] = item;
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = position(order[i]);
}

}  // namespace

void sort_by_bytes(std::vector<InlineText>& names) {
    const std::size_t n = names.size();
    if (n < 2) return;
    // order[i]: the position of the name that belongs at i.
    std::array<std::uint32_t, kShort> on_stack;
    std::vector<std::uint32_t> on_heap;
    std::uint32_t* order = on_stack.data();
    if (n <= kShort) {
        rank_short(names, order);
    } else {
        on_heap.resize(n);
        order = on_heap.data();
        std::iota(order, order + n, std::uint32_t{0});
        std::ranges::sort(on_heap, [&names](std::uint32_t a, std::uint32_t b) {
            return names[a].view() < names[b].view();
        });
    }
    // Each name moves once, into its place in a new list.
    std::vector<InlineText> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) sorted.push_back(std::move(names[order[i]]));
    names = std::move(sorted);
}

}  // namespace lumeno::collections
