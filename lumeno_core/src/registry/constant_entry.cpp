// Status texts and the formula constructor.
#include "registry/constant_entry.hpp"

namespace lumeno::registry {

std::string_view status_text(ConstantStatus status) noexcept {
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
    ConstantEntry entry;
    entry.name = name;
    entry.units = units;
    entry.status = ConstantStatus::Pending;
    entry.dependencies.assign(dependencies.begin(), dependencies.end());
    entry.expression.emplace(expression);
    return entry;
}

}  // namespace lumeno::registry
