// Shortest round-trip decimal digits of a binary64 value, and the two ways the
// module lays them out as text (positional and exponent notation).
#pragma once

#include <array>
#include <string>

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

// Appends the digits without sign in positional notation: "1776.86",
// "0.00001", "246220" ("246220.0" when `point_zero_if_integral`).
void append_positional(std::string& out, const ShortestDecimal& d, bool point_zero_if_integral);

// Appends the digits without sign in exponent notation: "1e+16", "1.5e-7".
void append_exponential(std::string& out, const ShortestDecimal& d);

}  // namespace lumeno::numbers
