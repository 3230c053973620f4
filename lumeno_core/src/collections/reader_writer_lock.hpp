// ReaderWriterLock: a reader/writer lock for critical sections of a few dozen
// instructions (one lookup, one copy, one insert), taken and released with
// one atomic operation each; std::shared_mutex goes through pthread's
// rwlock, whose bookkeeping costs more than the work it guards.  Meets the
// SharedMutex requirements, so std::unique_lock and std::shared_lock work
// with it.  A waiter yields rather than sleeping in the kernel: holders
// never block, so a wait is short.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace lumeno::collections {

class ReaderWriterLock {
public:
    ReaderWriterLock() noexcept = default;
    ReaderWriterLock(const ReaderWriterLock&) = delete;
    ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

    void lock() noexcept {
        std::uint32_t expected = 0;
        while (!state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                             std::memory_order_relaxed)) [[unlikely]] {
            expected = 0;
            back_off();
        }
    }

    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() noexcept { state_.store(0, std::memory_order_release); }

    void lock_shared() noexcept {
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        for (;;) {
            if ((seen & kWriter) == 0 &&
                state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) [[likely]] {
                return;
            }
            if ((seen & kWriter) != 0) {
                back_off();
                seen = state_.load(std::memory_order_relaxed);
            }
        }
    }

    bool try_lock_shared() noexcept {
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        return (seen & kWriter) == 0 &&
               state_.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

private:
    static constexpr std::uint32_t kWriter = 1u << 31;

    // The lock is held only for a lookup, a copy or an insert: let the
    // holder run rather than spin hard.
    static void back_off() noexcept { std::this_thread::yield(); }

    std::atomic<std::uint32_t> state_{0};  // the writer bit, or the count of readers
};

}  // namespace lumeno::collections
