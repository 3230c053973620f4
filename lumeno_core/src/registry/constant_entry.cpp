// Status texts and the formula constructor.
#include "registry/constant_entry.hpp"

namespace lumeno::registry {

// The views refer to string literals, so they stay valid for the life of the program.
std::string_view status_text(ConstantStatus status) noexcept {
    // A status added to the enum needs a case here, or it would read as "Seed".
    switch (status) {
        case ConstantStatus::Seed: return "Seed";
        case ConstantStatus::Cached: return "Cached";
        case ConstantStatus::Pending: return "Pending";
        case ConstantStatus::External: return "External";
    }
    return "Seed";  // unreachable: the switch covers every value
}

ConstantEntry formula(std::string_view name, std::string_view expression, std::string_view units,
                      std::span<const std::string_view> dependencies) {
    // The InlineText arguments select the overload below, which builds the entry.
    return formula(collections::InlineText(name), collections::InlineText(expression),
                   collections::InlineText(units), collections::TextList(dependencies));
}

// `dependencies` is taken by value and moved into the entry, so a caller passing a named list pays
// for one copy. The expression is stored, not evaluated: "n_gen * n_gen" still gives value 0.0.
ConstantEntry formula(const collections::InlineText& name,
                      const collections::InlineText& expression,
                      const collections::InlineText& units, collections::TextList dependencies) {
    // Designated initializers must follow the order in which ConstantEntry declares its fields.
    return ConstantEntry{.name = name,
                         .value = 0.0,
                         .units = units,
                         .uncertainty = std::nullopt,
                         .status = ConstantStatus::Pending,
                         .dependencies = std::move(dependencies),
                         .expression = expression};
}

}  // namespace lumeno::registry
