// TextList: an ordered list of owned texts, packed into one InlineText as
// length-prefixed runs of bytes.
//
// A formula names at most a couple of short dependencies, which pack into
// InlineText's 31 inline bytes: making, copying and dropping such a list
// then never touches the heap, where a vector of strings allocated for each.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collections/inline_text.hpp"

namespace lumeno::collections {

class TextList {
public:
    constexpr TextList() noexcept = default;

    // Also usable in constant expressions, for lists that pack inline:
    // those are then made when the program is compiled.
    constexpr explicit TextList(std::span<const std::string_view> items) : packed_(pack(items)) {}

    // Yields each text, in order, as a view into the list.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        Iterator() noexcept = default;
        Iterator(const char* at, const char* end) noexcept : at_(at), end_(end) { decode(); }

        std::string_view operator*() const noexcept { return current_; }
        Iterator& operator++() noexcept {
            at_ = current_.data() + current_.size();
            decode();
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        // Iterators compare by the start of the item they stand on.
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.at_ == b.at_;
        }

    private:
        void decode() noexcept {
            if (at_ == end_) return;
            const char* p = at_;
            std::size_t size = 0;
            for (unsigned shift = 0;; shift += 7) {
                const auto digit = static_cast<unsigned char>(*p++);
                size |= static_cast<std::size_t>(digit & 0x7F) << shift;
                if (digit < 0x80) break;
            }
            current_ = std::string_view(p, size);
        }

        const char* at_ = nullptr;
        const char* end_ = nullptr;
        std::string_view current_;
    };

    [[nodiscard]] Iterator begin() const noexcept {
        const std::string_view bytes = packed_.view();
        return Iterator(bytes.data(), bytes.data() + bytes.size());
    }
    [[nodiscard]] Iterator end() const noexcept {
        const std::string_view bytes = packed_.view();
        return Iterator(bytes.data() + bytes.size(), bytes.data() + bytes.size());
    }

    [[nodiscard]] bool empty() const noexcept { return packed_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept {
        return static_cast<std::size_t>(std::distance(begin(), end()));
    }
    [[nodiscard]] std::vector<std::string_view> views() const {
        return std::vector<std::string_view>(begin(), end());
    }

    friend bool operator==(const TextList& a, const TextList& b) noexcept {
        return a.packed_ == b.packed_;
    }

private:
    static constexpr InlineText pack(std::span<const std::string_view> items) {
        std::size_t need = 0;
        for (const std::string_view item : items) need += prefix_size(item.size()) + item.size();
        if (need <= InlineText::kInlineCapacity) [[likely]] {
            char packed[InlineText::kInlineCapacity] = {};
            char* out = packed;
            for (const std::string_view item : items) out = append(out, item);
            return InlineText(std::string_view(packed, need));
        }
        std::string packed(need, '\0');
        char* out = packed.data();
        for (const std::string_view item : items) out = append(out, item);
        return InlineText(std::string_view(packed));
    }

    // Each text's size goes before it in base-128 digits, lowest first, the
    // high bit set on every digit but the last: one byte below 128.
    static constexpr std::size_t prefix_size(std::size_t size) noexcept {
        std::size_t bytes = 1;
        while (size >= 0x80) {
            size >>= 7;
            ++bytes;
        }
        return bytes;
    }
    static constexpr char* append(char* out, std::string_view item) noexcept {
        std::size_t size = item.size();
        while (size >= 0x80) {
            *out++ = static_cast<char>((size & 0x7F) | 0x80);
            size >>= 7;
        }
        *out++ = static_cast<char>(size);
        if consteval {
            for (const char c : item) *out++ = c;
            return out;
        } else {
            std::memcpy(out, item.data(), item.size());
            return out + item.size();
        }
    }

    InlineText packed_;
};

}  // namespace lumeno::collections
