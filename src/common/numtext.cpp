/*
 * Converts doubles to text and decimal text to 64-bit integers. `shortest` takes the digits and
 * the exponent from the library's scientific form and lays them out anew, while `fixed` leaves the
 * rounding to printf. `parse_decimal` checks the characters itself before the library converts
 * them. Nothing is kept between calls.
 */
#include "common/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

std::string shortest(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific shortest form gives the digits and the decimal exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (v == 0.0) return sign + "0.0";
  // The exponent picks the form: 0.0001 has -4 and stays plain, 0.00001 has -5 and becomes
  // "1e-05".
  if (exp < -4 || exp >= 16) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + m + e;
  }
  std::string out;
  int n = static_cast<int>(digits.size());
  if (exp < 0) {
    // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow the point.
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (exp + 1 >= n) {
    // 1200 has the digits "12" and exponent 3, so two zeros are appended before ".0".
    out = digits + std::string(exp + 1 - n, '0') + ".0";
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return sign + out;
}

std::string fixed(double v, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::optional<DecimalInt> parse_decimal(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  DecimalInt d;
  // The minus is dropped when only a zero is left: "-000" gives "0", "-007" gives "-7".
  d.text = (s[0] == '-' && s.compare(i, std::string::npos, "0") != 0 ? "-" : "") + s.substr(i);
  // from_chars takes a minus but no plus, and reports a value out of range without throwing.
  const auto r = std::from_chars(d.text.data(), d.text.data() + d.text.size(), d.value);
  d.fits = r.ec == std::errc() && r.ptr == d.text.data() + d.text.size();
  if (!d.fits) d.value = 0;
  return d;
}
