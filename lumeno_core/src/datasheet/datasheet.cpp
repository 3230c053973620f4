// Datasheet construction and its JSON writer.
#include "datasheet/datasheet.hpp"

#include <algorithm>
#include <cmath>

#include "numbers/decimal.hpp"
#include "registry/formulas_registry.hpp"
#include "runtime/failure.hpp"

namespace lumeno::datasheet {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void JsonObject::insert(std::string key, JsonValue value) {
    const auto at = std::lower_bound(members_.begin(), members_.end(), key,
                                     [](const auto& member, const std::string& k) {
                                         return member.first < k;
                                     });
    if (at != members_.end() && at->first == key) {
        at->second = std::move(value);
    } else {
        members_.emplace(at, std::move(key), std::move(value));
    }
}

void JsonObject::write(std::string& out) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members_) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        std::visit(Overloaded{
                       [&](std::nullptr_t) { out.append("null"); },
                       [&](double number) { append_json_number(out, number); },
                       [&](const std::string& text) { append_json_string(out, text); },
                   },
                   value);
    }
    out.push_back('}');
}

JsonValue number_or_null(double value) noexcept {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (byte < 0x20) {
                    const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4],
                                           kHexDigits[byte & 0xF]};
                    out.append(escape, sizeof escape);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void append_json_number(std::string& out, double value) {
    if (std::signbit(value)) out.push_back('-');
    if (value == 0.0) {
        out.append("0.0");
        return;
    }
    const numbers::ShortestDecimal d = numbers::shortest_decimal(value);
    if (d.exponent >= -5 && d.exponent <= 15) {
        numbers::append_positional(out, d, true);
    } else {
        numbers::append_exponential(out, d);
    }
}

Datasheet::Datasheet(const registry::ConstantEntry& entry) {
    object_.insert("name", entry.name);
    object_.insert("value", number_or_null(entry.value));
    object_.insert("units", entry.units);
    object_.insert("uncertainty",
                   entry.uncertainty ? number_or_null(*entry.uncertainty) : JsonValue(nullptr));
    object_.insert("status", std::string(registry::status_text(entry.status)));
}

std::string Datasheet::json() const {
    std::string out;
    out.reserve(128);
    object_.write(out);
    return out;
}

std::expected<std::string, registry::RegistryError> constant_datasheet_json(std::string_view name) {
    if (name.empty()) {
        runtime::fail("py_get_constant: name must be non-empty");
    }
    const registry::FormulasRegistry registry;
    auto entry = registry.get(name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return Datasheet(*entry).json();
}

}  // namespace lumeno::datasheet
