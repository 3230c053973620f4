// BuildArena: the memory a map's tables take while their owner builds them,
// from a buffer held inside the arena, given back all at once when the arena
// is destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>

namespace lumeno::collections {

// The alignment of everything an arena hands out from its buffer: the
// largest of pointers', 64-bit integers' and doubles', which is all the
// tables' nodes and slots need.  The three differ: on 32-bit ARM a pointer
// aligns to 4 bytes and a 64-bit integer or a double to 8, on 32-bit x86 all
// three to 4.  A request for more is served from the heap.
inline constexpr std::size_t kArenaAlign =
    std::max({alignof(void*), alignof(std::uint64_t), alignof(double)});

// `bytes` as an arena hands them out from its buffer: rounded up to its
// alignment.  For sizes that fit a buffer, which the arena checks first.
[[nodiscard]] constexpr std::size_t arena_bytes(std::size_t bytes) noexcept {
    return (bytes + kArenaAlign - 1) & ~(kArenaAlign - 1);
}

// The room in an arena's buffer for `count` blocks of `bytes` each, aligned
// to `alignment`: for sizing the buffer an owner builds its tables in.  A
// block aligned beyond what the buffer serves would come from the heap, and
// the room made for it would lie unused beside it; sizing for one does not
// compile.
[[nodiscard]] consteval std::size_t arena_room(std::size_t count, std::size_t bytes,
                                               std::size_t alignment) {
    if (alignment > kArenaAlign) throw "the arena's buffer does not serve this alignment";
    return count * arena_bytes(bytes);
}

// The largest size, and the largest alignment, an arena takes a request for
// from the heap: a quarter of the address space each, so that a heap block's
// size (its header, the request and room to align it) cannot wrap.  No
// memory could hold more; a larger request is std::bad_alloc, as the heap
// would answer it.
inline constexpr std::size_t kArenaRequestLimit = std::numeric_limits<std::size_t>::max() / 4;

// Until it is sealed, the arena hands out its buffer front to back by moving
// an offset, for one thread: the one building its owner, which nobody else
// can reach yet.  Once sealed (or once the buffer runs short), every
// allocation is a block of its own from the heap, and any number of threads
// may allocate at once: heap blocks join their list by a compare-exchange,
// so no lock is taken.  Deallocating does nothing; every block goes when
// the arena does.
//
// Through a reference to the arena itself, allocate and deallocate are
// direct calls; through a std::pmr::memory_resource, virtual ones.
template <std::size_t Bytes>
class BuildArena final : public std::pmr::memory_resource {
    // So that a request no larger than the room left, rounded up, still fits.
    static_assert(Bytes % kArenaAlign == 0, "an arena's buffer is whole aligned units");

public:
    // The buffer is left as it is: nothing reads it before writing it, and a
    // defaulted constructor would have value-initialisation zero it all.
    BuildArena() noexcept {}  // NOLINT(modernize-use-equals-default)
    BuildArena(const BuildArena&) = delete;
    BuildArena& operator=(const BuildArena&) = delete;
    ~BuildArena() override {
        for (HeapBlock* block = heap_.load(std::memory_order_acquire); block != nullptr;) {
            HeapBlock* next = block->next;
            ::operator delete(static_cast<void*>(block), block->bytes);
            block = next;
        }
    }

    // From now on, allocations come from the heap and may come from any
    // thread.  The owner seals the arena before others can reach it.
    void seal() noexcept { used_ = Bytes; }

    // The same requests as std::pmr::memory_resource's, as direct calls.
    // Neither has a default alignment: memory_resource's is that of
    // std::max_align_t, and an arena's own default, smaller, would give a
    // caller who left it out less than memory_resource promises.
    //
    // The buffer serves a request for one byte or more that fits the room
    // left (`bytes - 1 < room` tests both: for no bytes it wraps to the
    // largest size), so every request it serves moves the offset, and a
    // sealed arena, with no room left, serves none: once the arena is
    // shared, its offset is only read.  The heap serves the rest.
    [[nodiscard]] void* allocate(std::size_t bytes, std::size_t alignment) {
        if (alignment <= kArenaAlign && bytes - 1 < Bytes - used_) [[likely]] {
            void* memory = buffer_ + used_;
            used_ += arena_bytes(bytes);
            return memory;
        }
        return allocate_on_heap(bytes, alignment);
    }
    void deallocate(void*, std::size_t, std::size_t) noexcept {}

private:
    struct alignas(std::max_align_t) HeapBlock {
        HeapBlock* next;
        std::size_t bytes;
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        return allocate(bytes, alignment);
    }
    void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) noexcept override {
        deallocate(memory, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    [[gnu::cold, gnu::noinline]] void* allocate_on_heap(std::size_t bytes, std::size_t alignment) {
        if (bytes > kArenaRequestLimit || alignment > kArenaRequestLimit) throw std::bad_alloc();
        const std::size_t header = sizeof(HeapBlock);
        const std::size_t total = header + bytes + (alignment > header ? alignment : 0);
        auto* block = static_cast<HeapBlock*>(::operator new(total));
        block->bytes = total;
        block->next = heap_.load(std::memory_order_relaxed);
        while (!heap_.compare_exchange_weak(block->next, block, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        }
        void* memory = reinterpret_cast<std::byte*>(block) + header;
        std::size_t room = total - header;
        return std::align(alignment, bytes, memory, room);
    }

    alignas(std::max_align_t) std::byte buffer_[Bytes];
    std::size_t used_ = 0;  // written only before the arena is sealed
    std::atomic<HeapBlock*> heap_{nullptr};
};

}  // namespace lumeno::collections
