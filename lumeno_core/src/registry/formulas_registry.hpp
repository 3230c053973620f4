// FormulasRegistry: the seventeen built-in constants and formulas in a
// sharded, keyed-hash map.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/inline_text.hpp"
#include "collections/sharded_map.hpp"
#include "registry/constant_entry.hpp"
#include "registry/registry_error.hpp"

namespace lumeno::registry {

class FormulasRegistry {
public:
    // Builds a complete registry: the ten seed rows, then the seven formula
    // rows, each inserted in table order.
    FormulasRegistry();

    FormulasRegistry(FormulasRegistry&&) noexcept = default;
    FormulasRegistry& operator=(FormulasRegistry&&) noexcept = default;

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

private:
    collections::ShardedMap<ConstantEntry> store_;
};

// The text of a formula expression given as a number: shortest round-trip
// digits, "-" when negative, positional, and no point when integral
// ("246220", "-1", "1776.86").
[[nodiscard]] collections::InlineText expression_text(double value);

}  // namespace lumeno::registry
