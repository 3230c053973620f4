// The built-in tables and the operations of FormulasRegistry.
#include "registry/formulas_registry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "numbers/decimal.hpp"

namespace lumeno::registry {
namespace {

struct SeedRow {
    std::string_view name;
    double value;
    std::string_view units;
};

constexpr std::array<SeedRow, 10> kSeedTable{{
    {"b3", 24.0, "dimensionless"},
    {"chi_eff", 72.0, "dimensionless"},
    {"n_gen", 3.0, "count"},
    {"roots_total", 288.0, "count"},
    {"visible_sector", 125.0, "count"},
    {"sterile_sector", 163.0, "count"},
    {"phi", 1.618033988749895, "dimensionless"},
    {"gamma_em", 0.5772156649015329, "dimensionless"},
    {"jc_constant", 153.0, "count"},
    {"logic_closure", 288.0, "count"},
}};

// A formula's expression is either a number, rendered to text when the row is
// built, or a fixed text.
struct FormulaRow {
    std::string_view name;
    std::variant<double, std::string_view> expression;
    std::string_view units;
    std::span<const std::string_view> dependencies;
};

constexpr std::array<std::string_view, 2> kSterileDeps{"roots_total", "visible_sector"};
constexpr std::array<std::string_view, 1> kNGenSqDeps{"n_gen"};
constexpr std::array<std::string_view, 2> kTopoDeps{"chi_eff", "b3"};

const std::array<FormulaRow, 7> kFormulaTable{{
    {"v_higgs_mev", 246220.0, "MeV", {}},
    {"sterile_check", std::string_view("roots_total - visible_sector"), "count", kSterileDeps},
    {"n_gen_sq", std::string_view("n_gen * n_gen"), "count", kNGenSqDeps},
    {"h0_central", 70.0, "km/s/Mpc", {}},
    {"w0_central", -1.0, "dimensionless", {}},
    {"m_tau_mev", 1776.86, "MeV", {}},
    {"topo_gen_check", std::string_view("chi_eff / b3"), "count", kTopoDeps},
}};

}  // namespace

std::string expression_text(double value) {
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    if (value == 0.0) {
        out.push_back('0');
        return out;
    }
    numbers::append_positional(out, numbers::shortest_decimal(value), false);
    return out;
}

FormulasRegistry::FormulasRegistry() {
    for (const SeedRow& row : kSeedTable) {
        ConstantEntry entry;
        entry.name = row.name;
        entry.value = row.value;
        entry.units = row.units;
        entry.status = ConstantStatus::Seed;
        insert(std::move(entry));
    }
    for (const FormulaRow& row : kFormulaTable) {
        if (const double* number = std::get_if<double>(&row.expression)) {
            insert(formula(row.name, expression_text(*number), row.units, row.dependencies));
        } else {
            insert(formula(row.name, std::get<std::string_view>(row.expression), row.units,
                           row.dependencies));
        }
    }
}

std::optional<ConstantEntry> FormulasRegistry::insert(ConstantEntry entry) {
    const std::string_view key = entry.name;
    // The key view points into `entry`, which the map moves only after it
    // has hashed and compared (or copied) the key.
    return store_.insert(key, std::move(entry));
}

std::expected<ConstantEntry, RegistryError> FormulasRegistry::get(std::string_view name) const {
    std::optional<ConstantEntry> copy =
        store_.read(name, [](const ConstantEntry* found) -> std::optional<ConstantEntry> {
            if (found == nullptr) return std::nullopt;
            return *found;
        });
    if (copy) return std::move(*copy);
    return std::unexpected(RegistryError{NotFound{std::string(name)}});
}

std::uint64_t FormulasRegistry::len() const { return store_.size(); }

std::vector<std::string> FormulasRegistry::names() const {
    std::vector<std::string> names = store_.keys();
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values, so "n_gen" sorts before "n_gen_sq" and UTF-8 sorts
    // by code point.
    std::stable_sort(names.begin(), names.end());
    return names;
}

}  // namespace lumeno::registry
