// RegionMemory: memory handed out by bumping a pointer and given back all at
// once, for the slot arrays and nodes of a KeyedTable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace lumeno::collections {

// Bump allocation from a first block the owner provides; when that runs out,
// from further blocks taken from the heap.  Nothing is given back until the
// region is destroyed, when the heap blocks are freed.  Not thread-safe: its
// owner serialises the calls (a shard uses it under its write lock).
//
// std::pmr::monotonic_buffer_resource does the same, but through a virtual
// call that the compiler cannot inline; building a registry allocates from
// it a few dozen times, and that call was a tenth of the whole cost.
class RegionMemory {
public:
    RegionMemory(std::byte* first_block, std::size_t size) noexcept
        : next_(first_block), end_(first_block + size) {}
    RegionMemory(const RegionMemory&) = delete;
    RegionMemory& operator=(const RegionMemory&) = delete;
    ~RegionMemory() {
        while (overflow_ != nullptr) {
            Overflow* block = std::exchange(overflow_, overflow_->previous);
            ::operator delete(static_cast<void*>(block), block->bytes);
        }
    }

    // `bytes` as the region hands them out: rounded up to its alignment.
    [[nodiscard]] static constexpr std::size_t rounded(std::size_t bytes) noexcept {
        return (bytes + kAlign - 1) & ~(kAlign - 1);
    }

    [[nodiscard]] void* allocate(std::size_t bytes) {
        bytes = rounded(bytes);
        if (static_cast<std::size_t>(end_ - next_) < bytes) [[unlikely]]
            refill(bytes);
        return std::exchange(next_, next_ + bytes);
    }

    void deallocate(void*, std::size_t) noexcept {}  // given back with the region

private:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);

    struct alignas(kAlign) Overflow {
        Overflow* previous;
        std::size_t bytes;
    };

    void refill(std::size_t at_least) {
        // Each heap block at least doubles the room, as the map keeps growing.
        const std::size_t room = std::max(at_least, 2 * overflow_room_);
        const std::size_t bytes = sizeof(Overflow) + room;
        auto* block = static_cast<Overflow*>(::operator new(bytes));
        block->previous = overflow_;
        block->bytes = bytes;
        overflow_ = block;
        overflow_room_ = room;
        next_ = reinterpret_cast<std::byte*>(block + 1);
        end_ = next_ + room;
    }

    std::byte* next_;
    std::byte* end_;
    Overflow* overflow_ = nullptr;
    std::size_t overflow_room_ = 512;
};

}  // namespace lumeno::collections
