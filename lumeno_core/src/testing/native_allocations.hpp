// The native allocation hook of the test build: how the tests make one of
// _lumeno_core's own C++ allocations fail, and count what it allocates and
// gives back.
//
// _lumeno_core carries its own copy of the C++ library, and resolves
// operator new inside itself, so nothing outside it can make its
// allocations fail.  With LUMENO_TESTING=ON (and never otherwise) it is
// linked with every operator new and operator delete wrapped
// (native_allocations.cpp, linked with --wrap): while counting is off, each
// wrapper passes straight on to the operator it wraps.  The test module
// finds the one control block through the one C symbol that build exports,
// lumeno_native_allocations, and drives it from Python.  Nothing is added to
// the module's Python surface.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumeno::testing {

struct NativeAllocations {
    // While set, every allocation and release is counted (on any thread),
    // and the allocation whose count reaches fail_at fails.
    std::atomic<bool> counting{false};
    // Allocations counted so far; one made inside another (operator new[]
    // calling operator new) counts once.
    std::atomic<std::uint64_t> made{0};
    // The value of `made` at which an allocation fails: it throws
    // std::bad_alloc, or returns null for the nothrow forms.  0 for none.
    std::atomic<std::uint64_t> fail_at{0};
    // Blocks and bytes (as malloc_usable_size tells them) allocated minus
    // those given back while counting.
    std::atomic<std::int64_t> live_blocks{0};
    std::atomic<std::int64_t> live_bytes{0};
    // Whether this build's C++ library is linked in, so that every
    // allocation and release of C++ library code in _lumeno_core passes the
    // wrappers.  Builds that use the shared library (the sanitizer builds)
    // also allocate and release inside it, unseen, and their live counts
    // then mean nothing.
    bool sees_every_release = false;
};

}  // namespace lumeno::testing

// The control block of the hook in this _lumeno_core.
extern "C" lumeno::testing::NativeAllocations* lumeno_native_allocations() noexcept;
