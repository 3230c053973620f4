// Datasheet construction and its JSON writer.
#include "datasheet/datasheet.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "collections/sorted_names.hpp"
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

// The bytes a JSON string escapes: below 0x20, the quotation mark and the
// backslash.
constexpr auto kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) escaped[byte] = true;
    escaped['"'] = true;
    escaped['\\'] = true;
    return escaped;
}();

}  // namespace

void JsonObject::insert(std::string_view key, JsonValue value) {
    const auto at = std::lower_bound(
        order_.begin(), order_.end(), key, [this](std::uint32_t position, std::string_view k) {
            return collections::bytes_less(members_[position].first, k);
        });
    if (at != order_.end() && members_[*at].first == key) {
        members_[*at].second = std::move(value);
        return;
    }
    order_.insert(at, static_cast<std::uint32_t>(members_.size()));
    members_.emplace_back(collections::InlineText(key), std::move(value));
}

void JsonObject::write(std::pmr::string& out) const {
    out.push_back('{');
    bool first = true;
    for (const std::uint32_t position : order_) {
        const auto& [key, value] = members_[position];
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        std::visit(Overloaded{
                       [&](std::nullptr_t) { out.append("null"); },
                       [&](double number) { append_json_number(out, number); },
                       [&](const collections::InlineText& text) { append_json_string(out, text); },
                   },
                   value);
    }
    out.push_back('}');
}

JsonValue number_or_null(double value) noexcept {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

void append_json_string(std::pmr::string& out, std::string_view text) {
    out.push_back('"');
    // Copy runs of plain bytes in one go; stop only at a byte to escape.
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (!kEscaped[byte]) [[likely]]
            continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char escape[] = {
                    '\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void append_json_number(std::pmr::string& out, double value) {
    char text[32];  // a sign and at most 24 bytes of digits, point and exponent
    char* end = text;
    if (std::signbit(value)) *end++ = '-';
    if (value == 0.0) {
        *end++ = '0';
        *end++ = '.';
        *end++ = '0';
    } else {
        const numbers::ShortestDecimal d = numbers::shortest_decimal(value);
        end = d.exponent >= -5 && d.exponent <= 15 ? numbers::write_positional(end, d, true)
                                                    : numbers::write_exponential(end, d);
    }
    out.append(text, static_cast<std::size_t>(end - text));
}

Datasheet::Datasheet(const registry::ConstantEntry& entry) {
    object_.reserve(5);
    object_.insert("name", entry.name);
    object_.insert("value", number_or_null(entry.value));
    object_.insert("units", entry.units);
    object_.insert("uncertainty",
                   entry.uncertainty ? number_or_null(*entry.uncertainty) : JsonValue(nullptr));
    object_.insert("status", collections::InlineText(registry::status_text(entry.status)));
}

void Datasheet::write_json(JsonText& out) const {
    object_.write(out.text());
}

std::expected<void, registry::RegistryError> write_constant_datasheet(std::string_view name,
                                                                       JsonText& out) {
    if (name.empty()) {
        runtime::fail("py_get_constant: name must be non-empty");
    }
    const registry::FormulasRegistry registry;
    auto entry = registry.get(name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    Datasheet(*entry).write_json(out);
    return {};
}

}  // namespace lumeno::datasheet
