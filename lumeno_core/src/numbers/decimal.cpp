// Shortest round-trip digits from std::to_chars, laid out by hand.
#include "numbers/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace lumeno::numbers {

ShortestDecimal shortest_decimal(double value) noexcept {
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

void append_positional(std::string& out, const ShortestDecimal& d, bool point_zero_if_integral) {
    const char* digits = d.digits.data();
    const auto n = static_cast<std::size_t>(d.count);
    const int e = d.exponent;
    if (e >= d.count - 1) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(e - d.count + 1), '0');
        if (point_zero_if_integral) out.append(".0");
    } else if (e < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out.append(digits, n);
    } else {
        const auto whole = static_cast<std::size_t>(e + 1);
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, n - whole);
    }
}

void append_exponential(std::string& out, const ShortestDecimal& d) {
    out.push_back(d.digits[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.digits.data() + 1, static_cast<std::size_t>(d.count - 1));
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    std::array<char, 8> exp;
    const auto [end, ec] = std::to_chars(exp.data(), exp.data() + exp.size(), std::abs(d.exponent));
    (void)ec;
    out.append(exp.data(), end);
}

}  // namespace lumeno::numbers
