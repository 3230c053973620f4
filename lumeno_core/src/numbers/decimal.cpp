// Shortest round-trip digits (by a quick search for numbers of few digits,
// else from std::to_chars), laid out by hand.
#include "numbers/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace lumeno::numbers {

namespace {

// Exact powers of ten: every one up to 10**22 is a binary64 value.
constexpr std::array<double, 23> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digits of the integer m > 0 with `fraction_digits` of them after the
// point: |value| = m / 10**fraction_digits.  Trailing zeros are dropped.
void set_from_integer(ShortestDecimal& d, std::uint64_t m, int fraction_digits) noexcept {
    int n = 1;
    for (std::uint64_t rest = m / 10; rest != 0; rest /= 10) ++n;
    d.exponent = n - 1 - fraction_digits;
    while (m % 10 == 0) {  // m is not zero: a digit other than 0 stops this
        m /= 10;
        --n;
    }
    d.count = n;
    for (int i = n - 1; i >= 0; --i, m /= 10) {
        d.digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + m % 10);
    }
}

// Most numbers a person writes have few digits: 3.0, 1776.86, 1.5e-7.  For
// those the shortest round-trip text is found by trying k = 0, 1, 2, ...
// digits after the point and taking the first k for which the integer m
// nearest magnitude * 10**k gives magnitude back as m / 10**k.  The
// division is exact-then-rounded, as reading the decimal text back is, so
// the test is the round trip itself.  No two decimals of 15 significant
// digits or fewer read back as the same binary64, so the first k that
// passes gives the one shortest text; and below 10**15 a decimal that reads
// back as magnitude lies within 0.19 of the computed magnitude * 10**k, so
// m is the only integer to try.  Anything longer is left to the general
// search.
bool short_digits(double magnitude, ShortestDecimal& d) noexcept {
    constexpr double kLimit = 1e15;  // m below it has at most 15 digits
    for (int k = 0; k < static_cast<int>(kPowersOfTen.size()); ++k) {
        const double scale = kPowersOfTen[static_cast<std::size_t>(k)];
        const double scaled = magnitude * scale;
        if (!(scaled < kLimit)) return false;
        const auto m = static_cast<std::uint64_t>(scaled + 0.5);
        if (m != 0 && static_cast<double>(m) / scale == magnitude) {
            set_from_integer(d, m, k);
            return true;
        }
    }
    return false;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) noexcept {
    ShortestDecimal few;
    if (short_digits(std::fabs(value), few)) {
        few.negative = std::signbit(value);
        return few;
    }
    // The scientific form of to_chars without a precision is the shortest
    // round-trip text: "-1.5e-07", "3e+00".  Read the digits and the
    // exponent back out of it.
    std::array<char, 32> buf;
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    (void)ec;  // 32 bytes always suffice for a binary64
    ShortestDecimal d;
    const char* p = buf.data();
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; *p != 'e'; ++p) {
        if (*p != '.') d.digits[static_cast<std::size_t>(d.count++)] = *p;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // exponent sign, always present
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    d.exponent = negative_exponent ? -exponent : exponent;
    return d;
}

char* write_positional(char* out, const ShortestDecimal& d, bool point_zero_if_integral) noexcept {
    const char* digits = d.digits.data();
    const auto n = static_cast<std::size_t>(d.count);
    const int e = d.exponent;
    if (e >= d.count - 1) {
        out = std::copy_n(digits, n, out);
        out = std::fill_n(out, e - d.count + 1, '0');
        if (point_zero_if_integral) {
            *out++ = '.';
            *out++ = '0';
        }
    } else if (e < 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -e - 1, '0');
        out = std::copy_n(digits, n, out);
    } else {
        const auto whole = static_cast<std::size_t>(e + 1);
        out = std::copy_n(digits, whole, out);
        *out++ = '.';
        out = std::copy_n(digits + whole, n - whole, out);
    }
    return out;
}

char* write_exponential(char* out, const ShortestDecimal& d) noexcept {
    *out++ = d.digits[0];
    if (d.count > 1) {
        *out++ = '.';
        out = std::copy_n(d.digits.data() + 1, d.count - 1, out);
    }
    *out++ = 'e';
    *out++ = d.exponent < 0 ? '-' : '+';
    return std::to_chars(out, out + 8, std::abs(d.exponent)).ptr;
}

}  // namespace lumeno::numbers
