#pragma once
#include <cstdint>
#include <optional>
#include <string>

/// Shortest decimal text that reads back as the same double, with ".0" after whole numbers and
/// exponent form below 1e-4 and from 1e16 on (12.0, 0.5, -16.0, 1e-05, 1e+16, inf, nan).
std::string shortest(double v);

/// Fixed-point text with `decimals` digits after the point: the exact binary value rounded,
/// ties to even (-0.25 -> "-0.2" with one decimal).
std::string fixed(double v, int decimals);

/// A decimal integer read from a text.
struct DecimalInt {
  bool fits = false;  ///< the value lies in the 64-bit signed range
  int64_t value = 0;  ///< the value, when it fits
  std::string text;   ///< the number in plain decimal: "-" only when negative, no leading zeros
};

/// Reads `s` as a decimal integer, an optional "+" or "-" followed by digits and nothing else.
/// Never throws: absent when `s` is not such a text; a value beyond 64 bits is read, not fitted.
std::optional<DecimalInt> parse_decimal(const std::string& s);
