// The quark table and the operations of QuarkRegistry.
#include "quarks/quark_registry.hpp"

#include <algorithm>
#include <array>

#include "collections/hash_keys.hpp"
#include "collections/sorted_names.hpp"

namespace lumeno::quarks {
namespace {

struct QuarkRow {
    std::string_view name;
    std::uint8_t generation;
    std::uint32_t phi_power;
    double mass_mev;
    double mass_ratio;
};

// mass_mev is 246220.0 * mass_ratio exactly in binary64; mass_ratio lies
// within a few ulps of phi^-phi_power.  These are literals on purpose: a
// computation from phi does not reproduce every one of them bit for bit.
constexpr std::array<QuarkRow, 6> kQuarkTable{{
    {"up", 1, 12, 764.665760128228, 0.003105620015141857},
    {"down", 1, 11, 1237.2551899207474, 0.005024998740641489},
    {"strange", 2, 8, 5241.0970900186985, 0.02128623625220818},
    {"charm", 2, 5, 22201.643549995544, 0.09016994374947422},
    {"bottom", 3, 4, 35923.013870002665, 0.14589803375031543},
    {"top", 3, 0, 246220.0, 1.0},
}};

QuarkEntry entry_of(const QuarkRow& row) {
    QuarkEntry entry;
    entry.name = row.name;
    entry.generation = row.generation;
    entry.phi_power = row.phi_power;
    entry.mass_mev = row.mass_mev;
    entry.mass_ratio = row.mass_ratio;
    return entry;
}

}  // namespace

QuarkRegistry::QuarkRegistry() : key_(collections::fresh_sip_key()) {}

QuarkRegistry QuarkRegistry::empty() {
    return QuarkRegistry();
}

QuarkRegistry QuarkRegistry::standard_model() {
    QuarkRegistry registry;
    for (const QuarkRow& row : kQuarkTable) registry.insert(entry_of(row));
    return registry;
}

void QuarkRegistry::insert(QuarkEntry entry) {
    const std::string_view key = entry.name;
    table_->insert(collections::siphash13(key_, key), key, std::move(entry));
}

std::vector<std::string> QuarkRegistry::names() const {
    std::vector<std::string> names;
    names.reserve(table_->size());
    table_->for_each_key([&](std::string_view key) { names.emplace_back(key); });
    return collections::sorted_by_bytes(std::move(names));
}

const QuarkEntry* QuarkRegistry::find(std::string_view name) const noexcept {
    return table_->find(collections::siphash13(key_, name), name);
}

}  // namespace lumeno::quarks
