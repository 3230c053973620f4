// Per-thread source of hash seeds, seeded once from the operating system.
#include "collections/hash_seeds.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

namespace lumeno::collections {
namespace {

// Eight random bytes from the kernel: getrandom, else /dev/urandom (a
// kernel or sandbox that refuses the system call).  std::random_device
// would do the same, but the C++ library, linked into the extension, then
// reads them through arc4random and ties every wheel to glibc 2.36.
bool kernel_random(std::uint64_t& seed) noexcept {
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return true;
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

// The thread's generator state; zero until the thread's first seed.  Plain
// data with the initial-exec model: reading it is one load, with no call to
// the dynamic TLS resolver and no initialisation guard on every map built.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t seed_state = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local bool seed_state_ready = false;

}  // namespace

std::uint64_t fresh_hash_seed() noexcept {
    if (!seed_state_ready) [[unlikely]] {
        seed_state = os_entropy();
        seed_state_ready = true;
    }
    return splitmix64(seed_state);
}

}  // namespace lumeno::collections
