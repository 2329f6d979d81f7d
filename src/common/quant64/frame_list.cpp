#include "common/quant64/frame_list.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "common/frames_mark.h"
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

namespace {

// The regular files of `src` that match `pattern`, in frame-number order; `known` holds the
// names already found to be files, which are not looked at again.
std::vector<std::string> matching_files(const std::string& src, const std::string& pattern,
                                        std::unordered_set<std::string>& known) {
  std::vector<std::string> names;
  for (const auto& n : paths::list_dir(src)) {
    if (!paths::wildcard_match(pattern, n)) continue;
    if (!known.count(n)) {
      if (!paths::is_file(paths::join(src, n))) continue;
      known.insert(n);
    }
    names.push_back(n);
  }
  sort_by_frame_number(names, pattern);
  return names;
}

// The positions [first, end) of the list among `len` names, by --start and --count.
std::pair<long long, long long> list_range(long long len, long long start, long long count) {
  long long b = start >= 0 ? std::min(start, len) : std::max(0LL, len + start);
  long long e = len;
  if (count > 0) e = std::min(len, b + std::min(count, len));
  return {b, e};
}

}  // namespace

std::vector<std::string> frame_list(const std::string& src, const std::string& pattern,
                                    long long start, long long count) {
  std::unordered_set<std::string> known;
  const std::vector<std::string> names = matching_files(src, pattern, known);
  const auto [b, e] = list_range(static_cast<long long>(names.size()), start, count);
  std::vector<std::string> out;
  for (long long i = b; i < e; ++i) out.push_back(paths::join(src, names[i]));
  return out;
}

FrameFeed::FrameFeed(std::string src, std::string pattern, long long start, long long count)
    : src_(std::move(src)), pattern_(std::move(pattern)), start_(start), count_(count) {}

void FrameFeed::look() {
  const auto t0 = std::chrono::steady_clock::now();
  // Asked before the folder is listed: a pass that had ended by then has written every frame.
  const bool complete = !convlib::frames_coming(src_);
  const std::vector<std::string> names = matching_files(src_, pattern_, files_);
  const long long len = static_cast<long long>(names.size());
  long long b, e;
  if (complete) {
    std::tie(b, e) = list_range(len, start_, count_);
  } else {
    // The last file may still be written; the end of the list is not known yet, so neither are
    // the last -start files.
    const long long done = std::max(0LL, len - 1);
    b = start_ >= 0 ? start_ : done;
    e = std::max(b, done);
    if (count_ > 0) e = std::min(e, b + count_);
  }
  for (long long i = b + static_cast<long long>(ready_.size()); i < e; ++i)
    ready_.push_back(paths::join(src_, names[i]));
  if (complete || (count_ > 0 && static_cast<long long>(ready_.size()) == count_))
    total_ = ready_.size();
  look_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t FrameFeed::wait_for(size_t i) {
  if (!looked_) {
    looked_ = true;
    look();
  }
  while (i >= ready_.size() && !total_) {
    // Looks a few times as long apart as a look takes (a folder of many frames takes a while to
    // list), between 1 and 100 ms.
    const double pause = std::min(0.1, std::max(0.001, 4 * look_seconds_));
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    look();
  }
  return ready_.size();
}

}  // namespace quant64
