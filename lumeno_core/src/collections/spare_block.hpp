// A per-thread spare for the large blocks that maps allocate on each build.
#pragma once

#include <cstddef>

namespace lumeno::collections {

// A block of `bytes` bytes: one the calling thread kept, if it has one of
// that size, else a new one from the heap.
[[nodiscard]] void* take_block(std::size_t bytes);

// Keeps `block` for the calling thread's next take_block if it has room for
// it, else frees it.
void give_block(void* block, std::size_t bytes) noexcept;

}  // namespace lumeno::collections
