// Per-thread source of hash seeds, seeded from the operating system once per
// thread and again in the child after a fork.
#include "collections/hash_seeds.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

namespace lumeno::collections {
namespace {

// Eight random bytes from the kernel: getrandom, else /dev/urandom (a
// kernel or sandbox that refuses the system call).  getrandom is called
// through syscall(): glibc before 2.25 has no wrapper for it, and the
// wheels are built against glibc 2.17.  std::random_device would read the
// same bytes, but through arc4random on new glibc, which ties the build to
// the glibc it was made on.
bool kernel_random(std::uint64_t& seed) noexcept {
    if (syscall(SYS_getrandom, &seed, sizeof seed, 0) == static_cast<long>(sizeof seed)) {
        return true;
    }
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read_all = read(fd, &seed, sizeof seed) == static_cast<ssize_t>(sizeof seed);
    close(fd);
    return read_all;
}

std::uint64_t os_entropy() noexcept {
    std::uint64_t seed = 0;
    if (!kernel_random(seed)) {
        // No randomness to be had: the clock, which still differs from run
        // to run.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed = static_cast<std::uint64_t>(now.tv_sec) * 1000000007ULL +
               static_cast<std::uint64_t>(now.tv_nsec);
    }
    // Mix in the state's own address, so threads never share a stream even
    // if the kernel gave nothing.
    return seed ^ reinterpret_cast<std::uintptr_t>(&seed);
}

// SplitMix64: a small generator whose every output is a full 64-bit mix of
// its counter, so consecutive seeds share no visible structure.
std::uint64_t splitmix64(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The thread's generator state, valid once `seed_state_ready` is set.
constinit thread_local std::uint64_t seed_state = 0;
constinit thread_local bool seed_state_ready = false;

// A forked child starts with a copy of the forking thread's state, which
// would hand it the same seeds as its parent: the child's one thread drops
// it and draws a new one from the kernel at its next seed.
void forget_seed_in_child() noexcept {
    seed_state_ready = false;
}

[[gnu::cold, gnu::noinline]] void seed_this_thread() noexcept {
    // Registered once per process, before any thread holds a state that a
    // fork could copy.
    static const bool fork_handler_registered [[maybe_unused]] =
        pthread_atfork(nullptr, nullptr, &forget_seed_in_child) == 0;
    seed_state = os_entropy();
    seed_state_ready = true;
}

}  // namespace

std::uint64_t fresh_hash_seed() noexcept {
    if (!seed_state_ready) [[unlikely]]
        seed_this_thread();
    return splitmix64(seed_state);
}

}  // namespace lumeno::collections
