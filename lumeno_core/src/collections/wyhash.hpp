// wyhash (version 4.1, with its default secret), the keyed hash behind
// every name-keyed map of the module.  The seed is the key: each map draws a
// random one.  A map hashes only names of its own built-in tables, never text
// from outside, and wyhash hashes such short names in a handful of multiplies
// where SipHash needed a few hundred instructions on every insert and lookup.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumeno::collections {

namespace detail {

inline constexpr std::array<std::uint64_t, 4> kWySecret{
    0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL};

// The 128-bit product of a and b, low half into a and high half into b.
[[gnu::always_inline]] inline void wymum(std::uint64_t& a, std::uint64_t& b) noexcept {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    a = static_cast<std::uint64_t>(r);
    b = static_cast<std::uint64_t>(r >> 64);
#else
    // 32-bit machines have no 128-bit integer: the same product from the four
    // products of the 32-bit halves, carries added.
    const std::uint64_t ha = a >> 32;
    const std::uint64_t hb = b >> 32;
    const std::uint64_t la = a & 0xffffffffU;
    const std::uint64_t lb = b & 0xffffffffU;
    const std::uint64_t high = ha * hb;
    const std::uint64_t middle0 = ha * lb;
    const std::uint64_t middle1 = hb * la;
    const std::uint64_t low = la * lb;
    const std::uint64_t partial = low + (middle0 << 32);
    const std::uint64_t sum = partial + (middle1 << 32);
    const std::uint64_t carry = std::uint64_t{partial < low} + std::uint64_t{sum < partial};
    a = sum;
    b = high + (middle0 >> 32) + (middle1 >> 32) + carry;
#endif
}

[[gnu::always_inline]] inline std::uint64_t wymix(std::uint64_t a, std::uint64_t b) noexcept {
    wymum(a, b);
    return a ^ b;
}

template <class Word>
[[gnu::always_inline]] inline std::uint64_t read_le(const unsigned char* p) noexcept {
    Word word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return word;
}

}  // namespace detail

// The part of wyhash that depends on the seed alone, done once when a map
// is made rather than on every hash.
[[nodiscard, gnu::always_inline]] inline std::uint64_t wyhash_prepare(std::uint64_t seed) noexcept {
    return seed ^ detail::wymix(seed ^ detail::kWySecret[0], detail::kWySecret[1]);
}

// wyhash of `bytes` under a seed already passed through wyhash_prepare.
[[nodiscard, gnu::always_inline]] inline std::uint64_t wyhash_prepared(
    std::string_view bytes, std::uint64_t prepared) noexcept {
    using detail::kWySecret;
    using detail::read_le;
    using detail::wymix;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    std::uint64_t seed = prepared;
    std::uint64_t a;
    std::uint64_t b;
    if (len <= 16) [[likely]] {
        if (len >= 4) [[likely]] {
            const std::size_t shift = (len >> 3) << 2;
            a = (read_le<std::uint32_t>(p) << 32) | read_le<std::uint32_t>(p + shift);
            b = (read_le<std::uint32_t>(p + len - 4) << 32) |
                read_le<std::uint32_t>(p + len - 4 - shift);
        } else if (len > 0) {
            a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[len >> 1]} << 8) | p[len - 1];
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        std::size_t i = len;
        if (i > 48) {
            std::uint64_t see1 = seed;
            std::uint64_t see2 = seed;
            do {
                seed = wymix(read_le<std::uint64_t>(p) ^ kWySecret[1],
                             read_le<std::uint64_t>(p + 8) ^ seed);
                see1 = wymix(read_le<std::uint64_t>(p + 16) ^ kWySecret[2],
                             read_le<std::uint64_t>(p + 24) ^ see1);
                see2 = wymix(read_le<std::uint64_t>(p + 32) ^ kWySecret[3],
                             read_le<std::uint64_t>(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = wymix(read_le<std::uint64_t>(p) ^ kWySecret[1],
                         read_le<std::uint64_t>(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        a = read_le<std::uint64_t>(p + i - 16);
        b = read_le<std::uint64_t>(p + i - 8);
    }
    a ^= kWySecret[1];
    b ^= seed;
    detail::wymum(a, b);
    return wymix(a ^ kWySecret[0] ^ len, b ^ kWySecret[1]);
}

// wyhash of `bytes` under `seed`, as its reference test vectors give it.
[[nodiscard]] inline std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed) noexcept {
    return wyhash_prepared(bytes, wyhash_prepare(seed));
}

}  // namespace lumeno::collections
