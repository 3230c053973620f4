// The Datasheet of one constant and its compact JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "collections/inline_text.hpp"
#include "registry/constant_entry.hpp"
#include "registry/registry_error.hpp"

namespace lumeno::datasheet {

// A JSON value of the datasheet: null, a binary64 number or a UTF-8 string.
using JsonValue = std::variant<std::nullptr_t, double, collections::InlineText>;

// A JSON object whose members are kept ordered by the bytes of their keys,
// whatever order they were inserted in.  The members stay where they were
// put; an index lists them in key order, so an insert shifts a few small
// positions rather than whole members.  The first few members live inside
// the object; only a larger one takes memory from the heap.
class JsonObject {
public:
    JsonObject() : members_(&memory_), order_(&memory_) {}
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    // Adds the member, or replaces the value of a member with the same key.
    void insert(std::string_view key, JsonValue value);

    // Compact JSON: no whitespace, members in key order.
    void write(std::pmr::string& out) const;

    [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }
    void reserve(std::size_t members) {
        members_.reserve(members);
        order_.reserve(members);
    }

private:
    using Member = std::pair<collections::InlineText, JsonValue>;
    static constexpr std::size_t kInlineMembers = 8;

    alignas(std::max_align_t) std::byte room_[kInlineMembers * (sizeof(Member) + 4) + 64];
    std::pmr::monotonic_buffer_resource memory_{room_, sizeof room_};
    std::pmr::vector<Member> members_;      // in insertion order
    std::pmr::vector<std::uint32_t> order_;  // positions in members_, in key order
};

// The JSON text of a datasheet: a growable buffer whose first 128 bytes
// (room for every built-in datasheet) live inside it.
class JsonText {
public:
    static constexpr std::size_t kInitialRoom = 128;

    JsonText() : text_(&memory_) { text_.reserve(kInitialRoom); }
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    [[nodiscard]] std::pmr::string& text() noexcept { return text_; }
    [[nodiscard]] std::string_view view() const noexcept { return text_; }

private:
    alignas(std::max_align_t) std::byte room_[kInitialRoom + 32];
    std::pmr::monotonic_buffer_resource memory_{room_, sizeof room_};
    std::pmr::string text_;
};

// The five-member datasheet of an entry: name, status, uncertainty, units
// and value (expression and dependencies are left out).
class Datasheet {
public:
    explicit Datasheet(const registry::ConstantEntry& entry);

    // Writes the JSON text into `out`.
    void write_json(JsonText& out) const;

private:
    JsonObject object_;
};

// A number as a JSON value: null unless finite.
[[nodiscard]] JsonValue number_or_null(double value) noexcept;

// Appends a string between quotation marks, escaping the quotation mark, the
// backslash and every byte below 0x20; all other bytes go out as they are.
void append_json_string(std::pmr::string& out, std::string_view text);

// Appends a finite number: "3.0", "-0.0", "0.00001", "1e+16", "1.5e-7".
void append_json_number(std::pmr::string& out, double value);

// Writes the JSON text of the named constant's datasheet into `out`, read
// from a registry built for this call; NotFound when the registry holds no
// such name.  The empty name is an unrecoverable failure, refused before
// anything is built.
[[nodiscard]] std::expected<void, registry::RegistryError> write_constant_datasheet(
    std::string_view name, JsonText& out);

}  // namespace lumeno::datasheet
