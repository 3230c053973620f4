// ConstantEntry, the record of one named constant or formula, and its status.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::registry {

enum class ConstantStatus : std::uint8_t { Seed, Cached, Pending, External };

// "Seed", "Cached", "Pending" or "External".
[[nodiscard]] std::string_view status_text(ConstantStatus status) noexcept;

// Owns every text and list it holds; copying is a deep copy.
struct ConstantEntry {
    std::string name;
    double value = 0.0;
    std::string units;
    std::optional<double> uncertainty;
    ConstantStatus status = ConstantStatus::Seed;
    std::vector<std::string> dependencies;
    std::optional<std::string> expression;
};

// A formula entry: value 0.0, no uncertainty, status Pending, the expression
// present (even when empty) and the dependency names copied in order.
[[nodiscard]] ConstantEntry formula(std::string_view name, std::string_view expression,
                                    std::string_view units,
                                    std::span<const std::string_view> dependencies);

}  // namespace lumeno::registry
