// FormulasRegistry: the seventeen built-in constants and formulas in a
// sharded, keyed-hash map.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/arena.hpp"
#include "collections/inline_text.hpp"
#include "collections/keyed_table.hpp"
#include "collections/sharded_map.hpp"
#include "registry/constant_entry.hpp"
#include "registry/registry_error.hpp"

namespace lumeno::registry {

// The entries of the built-in tables: ten seeds and seven formulas.
inline constexpr std::size_t kBuiltInEntries = 17;

class FormulasRegistry {
public:
    // Builds a complete registry: the ten seed rows, then the seven formula
    // rows, each inserted in table order.
    FormulasRegistry();

    // Each shard has a lock of its own, which stays where it was made: a
    // registry is built in place, never moved or copied.
    FormulasRegistry(const FormulasRegistry&) = delete;
    FormulasRegistry& operator=(const FormulasRegistry&) = delete;

    // Stores `entry` under a copy of its name; returns the entry it displaced.
    std::optional<ConstantEntry> insert(ConstantEntry&& entry);

    // A deep copy of the entry stored under exactly `name` (byte for byte),
    // taken under the shard's read lock; NotFound otherwise.
    [[nodiscard]] std::expected<ConstantEntry, RegistryError> get(std::string_view name) const;

    [[nodiscard]] std::uint64_t len() const;

    // Every name, sorted ascending by unsigned byte comparison.
    [[nodiscard]] std::vector<collections::InlineText> names() const;

    [[nodiscard]] std::size_t shard_count() const noexcept { return store_.shard_count(); }
    [[nodiscard]] std::uint64_t hash_seed() const noexcept { return store_.hash_seed(); }

    // Calls visit(shard index, name) for every name, in the map's own order:
    // shard by shard, where its keyed hash put each name.
    template <class Visit>
    void for_each_placed_name(Visit&& visit) const {
        store_.for_each_key(visit);
    }

private:
    using Table = collections::KeyedTable<ConstantEntry>;
    // While the registry is built, the shards' tables take their nodes and
    // slots from one block, which has room for the built-in entries and each
    // shard's first slots: a registry is one allocation.  A shard that grows
    // its slots, or any insert afterwards, takes memory from the heap.
    static constexpr std::size_t kRoom =
        collections::arena_room(kBuiltInEntries, Table::kNodeBytes, Table::kNodeAlign) +
        collections::arena_room(collections::kDefaultShardCount, Table::kFirstSlotBytes,
                                Table::kSlotAlign);
    using Memory = collections::BuildArena<kRoom>;

    // Declared before the store, which lives in it.
    std::unique_ptr<Memory> memory_ = std::make_unique<Memory>();
    collections::ShardedMap<ConstantEntry, Memory> store_{*memory_};
};

// The text of a formula expression given as a number: shortest round-trip
// digits, "-" when negative, positional, and no point when integral
// ("246220", "-1", "1776.86").
[[nodiscard]] collections::InlineText expression_text(double value);

}  // namespace lumeno::registry
