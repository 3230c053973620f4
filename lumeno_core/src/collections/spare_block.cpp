// The module builds and drops a registry on most calls, each with one block
// larger than malloc's per-thread cache holds, so each build went through
// malloc's general path and each drop through free's consolidation.  Each
// thread keeps the last few blocks it gave back for the next builds, which
// turns both into a pointer swap.  They are freed when the thread ends.
#include "collections/spare_block.hpp"

#include <new>
#include <utility>

namespace lumeno::collections {
namespace {

struct Block {
    void* memory;
    std::size_t bytes;
};

// One per kind of map the module builds (formulas, quarks), so that calls
// alternating between them keep both.  Plain data with the initial-exec
// model: the hot path reads it with one %fs-relative load, with no call to
// the dynamic TLS resolver and no initialisation guard.
constexpr std::size_t kKept = 2;
[[gnu::tls_model("initial-exec")]] constinit thread_local Block kept[kKept] = {};

// Frees the thread's kept blocks when the thread ends.  Only the first block
// a thread keeps touches it, to register the release.
struct ReleaseAtExit {
    ~ReleaseAtExit() {
        for (Block& block : kept) {
            if (block.memory != nullptr) ::operator delete(block.memory, block.bytes);
            block = {};
        }
    }
};
thread_local ReleaseAtExit release_at_exit;
[[gnu::tls_model("initial-exec")]] constinit thread_local bool release_registered = false;

[[gnu::cold, gnu::noinline]] void register_release() noexcept {
    [[maybe_unused]] volatile ReleaseAtExit* touch = &release_at_exit;  // constructs it
    release_registered = true;
}

}  // namespace

void* take_block(std::size_t bytes) {
    for (Block& block : kept) {
        if (block.memory != nullptr && block.bytes == bytes) {
            return std::exchange(block, Block{}).memory;
        }
    }
    return ::operator new(bytes);
}

void give_block(void* memory, std::size_t bytes) noexcept {
    if (!release_registered) [[unlikely]]
        register_release();
    for (Block& block : kept) {
        if (block.memory == nullptr) {
            block = {memory, bytes};
            return;
        }
    }
    ::operator delete(memory, bytes);
}

}  // namespace lumeno::collections
