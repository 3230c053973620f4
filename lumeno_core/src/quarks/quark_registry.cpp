// The quark table and the operations of QuarkRegistry.
#include "quarks/quark_registry.hpp"

#include <algorithm>
#include <array>

#include "collections/hash_seeds.hpp"
#include "collections/sorted_names.hpp"
#include "collections/wyhash.hpp"

namespace lumeno::quarks {
namespace {

struct QuarkRow {
    collections::InlineText name;  // made when the program is compiled
    std::uint8_t generation;
    std::uint32_t phi_power;
    double mass_mev;
    double mass_ratio;
};

// mass_mev is 246220.0 * mass_ratio exactly in binary64; mass_ratio lies
// within a few ulps of phi^-phi_power.  These are literals on purpose: a
// computation from phi does not reproduce every one of them bit for bit.
constexpr std::array<QuarkRow, 6> kQuarkTable{{
    {collections::InlineText("up"), 1, 12, 764.665760128228, 0.003105620015141857},
    {collections::InlineText("down"), 1, 11, 1237.2551899207474, 0.005024998740641489},
    {collections::InlineText("strange"), 2, 8, 5241.0970900186985, 0.02128623625220818},
    {collections::InlineText("charm"), 2, 5, 22201.643549995544, 0.09016994374947422},
    {collections::InlineText("bottom"), 3, 4, 35923.013870002665, 0.14589803375031543},
    {collections::InlineText("top"), 3, 0, 246220.0, 1.0},
}};

QuarkEntry entry_of(const QuarkRow& row) {
    return QuarkEntry{row.name, row.generation, row.phi_power, row.mass_mev, row.mass_ratio, {}};
}

}  // namespace

QuarkRegistry::QuarkRegistry(std::pmr::memory_resource* memory)
    : prepared_seed_(collections::wyhash_prepare(collections::fresh_hash_seed())),
      table_(*memory) {}

QuarkRegistry QuarkRegistry::empty(std::pmr::memory_resource* memory) {
    return QuarkRegistry(memory);
}

QuarkRegistry QuarkRegistry::standard_model(std::pmr::memory_resource* memory) {
    QuarkRegistry registry(memory);
    for (const QuarkRow& row : kQuarkTable) registry.insert(entry_of(row));
    return registry;
}

void QuarkRegistry::insert(QuarkEntry entry) {
    // The node copies the key from the entry's name before the entry moves in.
    const std::uint64_t hash = collections::wyhash_prepared(entry.name, prepared_seed_);
    table_.insert(hash, entry.name, [&entry]() -> QuarkEntry&& { return std::move(entry); });
}

std::vector<collections::InlineText> QuarkRegistry::names() const {
    std::vector<collections::InlineText> names;
    names.reserve(table_.size());
    table_.for_each_key([&](const collections::InlineText& key) { names.push_back(key); });
    collections::sort_by_bytes(names);
    return names;
}

const QuarkEntry* QuarkRegistry::find(std::string_view name) const noexcept {
    return table_.find(collections::wyhash_prepared(name, prepared_seed_), name);
}

}  // namespace lumeno::quarks
