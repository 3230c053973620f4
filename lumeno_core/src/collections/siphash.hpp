// SipHash, the keyed hash behind every name-keyed map of the module.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumeno::collections {

// A 128-bit SipHash key, as two little-endian 64-bit halves.
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

namespace detail {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // clang-format off
    [[gnu::always_inline]] inline void round() noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    // clang-format on
};

[[gnu::always_inline]] inline std::uint64_t load_le64(const unsigned char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

}  // namespace detail

// SipHash-c-d of `bytes` under `key`, 64-bit output.  The maps use the 1-3
// variant (as CPython's own str hash does); 2-4 is the variant the reference
// test vectors are published for, and shares every line of this code.
template <int CompressionRounds, int FinalizationRounds>
[[nodiscard, gnu::always_inline]] inline std::uint64_t siphash(SipKey key,
                                                               std::string_view bytes) noexcept {
    detail::SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                       key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    const unsigned char* const end = p + (len & ~std::size_t{7});

    for (; p != end; p += 8) {
        const std::uint64_t m = detail::load_le64(p);
        s.v3 ^= m;
        for (int i = 0; i < CompressionRounds; ++i) s.round();
        s.v0 ^= m;
    }

    std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
    switch (len & 7) {
        case 7: last |= static_cast<std::uint64_t>(p[6]) << 48; [[fallthrough]];
        case 6: last |= static_cast<std::uint64_t>(p[5]) << 40; [[fallthrough]];
        case 5: last |= static_cast<std::uint64_t>(p[4]) << 32; [[fallthrough]];
        case 4: last |= static_cast<std::uint64_t>(p[3]) << 24; [[fallthrough]];
        case 3: last |= static_cast<std::uint64_t>(p[2]) << 16; [[fallthrough]];
        case 2: last |= static_cast<std::uint64_t>(p[1]) << 8; [[fallthrough]];
        case 1: last |= static_cast<std::uint64_t>(p[0]); break;
        default: break;
    }
    s.v3 ^= last;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= last;

    s.v2 ^= 0xff;
    for (int i = 0; i < FinalizationRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

[[nodiscard, gnu::always_inline]] inline std::uint64_t siphash13(SipKey key,
                                                                 std::string_view bytes) noexcept {
    return siphash<1, 3>(key, bytes);
}

[[nodiscard]] inline std::uint64_t siphash24(SipKey key, std::string_view bytes) noexcept {
    return siphash<2, 4>(key, bytes);
}

}  // namespace lumeno::collections
