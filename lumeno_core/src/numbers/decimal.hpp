// Shortest round-trip decimal digits of a binary64 value, and the two ways the
// module lays them out as text (positional and exponent notation).
#pragma once

#include <array>
#include <cstddef>

namespace lumeno::numbers {

// |value| = d1.d2...dn x 10^exponent, with d1...dn the shortest digit string
// that reads back as the same binary64 (the nearest one when several of that
// length do).  d1 is never '0'.
struct ShortestDecimal {
    bool negative = false;
    int count = 0;
    int exponent = 0;
    std::array<char, 17> digits{};
};

// `value` must be finite and non-zero.
[[nodiscard]] ShortestDecimal shortest_decimal(double value) noexcept;

// The longest text write_positional makes: 309 digits for the largest
// values, or "0." and 323 zeros before the digits of the smallest.
inline constexpr std::size_t kMaxPositional = 2 + 323 + 17 + 2;

// Writes the digits without sign in positional notation at `out` and returns
// the end: "1776.86", "0.00001", "246220" ("246220.0" when
// `point_zero_if_integral`).  `out` has room for kMaxPositional bytes.
char* write_positional(char* out, const ShortestDecimal& d, bool point_zero_if_integral) noexcept;

// Writes the digits without sign in exponent notation ("1e+16", "1.5e-7",
// at most 24 bytes) and returns the end.
char* write_exponential(char* out, const ShortestDecimal& d) noexcept;

}  // namespace lumeno::numbers
