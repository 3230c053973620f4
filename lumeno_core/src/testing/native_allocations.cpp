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

// The operators' symbol names spell size_t as the machine's C++ ABI mangles
// it: 'm' for unsigned long (64-bit Linux), 'j' for unsigned int (32-bit).
// CMakeLists.txt reads the names it wraps from the LUMENO_ALLOCATION and
// LUMENO_RELEASE lines below, each starting a line with the name (or its
// LUMENO_SIZED parts) as its first argument.
#if __SIZEOF_SIZE_T__ == 8
#define LUMENO_SIZE_CODE m
static_assert(std::is_same_v<std::size_t, unsigned long>);
#else
#define LUMENO_SIZE_CODE j
static_assert(std::is_same_v<std::size_t, unsigned int>);
#endif
#define LUMENO_PASTE_(a, b) a##b
#define LUMENO_PASTE(a, b) LUMENO_PASTE_(a, b)
// An operator's name with the size_t code between `before` and `after`.
#define LUMENO_SIZED(before, after) LUMENO_PASTE(LUMENO_PASTE(before, LUMENO_SIZE_CODE), after)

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
#define LUMENO_REAL(symbol) LUMENO_PASTE(__real_, symbol)
#define LUMENO_WRAP(symbol) LUMENO_PASTE(__wrap_, symbol)
#define LUMENO_ALLOCATION(symbol, nothrow, parameters, arguments)                          \
    extern "C" void* LUMENO_REAL(symbol) parameters;                                       \
    extern "C" void* LUMENO_WRAP(symbol)                                                   \
    parameters noexcept(nothrow) {                                                         \
        if (!counting()) [[likely]]                                                        \
            return LUMENO_REAL(symbol) arguments;                                          \
        return counted_allocation<nothrow>([&] { return LUMENO_REAL(symbol) arguments; }); \
    }
#define LUMENO_RELEASE(symbol, parameters, arguments)                       \
    extern "C" void LUMENO_REAL(symbol) parameters noexcept;                \
    extern "C" void LUMENO_WRAP(symbol) parameters noexcept {               \
        if (block != nullptr && counting()) [[unlikely]] {                  \
            counted_release(block, [&] { LUMENO_REAL(symbol) arguments; }); \
            return;                                                         \
        }                                                                   \
        LUMENO_REAL(symbol) arguments;                                      \
    }

using Size = std::size_t;
using Align = std::align_val_t;
using NoThrow = const std::nothrow_t&;

LUMENO_ALLOCATION(LUMENO_SIZED(_Znw, ), false, (Size size), (size))
LUMENO_ALLOCATION(LUMENO_SIZED(_Zna, ), false, (Size size), (size))
LUMENO_ALLOCATION(LUMENO_SIZED(_Znw, RKSt9nothrow_t), true, (Size size, NoThrow tag), (size, tag))
LUMENO_ALLOCATION(LUMENO_SIZED(_Zna, RKSt9nothrow_t), true, (Size size, NoThrow tag), (size, tag))
LUMENO_ALLOCATION(LUMENO_SIZED(_Znw, St11align_val_t), false, (Size size, Align align),
                  (size, align))
LUMENO_ALLOCATION(LUMENO_SIZED(_Zna, St11align_val_t), false, (Size size, Align align),
                  (size, align))
LUMENO_ALLOCATION(LUMENO_SIZED(_Znw, St11align_val_tRKSt9nothrow_t), true,
                  (Size size, Align align, NoThrow tag), (size, align, tag))
LUMENO_ALLOCATION(LUMENO_SIZED(_Zna, St11align_val_tRKSt9nothrow_t), true,
                  (Size size, Align align, NoThrow tag), (size, align, tag))

LUMENO_RELEASE(_ZdlPv, (void* block), (block))
LUMENO_RELEASE(_ZdaPv, (void* block), (block))
LUMENO_RELEASE(LUMENO_SIZED(_ZdlPv, ), (void* block, Size size), (block, size))
LUMENO_RELEASE(LUMENO_SIZED(_ZdaPv, ), (void* block, Size size), (block, size))
LUMENO_RELEASE(_ZdlPvRKSt9nothrow_t, (void* block, NoThrow tag), (block, tag))
LUMENO_RELEASE(_ZdaPvRKSt9nothrow_t, (void* block, NoThrow tag), (block, tag))
LUMENO_RELEASE(_ZdlPvSt11align_val_t, (void* block, Align align), (block, align))
LUMENO_RELEASE(_ZdaPvSt11align_val_t, (void* block, Align align), (block, align))
LUMENO_RELEASE(LUMENO_SIZED(_ZdlPv, St11align_val_t), (void* block, Size size, Align align),
               (block, size, align))
LUMENO_RELEASE(LUMENO_SIZED(_ZdaPv, St11align_val_t), (void* block, Size size, Align align),
               (block, size, align))
LUMENO_RELEASE(_ZdlPvSt11align_val_tRKSt9nothrow_t, (void* block, Align align, NoThrow tag),
               (block, align, tag))
LUMENO_RELEASE(_ZdaPvSt11align_val_tRKSt9nothrow_t, (void* block, Align align, NoThrow tag),
               (block, align, tag))

extern "C" [[gnu::visibility("default")]] lumeno::testing::NativeAllocations*
lumeno_native_allocations() noexcept {
    static const bool sees_every_release [[maybe_unused]] = [] {
        control.sees_every_release =
            lumeno::testing::in_this_object(
                reinterpret_cast<void*>(&LUMENO_REAL(LUMENO_SIZED(_Znw, )))) &&
            lumeno::testing::in_this_object(reinterpret_cast<void*>(&__real__ZdlPv));
        return true;
    }();
    return &control;
}
