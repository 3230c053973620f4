// The built-in tables and the operations of FormulasRegistry.
#include "registry/formulas_registry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "collections/sorted_names.hpp"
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

// A formula's expression is either a number, rendered to text by the number
// rule, or a fixed text.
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

namespace {

// The expression texts of the formula table, row by row: the numeric ones
// rendered from their binary64 values, once per process.  Every registry
// carries the same texts, and rendering them for each of the many
// registries the module builds was a large share of the cost of building one.
const std::array<std::string, kFormulaTable.size()>& expression_texts() {
    static const auto texts = [] {
        std::array<std::string, kFormulaTable.size()> out;
        for (std::size_t i = 0; i < kFormulaTable.size(); ++i) {
            const auto& expression = kFormulaTable[i].expression;
            const double* number = std::get_if<double>(&expression);
            out[i] = number != nullptr ? expression_text(*number)
                                       : std::string(std::get<std::string_view>(expression));
        }
        return out;
    }();
    return texts;
}

}  // namespace

FormulasRegistry::FormulasRegistry() {
    // Each entry is built straight into the map's node for it: the same
    // entries, inserted in the same order, as building each one first and
    // inserting it after.
    for (const SeedRow& row : kSeedTable) {
        store_.insert_made(row.name, [&row] {
            return ConstantEntry{std::string(row.name),
                                 row.value,
                                 std::string(row.units),
                                 std::nullopt,
                                 ConstantStatus::Seed,
                                 {},
                                 std::nullopt};
        });
    }
    const auto& expressions = expression_texts();
    for (std::size_t i = 0; i < kFormulaTable.size(); ++i) {
        const FormulaRow& row = kFormulaTable[i];
        store_.insert_made(row.name, [&] {
            return formula(row.name, expressions[i], row.units, row.dependencies);
        });
    }
}

std::optional<ConstantEntry> FormulasRegistry::insert(ConstantEntry&& entry) {
    const std::string_view key = entry.name;
    // The key view points into `entry`, which the map moves only after it
    // has hashed and compared (or copied) the key.
    return store_.insert(key, std::move(entry));
}

std::expected<ConstantEntry, RegistryError> FormulasRegistry::get(std::string_view name) const {
    // The copy is made straight into the result, under the read lock; on a
    // miss the error's copy of the name is made after the lock is released.
    auto result = store_.read(
        name, [](const ConstantEntry* stored) -> std::expected<ConstantEntry, RegistryError> {
            if (stored != nullptr) [[likely]]
                return *stored;
            return std::unexpected(RegistryError{NotFound{}});
        });
    if (!result) [[unlikely]]
        std::get<NotFound>(result.error().kind).name = name;
    return result;
}

std::uint64_t FormulasRegistry::len() const {
    return store_.size();
}

std::vector<std::string> FormulasRegistry::names() const {
    return collections::sorted_by_bytes(store_.keys());
}

}  // namespace lumeno::registry
