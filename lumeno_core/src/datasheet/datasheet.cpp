// Datasheet construction and its JSON writer.
#include "datasheet/datasheet.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numbers/decimal.hpp"
#include "registry/formulas_registry.hpp"
#include "runtime/failure.hpp"

namespace lumeno::datasheet {
namespace {

// Turns a registry entry into compact JSON text appended to a buffer the caller owns. A lookup by
// name feeds the Datasheet constructor, which copies five fields into a JsonObject; writing then
// walks the members in key order and sends each value to the null, number or string writer.
// Non-finite numbers become null while the object is built, so the number writer is handed finite
// values here. A failed lookup returns its error with the buffer untouched.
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

// The search runs over order_, not members_, so a repeated key keeps its position and only its
// value changes. After the Datasheet constructor's inserts (name, value, units, uncertainty,
// status) order_ holds 0, 4, 3, 2, 1.
void JsonObject::insert(std::string_view key, JsonValue value) {
    // Keys compare by their unsigned bytes, as std::string_view does.
    const auto at = std::ranges::lower_bound(order_, key, {}, [this](std::uint32_t position) {
        return std::string_view(members_[position].first);
    });
    if (at != order_.end() && members_[*at].first == key) {
        members_[*at].second = std::move(value);
        return;
    }
    // The current size is the index the new member is about to get, so it must be read before
    // emplace_back.
    order_.insert(at, static_cast<std::uint32_t>(members_.size()));
    members_.emplace_back(key, std::move(value));
}

void JsonObject::write(JsonText& out) const {
    out.push_back('{');
    bool first = true;
    for (const std::uint32_t position : order_) {
        const auto& [key, value] = members_[position];
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        // Overload resolution picks the lambda for the alternative held. A new alternative that
        // converts to double, such as bool, would still compile and be written as a number.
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

namespace {

// Whether any byte of `text` must be escaped.  Eight bytes at a time: a
// word has a byte below 0x20, or equal to the quotation mark or the
// backslash, exactly when these masks leave a high bit set.
bool needs_escape(std::string_view text) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    // The closing load below starts at n - 8, which for a shorter text would lie before its first
    // byte.
    if (n < 8) {
        bool found = false;
        for (std::size_t i = 0; i < n; ++i) found |= kEscaped[static_cast<unsigned char>(p[i])];
        return found;
    }
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto flagged = [](std::uint64_t w) {
        // A byte of 0x1F wraps to 0xFF and is flagged, while 0x20 gives 0; ~w drops bytes from
        // 0x80 up. A borrow can wrongly flag a higher byte, but only when a lower one truly
        // matched, so the answer for the whole word stays right.
        const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
        // The xor turns a matching byte into zero, the value whose decrement sets the high bit.
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        return (below_space | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
               kHigh;
    };
    std::uint64_t found = 0;
    std::uint64_t word;
    // The strict bound leaves the last word to the load after the loop: n = 8 skips the loop, and
    // n = 20 reads at 0 and 8, then at 12.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&word, p + i, 8);
        found |= flagged(word);
    }
    std::memcpy(&word, p + n - 8, 8);  // the last eight, overlapping the ones before
    return (found | flagged(word)) != 0;
}

}  // namespace

void append_json_string(JsonText& out, std::string_view text) {
    out.push_back('"');
    if (!needs_escape(text)) [[likely]] {
        out.append(text);
        out.push_back('"');
        return;
    }
    // Copy runs of plain bytes in one go; stop only at a byte to escape.
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be a negative index.
        const auto byte = static_cast<unsigned char>(*p);
        if (!kEscaped[byte]) [[likely]]
            continue;
        out.append(std::string_view(run, static_cast<std::size_t>(p - run)));
        // The next run starts past the escaped byte, which the switch writes in its escaped form.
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
                out.append(std::string_view(escape, sizeof escape));
            }
        }
    }
    // Writes what follows the last escape, possibly nothing: for a"b this is the b.
    out.append(std::string_view(run, static_cast<std::size_t>(end - run)));
    out.push_back('"');
}

void append_json_number(JsonText& out, double value) {
    char text[32];  // a sign and at most 24 bytes of digits, point and exponent
    char* end = text;
    // Tests the sign bit rather than value < 0, which is false for -0.0 and would lose its sign.
    if (std::signbit(value)) *end++ = '-';
    if (value == 0.0) {
        *end++ = '0';
        *end++ = '.';
        *end++ = '0';
    } else {
        const numbers::ShortestDecimal d = numbers::shortest_decimal(value);
        // Both bounds are inclusive: exponent -5 still gives 0.00001, while 16 gives 1e+16.
        end = d.exponent >= -5 && d.exponent <= 15 ? numbers::write_positional(end, d, true)
                                                   : numbers::write_exponential(end, d);
    }
    out.append(std::string_view(text, static_cast<std::size_t>(end - text)));
}

Datasheet::Datasheet(const registry::ConstantEntry& entry) {
    object_.insert("name", std::string(entry.name.view()));
    object_.insert("value", number_or_null(entry.value));
    object_.insert("units", std::string(entry.units.view()));
    // Null stands for both an absent uncertainty and one that is not finite.
    object_.insert("uncertainty",
                   entry.uncertainty ? number_or_null(*entry.uncertainty) : JsonValue(nullptr));
    object_.insert("status", std::string(registry::status_text(entry.status)));
}

void Datasheet::write_json(JsonText& out) const {
    object_.write(out);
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
