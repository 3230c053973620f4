// The native allocation hook (see native_allocations.hpp): linked into
// _lumeno_core by the test build only, with --wrap=<symbol> for every
// operator new and operator delete below.  The linker then sends every call
// to one of them in _lumeno_core, the C++ library's own calls included, to
// its __wrap_ function here, and __real_ names the operator it replaced: the
// linked-in library's, or the shared library's (or a sanitizer's) when that
// is the one in use.  Nothing is reimplemented, and while counting is off a
// wrapper is a load, a branch and a jump.
#include "testing/native_allocations.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>
#include <new>
#include <type_traits>

// The symbol names below spell size_t as unsigned long ('m').
static_assert(std::is_same_v<std::size_t, unsigned long>);

namespace lumeno::testing {
namespace {

constinit NativeAllocations control;

// Allocation and release calls made inside another one (operator new[]
// calling operator new, a sized delete calling the plain one) are the outer
// call's own work: they are neither counted nor failed.
constinit thread_local unsigned nesting = 0;

struct Nested {
    Nested() noexcept { ++nesting; }
    ~Nested() { --nesting; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
};

[[gnu::always_inline]] inline bool counting() noexcept {
    return control.counting.load(std::memory_order_relaxed);
}

template <bool Nothrow, class Allocate>
[[gnu::noinline]] void* counted_allocation(Allocate allocate) {
    if (nesting != 0) return allocate();
    const std::uint64_t count = control.made.fetch_add(1) + 1;
    if (count == control.fail_at.load()) {
        if constexpr (Nothrow) {
            return nullptr;
        } else {
            throw std::bad_alloc();
        }
    }
    void* block = nullptr;
    {
        const Nested nested;
        block = allocate();
    }
    if (block != nullptr) {
        control.live_blocks.fetch_add(1);
        control.live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)));
    }
    return block;
}

template <class Release>
[[gnu::noinline]] void counted_release(void* block, Release release) noexcept {
    if (nesting == 0) {
        control.live_blocks.fetch_sub(1);
        control.live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
    }
    const Nested nested;
    release();
}

// Whether `function` lives in this same shared object: then so does the
// whole C++ library, and every allocation and release passes the wrappers.
bool in_this_object(void* function) noexcept {
    Dl_info here{};
    Dl_info there{};
    return dladdr(reinterpret_cast<void*>(&lumeno_native_allocations), &here) != 0 &&
           dladdr(function, &there) != 0 && here.dli_fbase == there.dli_fbase;
}

}  // namespace
}  // namespace lumeno::testing

using lumeno::testing::control;
using lumeno::testing::counted_allocation;
using lumeno::testing::counted_release;
using lumeno::testing::counting;

// The wrappers and what they wrap: every throwing and nothrow form of
// operator new and new[], plain and aligned, and every form of delete.
#define LUMENO_ALLOCATION(symbol, nothrow, parameters, arguments)                      \
    extern "C" void* __real_##symbol parameters;                                       \
    extern "C" void* __wrap_##symbol parameters noexcept(nothrow) {                    \
        if (!counting()) [[likely]]                                                    \
            return __real_##symbol arguments;                                          \
        return counted_allocation<nothrow>([&] { return __real_##symbol arguments; }); \
    }
#define LUMENO_RELEASE(symbol, parameters, arguments)                   \
    extern "C" void __real_##symbol parameters noexcept;                \
    extern "C" void __wrap_##symbol parameters noexcept {               \
        if (block != nullptr && counting()) [[unlikely]] {              \
            counted_release(block, [&] { __real_##symbol arguments; }); \
            return;                                                     \
        }                                                               \
        __real_##symbol arguments;                                      \
    }

using Size = std::size_t;
using Align = std::align_val_t;
using NoThrow = const std::nothrow_t&;

LUMENO_ALLOCATION(_Znwm, false, (Size size), (size))
LUMENO_ALLOCATION(_Znam, false, (Size size), (size))
LUMENO_ALLOCATION(_ZnwmRKSt9nothrow_t, true, (Size size, NoThrow tag), (size, tag))
LUMENO_ALLOCATION(_ZnamRKSt9nothrow_t, true, (Size size, NoThrow tag), (size, tag))
LUMENO_ALLOCATION(_ZnwmSt11align_val_t, false, (Size size, Align align), (size, align))
LUMENO_ALLOCATION(_ZnamSt11align_val_t, false, (Size size, Align align), (size, align))
LUMENO_ALLOCATION(_ZnwmSt11align_val_tRKSt9nothrow_t, true, (Size size, Align align, NoThrow tag),
                  (size, align, tag))
LUMENO_ALLOCATION(_ZnamSt11align_val_tRKSt9nothrow_t, true, (Size size, Align align, NoThrow tag),
                  (size, align, tag))

LUMENO_RELEASE(_ZdlPv, (void* block), (block))
LUMENO_RELEASE(_ZdaPv, (void* block), (block))
LUMENO_RELEASE(_ZdlPvm, (void* block, Size size), (block, size))
LUMENO_RELEASE(_ZdaPvm, (void* block, Size size), (block, size))
LUMENO_RELEASE(_ZdlPvRKSt9nothrow_t, (void* block, NoThrow tag), (block, tag))
LUMENO_RELEASE(_ZdaPvRKSt9nothrow_t, (void* block, NoThrow tag), (block, tag))
LUMENO_RELEASE(_ZdlPvSt11align_val_t, (void* block, Align align), (block, align))
LUMENO_RELEASE(_ZdaPvSt11align_val_t, (void* block, Align align), (block, align))
LUMENO_RELEASE(_ZdlPvmSt11align_val_t, (void* block, Size size, Align align), (block, size, align))
LUMENO_RELEASE(_ZdaPvmSt11align_val_t, (void* block, Size size, Align align), (block, size, align))
LUMENO_RELEASE(_ZdlPvSt11align_val_tRKSt9nothrow_t, (void* block, Align align, NoThrow tag),
               (block, align, tag))
LUMENO_RELEASE(_ZdaPvSt11align_val_tRKSt9nothrow_t, (void* block, Align align, NoThrow tag),
               (block, align, tag))

extern "C" [[gnu::visibility("default")]] lumeno::testing::NativeAllocations*
lumeno_native_allocations() noexcept {
    static const bool sees_every_release [[maybe_unused]] = [] {
        control.sees_every_release =
            lumeno::testing::in_this_object(reinterpret_cast<void*>(&__real__Znwm)) &&
            lumeno::testing::in_this_object(reinterpret_cast<void*>(&__real__ZdlPv));
        return true;
    }();
    return &control;
}
