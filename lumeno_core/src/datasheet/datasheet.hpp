// The Datasheet of one constant and its compact JSON text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "registry/constant_entry.hpp"
#include "registry/registry_error.hpp"

namespace lumeno::datasheet {

// The room a datasheet's JSON text starts with, enough for every built-in
// one; a longer text grows it.
inline constexpr std::size_t kJsonTextRoom = 128;

// A JSON value of the datasheet: null, a binary64 number or a UTF-8 string.
using JsonValue = std::variant<std::nullptr_t, double, std::string>;

// A JSON object whose members are kept ordered by the bytes of their keys,
// whatever order they were inserted in.
class JsonObject {
public:
    // Adds the member, or replaces the value of a member with the same key.
    void insert(std::string_view key, JsonValue value);

    // Compact JSON: no whitespace, members in key order.
    void write(std::string& out) const;

    [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }

private:
    std::map<std::string, JsonValue, std::less<>> members_;
};

// The five-member datasheet of an entry: name, status, uncertainty, units
// and value (expression and dependencies are left out).
class Datasheet {
public:
    explicit Datasheet(const registry::ConstantEntry& entry);

    // Writes the JSON text into `out`.
    void write_json(std::string& out) const;

private:
    JsonObject object_;
};

// A number as a JSON value: null unless finite.
[[nodiscard]] JsonValue number_or_null(double value) noexcept;

// Appends a string between quotation marks, escaping the quotation mark, the
// backslash and every byte below 0x20; all other bytes go out as they are.
void append_json_string(std::string& out, std::string_view text);

// Appends a finite number: "3.0", "-0.0", "0.00001", "1e+16", "1.5e-7".
void append_json_number(std::string& out, double value);

// The JSON text of the named constant's datasheet, read from a registry
// built for this call; NotFound when the registry holds no such name.  The
// empty name is an unrecoverable failure, refused before anything is built.
[[nodiscard]] std::expected<std::string, registry::RegistryError> constant_datasheet_json(
    std::string_view name);

}  // namespace lumeno::datasheet
