// The built-in tables and the operations of FormulasRegistry.
#include "registry/formulas_registry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <variant>

#include "collections/sorted_names.hpp"
#include "numbers/decimal.hpp"

namespace lumeno::registry {
namespace {

using collections::InlineText;
using collections::TextList;

// The tables' texts are made when the program is compiled; building an
// entry copies them.
struct SeedRow {
    InlineText name;
    double value;
    InlineText units;
};

constexpr std::array<SeedRow, 10> kSeedTable{{
    {InlineText("b3"), 24.0, InlineText("dimensionless")},
    {InlineText("chi_eff"), 72.0, InlineText("dimensionless")},
    {InlineText("n_gen"), 3.0, InlineText("count")},
    {InlineText("roots_total"), 288.0, InlineText("count")},
    {InlineText("visible_sector"), 125.0, InlineText("count")},
    {InlineText("sterile_sector"), 163.0, InlineText("count")},
    {InlineText("phi"), 1.618033988749895, InlineText("dimensionless")},
    {InlineText("gamma_em"), 0.5772156649015329, InlineText("dimensionless")},
    {InlineText("jc_constant"), 153.0, InlineText("count")},
    {InlineText("logic_closure"), 288.0, InlineText("count")},
}};

// A formula's expression is either a number, rendered to text by the number
// rule when a registry is built, or a fixed text.
struct FormulaRow {
    InlineText name;
    std::variant<double, InlineText> expression;
    InlineText units;
    TextList dependencies;
};

constexpr std::array<std::string_view, 2> kSterileDeps{"roots_total", "visible_sector"};
constexpr std::array<std::string_view, 1> kNGenSqDeps{"n_gen"};
constexpr std::array<std::string_view, 2> kTopoDeps{"chi_eff", "b3"};
constexpr std::array<std::string_view, 0> kNoDeps{};

constexpr std::array<FormulaRow, 7> kFormulaTable{{
    {InlineText("v_higgs_mev"), 246220.0, InlineText("MeV"), TextList(kNoDeps)},
    {InlineText("sterile_check"), InlineText("roots_total - visible_sector"), InlineText("count"),
     TextList(kSterileDeps)},
    {InlineText("n_gen_sq"), InlineText("n_gen * n_gen"), InlineText("count"),
     TextList(kNGenSqDeps)},
    {InlineText("h0_central"), 70.0, InlineText("km/s/Mpc"), TextList(kNoDeps)},
    {InlineText("w0_central"), -1.0, InlineText("dimensionless"), TextList(kNoDeps)},
    {InlineText("m_tau_mev"), 1776.86, InlineText("MeV"), TextList(kNoDeps)},
    {InlineText("topo_gen_check"), InlineText("chi_eff / b3"), InlineText("count"),
     TextList(kTopoDeps)},
}};

}  // namespace

InlineText expression_text(double value) {
    char text[1 + numbers::kMaxPositional];
    char* end = text;
    if (std::signbit(value)) *end++ = '-';
    const double magnitude = std::fabs(value);
    if (magnitude < 0x1p53 && magnitude == std::trunc(magnitude)) {
        // An integral value below 2**53, zero included, is written as that
        // integer: its shortest round-trip digits, with no point.
        end = std::to_chars(end, text + sizeof text, static_cast<std::uint64_t>(magnitude)).ptr;
    } else {
        end = numbers::write_positional(end, numbers::shortest_decimal(value), false);
    }
    return InlineText(std::string_view(text, static_cast<std::size_t>(end - text)));
}

FormulasRegistry::FormulasRegistry() {
    // Each entry is built straight into the map's node for it.
    for (const SeedRow& row : kSeedTable) {
        store_.insert_made(row.name, [&row] {
            return ConstantEntry{.name = row.name,
                                 .value = row.value,
                                 .units = row.units,
                                 .uncertainty = std::nullopt,
                                 .status = ConstantStatus::Seed,
                                 .dependencies = TextList(),
                                 .expression = std::nullopt};
        });
    }
    // The numeric expressions are rendered from their binary64 values for
    // this registry; each entry copies its text, and the renderings go when
    // the constructor returns.
    std::array<InlineText, kFormulaTable.size()> rendered;
    for (std::size_t i = 0; i < kFormulaTable.size(); ++i) {
        if (const double* number = std::get_if<double>(&kFormulaTable[i].expression)) {
            rendered[i] = expression_text(*number);
        }
    }
    for (std::size_t i = 0; i < kFormulaTable.size(); ++i) {
        const FormulaRow& row = kFormulaTable[i];
        const auto* fixed = std::get_if<InlineText>(&row.expression);
        const InlineText& expression = fixed != nullptr ? *fixed : rendered[i];
        store_.insert_made(
            row.name, [&] { return formula(row.name, expression, row.units, row.dependencies); });
    }
    static_assert(kSeedTable.size() + kFormulaTable.size() == kBuiltInEntries);
    // Built: any later insert may come from any thread, and takes its memory
    // from the heap.
    memory_->seal();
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
        std::get<NotFound>(result.error().kind).name = std::string(name);
    return result;
}

std::uint64_t FormulasRegistry::len() const {
    return store_.size();
}

std::vector<collections::InlineText> FormulasRegistry::names() const {
    std::vector<collections::InlineText> names = store_.keys();
    collections::sort_by_bytes(names);
    return names;
}

}  // namespace lumeno::registry
