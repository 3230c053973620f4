// The Datasheet of one constant and its compact JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datasheet/json_text.hpp"
#include "registry/constant_entry.hpp"
#include "registry/registry_error.hpp"

namespace lumeno::datasheet {

// A JSON value of the datasheet: null, a binary64 number or a UTF-8 string.
using JsonValue = std::variant<std::nullptr_t, double, std::string>;

// A JSON object whose members are kept ordered by the bytes of their keys,
// whatever order they were inserted in.  Members stay where they were put;
// an index lists them in key order, so an insert shifts a few small
// positions rather than whole members.
class JsonObject {
public:
    // Room for `members` members before the object grows.
    explicit JsonObject(std::size_t members) {
        members_.reserve(members);
        order_.reserve(members);
    }

    // Adds the member, or replaces the value of a member with the same key.
    void insert(std::string_view key, JsonValue value);

    // Compact JSON: no whitespace, members in key order.
    void write(JsonText& out) const;

    [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }

private:
    std::vector<std::pair<std::string, JsonValue>> members_;  // in insertion order
    std::vector<std::uint32_t> order_;                        // positions, in key order
};

// The five-member datasheet of an entry: name, status, uncertainty, units
// and value (expression and dependencies are left out).
class Datasheet {
public:
    explicit Datasheet(const registry::ConstantEntry& entry);

    // Writes the JSON text into `out`.
    void write_json(JsonText& out) const;

private:
    JsonObject object_{5};
};

// A number as a JSON value: null unless finite.
[[nodiscard]] JsonValue number_or_null(double value) noexcept;

// Appends a string between quotation marks, escaping the quotation mark, the
// backslash and every byte below 0x20; all other bytes go out as they are.
void append_json_string(JsonText& out, std::string_view text);

// Appends a finite number: "3.0", "-0.0", "0.00001", "1e+16", "1.5e-7".
void append_json_number(JsonText& out, double value);

// Writes the JSON text of the named constant's datasheet into `out`, read
// from a registry built for this call; NotFound when the registry holds no
// such name.  The empty name is an unrecoverable failure, refused before
// anything is built.
[[nodiscard]] std::expected<void, registry::RegistryError> write_constant_datasheet(
    std::string_view name, JsonText& out);

}  // namespace lumeno::datasheet
