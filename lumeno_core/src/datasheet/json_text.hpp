// JsonText: the growable byte buffer a datasheet's JSON text is written in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

#include "collections/inline_text.hpp"

namespace lumeno::datasheet {

// Its first 128 bytes live inside it (room for every built-in datasheet);
// a longer text moves to the heap, doubling as it grows.  Appends are a
// bounds test and a short copy, in line.
class JsonText {
public:
    static constexpr std::size_t kInitialRoom = 128;

    JsonText() noexcept = default;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    [[gnu::always_inline]] void append(std::string_view bytes) {
        if (bytes.size() > room_ - size_) [[unlikely]]
            grow(bytes.size());
        collections::detail::copy_bytes(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    [[gnu::always_inline]] void push_back(char byte) {
        if (size_ == room_) [[unlikely]]
            grow(1);
        data_[size_++] = byte;
    }

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::size_t capacity() const noexcept { return room_; }

private:
    [[gnu::cold]] void grow(std::size_t more) {
        const std::size_t room = std::max(2 * room_, size_ + more);
        auto bigger = std::make_unique<char[]>(room);
        std::copy_n(data_, size_, bigger.get());
        heap_ = std::move(bigger);
        data_ = heap_.get();
        room_ = room;
    }

    char* data_ = first_;
    std::size_t size_ = 0;
    std::size_t room_ = kInitialRoom;
    std::unique_ptr<char[]> heap_;
    char first_[kInitialRoom];
};

}  // namespace lumeno::datasheet
