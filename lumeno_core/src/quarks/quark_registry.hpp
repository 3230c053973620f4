// QuarkEntry, the six-quark table and QuarkRegistry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "collections/arena.hpp"
#include "collections/inline_text.hpp"
#include "collections/keyed_table.hpp"

namespace lumeno::quarks {

// One quark.  Owns all of its data.
struct QuarkEntry {
    collections::InlineText name;
    std::uint8_t generation = 0;
    std::uint32_t phi_power = 0;  // mass_ratio is phi^-phi_power
    double mass_mev = 0.0;
    double mass_ratio = 0.0;                                // mass as a fraction of 246220 MeV
    std::map<std::string, double, std::less<>> attributes;  // empty in every built entry
};

// A map from quark name to entry, hashed with a key of its own.  It takes
// its memory from the resource it is given, and none until its first insert.
class QuarkRegistry {
public:
    using Table = collections::KeyedTable<QuarkEntry>;

    // What the six quarks take from a registry's resource: memory enough to
    // build the standard model without the heap.
    static constexpr std::size_t kStandardModelBytes =
        collections::arena_room(6, Table::kNodeBytes, Table::kNodeAlign) +
        collections::arena_room(1, Table::kFirstSlotBytes, Table::kSlotAlign);

    // The six quarks of the table, inserted in table order.
    [[nodiscard]] static QuarkRegistry standard_model(
        std::pmr::memory_resource* memory = std::pmr::get_default_resource());
    // A registry with no entries.
    [[nodiscard]] static QuarkRegistry empty(
        std::pmr::memory_resource* memory = std::pmr::get_default_resource());

    // Stores the entry under a copy of its name; an entry already stored
    // under that name is replaced and released.
    void insert(QuarkEntry entry);

    [[nodiscard]] std::uint64_t len() const noexcept { return table_.size(); }

    // Every name, sorted ascending by unsigned byte comparison.
    [[nodiscard]] std::vector<collections::InlineText> names() const;

    // The stored entry, or null.
    [[nodiscard]] const QuarkEntry* find(std::string_view name) const noexcept;

private:
    explicit QuarkRegistry(std::pmr::memory_resource* memory);

    std::uint64_t prepared_seed_;  // the map's random hash seed, prepared once
    Table table_;
};

}  // namespace lumeno::quarks
