#pragma once
#include <string>

/// Shortest decimal text that reads back as the same double, with ".0" after whole numbers and
/// exponent form below 1e-4 and from 1e16 on (12.0, 0.5, -16.0, 1e-05, 1e+16, inf, nan).
std::string shortest(double v);

/// Fixed-point text with `decimals` digits after the point: the exact binary value rounded,
/// ties to even (-0.25 -> "-0.2" with one decimal).
std::string fixed(double v, int decimals);
