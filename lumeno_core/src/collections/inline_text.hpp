// InlineText: owned UTF-8 text kept inside the object itself up to 31 bytes,
// and on the heap beyond that.
//
// Every name, unit and expression of the built-in tables fits inline, so
// building a registry, copying an entry out of it and listing its names
// never allocate for text.  std::string keeps 15 bytes inline, too few for
// some of them, and copies through calls out of line; an inline text is
// copied as one 32-byte block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace lumeno::collections {

class InlineText {
public:
    static constexpr std::size_t kInlineCapacity = 31;

    constexpr InlineText() noexcept : bytes_{} {}

    // Also usable in constant expressions, for tables of texts that fit
    // inline: those are then made when the program is compiled.
    constexpr explicit InlineText(std::string_view text) : bytes_{} {
        if consteval {
            if (text.size() > kInlineCapacity) throw "a constant text must fit inline";
            for (std::size_t i = 0; i < text.size(); ++i) bytes_[i] = text[i];
            bytes_[kTag] = static_cast<char>(text.size());
        } else {
            if (text.size() <= kInlineCapacity) [[likely]] {
                std::memcpy(bytes_, text.data(), text.size());
                bytes_[kTag] = static_cast<char>(text.size());
            } else {
                make_heap(text);
            }
        }
    }

    constexpr InlineText(const InlineText& other) {
        if consteval {
            for (std::size_t i = 0; i < sizeof bytes_; ++i) bytes_[i] = other.bytes_[i];
        } else {
            if (!other.on_heap()) [[likely]] {
                std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            } else {
                make_heap(other.view());
            }
        }
    }

    constexpr InlineText(InlineText&& other) noexcept {
        if consteval {
            for (std::size_t i = 0; i < sizeof bytes_; ++i) bytes_[i] = other.bytes_[i];
        } else {
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.clear_bytes();
        }
    }

    InlineText& operator=(const InlineText& other) {
        if (this != &other) *this = InlineText(other);
        return *this;
    }
    InlineText& operator=(InlineText&& other) noexcept {
        if (this != &other) {
            if (on_heap()) [[unlikely]]
                release_heap();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.clear_bytes();
        }
        return *this;
    }
    InlineText& operator=(std::string_view text) { return *this = InlineText(text); }

    constexpr ~InlineText() {
        if (on_heap()) [[unlikely]]
            release_heap();
    }

    [[nodiscard]] std::string_view view() const noexcept {
        if (!on_heap()) [[likely]]
            return {bytes_, static_cast<std::size_t>(bytes_[kTag])};
        const Heap h = heap();
        return {h.data, h.size};
    }
    operator std::string_view() const noexcept {  // NOLINT(google-explicit-constructor)
        return view();
    }

    // The first eight bytes as a big-endian number, zeros past the end: two
    // texts whose heads differ compare as their heads do.  Inline, the bytes
    // past the end are zeros already, so this is one load.
    [[nodiscard]] std::uint64_t head() const noexcept {
        char first[8] = {};
        if (!on_heap()) [[likely]] {
            std::memcpy(first, bytes_, 8);
        } else {
            const Heap h = heap();
            std::memcpy(first, h.data, h.size < 8 ? h.size : 8);
        }
        std::uint64_t word;
        std::memcpy(&word, first, 8);
        if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
        return word;
    }

    [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] std::string str() const { return std::string(view()); }

    friend bool operator==(const InlineText& a, const InlineText& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const InlineText& a, std::string_view b) noexcept {
        return a.view() == b;
    }

private:
    // Inline: the bytes, zeros after them, then the size in the last byte.
    // On the heap: a pointer and a size at the start, and kOnHeap in the
    // last byte.
    static constexpr std::size_t kTag = kInlineCapacity;
    static constexpr char kOnHeap = static_cast<char>(0x80);

    struct Heap {
        char* data;
        std::size_t size;
    };

    [[nodiscard]] constexpr bool on_heap() const noexcept { return bytes_[kTag] == kOnHeap; }
    [[nodiscard]] Heap heap() const noexcept {
        Heap h;
        std::memcpy(&h, bytes_, sizeof h);
        return h;
    }
    void clear_bytes() noexcept { std::memset(bytes_, 0, sizeof bytes_); }

    void release_heap() noexcept { delete[] heap().data; }

    [[gnu::cold]] void make_heap(std::string_view text) {
        Heap h{new char[text.size()], text.size()};
        std::memcpy(h.data, text.data(), text.size());
        clear_bytes();
        std::memcpy(bytes_, &h, sizeof h);
        bytes_[kTag] = kOnHeap;
    }

    // Every constructor sets all 32 bytes; copies and moves overwrite them
    // whole, so they start from nothing.
    char bytes_[32];
};

static_assert(sizeof(InlineText) == 32);

}  // namespace lumeno::collections
