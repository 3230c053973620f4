// ConstantEntry, the record of one named constant or formula, and its status.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "collections/inline_text.hpp"
#include "collections/text_list.hpp"

namespace lumeno::registry {

enum class ConstantStatus : std::uint8_t { Seed, Cached, Pending, External };

// "Seed", "Cached", "Pending" or "External".
[[nodiscard]] std::string_view status_text(ConstantStatus status) noexcept;

// Owns every text and list it holds; copying is a deep copy.  The texts
// are kept inline where they fit (every built-in one does), so an entry of
// the built-in tables is made, copied and dropped without the heap.
struct ConstantEntry {
    collections::InlineText name;
    double value = 0.0;
    collections::InlineText units;
    std::optional<double> uncertainty;
    ConstantStatus status = ConstantStatus::Seed;
    collections::TextList dependencies;
    std::optional<collections::InlineText> expression;
};

// A formula entry: value 0.0, no uncertainty, status Pending, the expression
// present (even when empty) and the dependency names copied in order.
[[nodiscard]] ConstantEntry formula(std::string_view name, std::string_view expression,
                                    std::string_view units,
                                    std::span<const std::string_view> dependencies);

// The same from texts already made: each is copied whole.
[[nodiscard]] ConstantEntry formula(const collections::InlineText& name,
                                    const collections::InlineText& expression,
                                    const collections::InlineText& units,
                                    collections::TextList dependencies);

}  // namespace lumeno::registry
