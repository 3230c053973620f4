// The module builds and drops a registry on most calls, each with one block
// larger than malloc's per-thread cache holds, so each build went through
// malloc's general path and each drop through free's consolidation.  Each
// thread keeps the last few blocks it gave back for the next builds, which
// turns both into a pointer swap.  They are freed when the thread ends.
#include "collections/spare_block.hpp"

#include <array>
#include <new>
#include <utility>

namespace lumeno::collections {
namespace {

struct Spares {
    struct Block {
        void* memory = nullptr;
        std::size_t bytes = 0;
    };
    // One per kind of map the module builds (formulas, quarks), so that
    // calls alternating between them keep both.
    std::array<Block, 2> blocks;

    ~Spares() {
        for (Block& block : blocks) {
            if (block.memory != nullptr) ::operator delete(block.memory, block.bytes);
        }
    }
};

[[gnu::tls_model("initial-exec")]] thread_local Spares spares;

}  // namespace

void* take_block(std::size_t bytes) {
    for (auto& block : spares.blocks) {
        if (block.memory != nullptr && block.bytes == bytes) {
            block.bytes = 0;
            return std::exchange(block.memory, nullptr);
        }
    }
    return ::operator new(bytes);
}

void give_block(void* memory, std::size_t bytes) noexcept {
    for (auto& block : spares.blocks) {
        if (block.memory == nullptr) {
            block = {memory, bytes};
            return;
        }
    }
    ::operator delete(memory, bytes);
}

}  // namespace lumeno::collections
