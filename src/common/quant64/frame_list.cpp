/*
 * Turns a directory listing into the ordered slice of frame paths that a run reads. Names are
 * filtered by the wildcard, reduced to one sort key each, sorted, and cut to a window. Numbers are
 * compared as digit strings, so their length is not bound by an integer type.
 */
#include "common/quant64/frame_list.h"

#include <algorithm>

#include "common/paths.h"

namespace quant64 {

namespace {

struct Key {
  bool numbered = false;
  std::string digits;  // without leading zeros
  std::string name;
};

Key key_of(const std::string& name, const std::string& prefix) {
  Key k;
  k.name = name;
  if (name.compare(0, prefix.size(), prefix) != 0) return k;
  size_t b = prefix.size(), e = b;
  while (e < name.size() && name[e] >= '0' && name[e] <= '9') ++e;
  if (e == b) return k;
  while (b + 1 < e && name[b] == '0') ++b;
  // The loop above leaves at least one digit, so "000" is kept as "0" and not as an empty string.
  k.numbered = true;
  k.digits = name.substr(b, e - b);
  return k;
}

bool key_less(const Key& x, const Key& y) {
  if (x.numbered != y.numbered) return x.numbered;
  if (x.numbered) {
    // Without leading zeros the shorter string is the smaller number: "9" comes before "10".
    if (x.digits.size() != y.digits.size()) return x.digits.size() < y.digits.size();
    if (x.digits != y.digits) return x.digits < y.digits;
  }
  return x.name < y.name;
}

}  // namespace

void sort_by_frame_number(std::vector<std::string>& names, const std::string& pattern) {
  const std::string prefix = pattern.substr(0, pattern.find_first_of("*?[\\"));
  std::vector<Key> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back(key_of(n, prefix));
  std::sort(keys.begin(), keys.end(), key_less);
  for (size_t i = 0; i < keys.size(); ++i) names[i] = keys[i].name;
}

std::vector<std::string> frame_list(const std::string& src, const std::string& pattern,
                                    long long start, long long count) {
  std::vector<std::string> names;
  for (const auto& n : paths::list_dir(src))
    if (paths::wildcard_match(pattern, n) && paths::is_file(paths::join(src, n))) names.push_back(n);
  sort_by_frame_number(names, pattern);
  const long long len = static_cast<long long>(names.size());
  // With 10 names, start -3 gives b = 7, start -20 is held at 0, and start 15 is held at 10, an
  // empty list.
  long long b = start >= 0 ? std::min(start, len) : std::max(0LL, len + start);
  long long e = len;
  // Limiting count to len first keeps a huge count from overflowing the sum.
  if (count > 0) e = std::min(len, b + std::min(count, len));
  std::vector<std::string> out;
  for (long long i = b; i < e; ++i) out.push_back(paths::join(src, names[i]));
  return out;
}

}  // namespace quant64
