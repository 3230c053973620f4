// InlineText: owned UTF-8 text kept inside the object itself up to 31 bytes,
// and on the heap beyond that.
//
// Every name, unit and expression of the built-in tables fits inline, so
// building a registry, copying an entry out of it and listing its names
// never allocate for text.  std::string keeps only 15 bytes inline and makes
// and copies even those through calls out of line; here an inline text is
// made with a few fixed-size moves and copied as one 32-byte block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace lumeno::collections {

namespace detail {

// Copies n <= 32 bytes with fixed-size moves that overlap, rather than a
// call to memcpy with a variable length.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) noexcept {
    if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Out of line, so that the compiler never pairs it with a source it knows
// to be short.
[[gnu::noinline]] inline void copy_long(char* to, const char* from, std::size_t n) noexcept {
    std::memcpy(to, from, n);
}

// Copies n bytes: short runs as above, longer ones with memcpy.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
    if (n <= 32) [[likely]] {
        copy_short(to, from, n);
    } else {
        copy_long(to, from, n);
    }
}

}  // namespace detail

class InlineText {
public:
    static constexpr std::size_t kInlineCapacity = 31;

    constexpr InlineText() noexcept = default;

    // Also usable in constant expressions, for tables of texts that fit
    // inline: those are then made when the program is compiled.
    constexpr explicit InlineText(std::string_view text) {
        if consteval {
            if (text.size() > kInlineCapacity) throw "a constant text must fit inline";
            for (std::size_t i = 0; i < text.size(); ++i) bytes_[i] = text[i];
            bytes_[kTag] = static_cast<char>(text.size());
        } else {
            if (text.size() <= kInlineCapacity) [[likely]] {
                detail::copy_short(bytes_, text.data(), text.size());
                bytes_[kTag] = static_cast<char>(text.size());
            } else {
                make_heap(text);
            }
        }
    }
    constexpr explicit InlineText(const char* text) : InlineText(std::string_view(text)) {}

    [[gnu::always_inline]] constexpr InlineText(const InlineText& other) {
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

    [[gnu::always_inline]] constexpr InlineText(InlineText&& other) noexcept {
        if consteval {
            for (std::size_t i = 0; i < sizeof bytes_; ++i) bytes_[i] = other.bytes_[i];
        } else {
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.clear_bytes();
        }
    }

    InlineText& operator=(const InlineText& other) {
        if (this != &other) InlineText(other).swap(*this);
        return *this;
    }
    constexpr InlineText& operator=(InlineText&& other) noexcept {
        if consteval {
            for (std::size_t i = 0; i < sizeof bytes_; ++i) bytes_[i] = other.bytes_[i];
        } else {
            if (this != &other) {
                if (on_heap()) [[unlikely]]
                    release_heap();
                std::memcpy(bytes_, other.bytes_, sizeof bytes_);
                other.clear_bytes();
            }
        }
        return *this;
    }
    InlineText& operator=(std::string_view text) {
        InlineText(text).swap(*this);
        return *this;
    }

    constexpr ~InlineText() {
        if (on_heap()) [[unlikely]]
            release_heap();
    }

    void swap(InlineText& other) noexcept {
        char temporary[sizeof bytes_];
        std::memcpy(temporary, bytes_, sizeof bytes_);
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memcpy(other.bytes_, temporary, sizeof bytes_);
    }

    [[nodiscard]] std::string_view view() const noexcept {
        if (!on_heap()) [[likely]]
            return {bytes_, static_cast<std::size_t>(bytes_[kTag])};
        const Heap h = heap();
        return {h.data, h.size};
    }
    operator std::string_view() const noexcept {
        return view();
    }  // NOLINT(google-explicit-constructor)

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

    // Whether every byte is below 0x80.  Inline, the bytes past the end and
    // the size byte are below 0x80 too, so all 32 are tested at once.
    [[nodiscard]] bool is_ascii() const noexcept {
        if (on_heap()) [[unlikely]] {
            for (const char c : view()) {
                if (static_cast<unsigned char>(c) >= 0x80) return false;
            }
            return true;
        }
        std::uint64_t words[4];
        std::memcpy(words, bytes_, sizeof words);
        return ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0;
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
    // Inline: the bytes, then the size in the last byte.  On the heap: a
    // pointer and a size at the start, and kOnHeap in the last byte.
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
        clear_bytes();
        Heap h{new char[text.size()], text.size()};
        std::memcpy(h.data, text.data(), text.size());
        std::memcpy(bytes_, &h, sizeof h);
        bytes_[kTag] = kOnHeap;
    }

    char bytes_[32] = {};
};

static_assert(sizeof(InlineText) == 32);

}  // namespace lumeno::collections
