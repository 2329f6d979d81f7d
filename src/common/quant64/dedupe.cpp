#include "common/quant64/dedupe.h"

#include <algorithm>
#include <numeric>

#include "common/loop_pool.h"
#include "common/quant64/colour.h"
#include "common/quant64/distance.h"

namespace quant64 {

namespace {

// The one repair; `fixed` null means no entry is locked.
std::vector<int64_t> repair(const std::vector<int64_t>& codes, const uint8_t* fixed,
                            const std::vector<double>& pts, const std::vector<int64_t>& bin_codes,
                            const std::vector<double>& bin_wts, const std::vector<double>* fixed_d) {
  std::vector<int64_t> out = codes;
  const size_t k = codes.size();
  std::vector<uint8_t> seen(32768, 0);
  auto is_seen = [&](int64_t c) { return c >= 0 && c < 32768 && seen[c]; };
  if (fixed)
    for (size_t e = 0; e < k; ++e)
      if (fixed[e] && codes[e] >= 0 && codes[e] < 32768) seen[codes[e]] = 1;
  std::vector<size_t> bad;
  std::vector<uint8_t> kept(k, 1);
  for (size_t e = 0; e < k; ++e) {
    if (fixed && fixed[e]) continue;
    int64_t c = codes[e];
    if (c < 0 || c >= 32768 || seen[c]) {
      bad.push_back(e);
      kept[e] = 0;
    } else {
      seen[c] = 1;
    }
  }
  if (bad.empty()) return out;

  // Error of every bin against the kept entries, computed once before any refill.
  std::vector<double> cent(k * 3, 0.0);
  for (size_t e = 0; e < k; ++e) {
    if (codes[e] < 0 || codes[e] >= 32768) kept[e] = 0;
    if (fixed_d && fixed[e]) kept[e] = 0;  // their distances are known
    if (kept[e]) std::copy_n(lab15(codes[e]), 3, &cent[e * 3]);
  }
  NearestIndex search;
  search.build(cent.data(), k, kept.data());
  const size_t nb = bin_codes.size();
  std::vector<double> err(nb);
  loop_pool::parallel_for(nb, 256, [&](size_t b0, size_t b1) {
    int hint = -1;  // neighbouring codes have neighbouring colours
    for (size_t b = b0; b < b1; ++b) {
      double d;
      hint = search.nearest(&pts[b * 3], &d, hint);
      if (fixed_d && (*fixed_d)[b] < d) d = (*fixed_d)[b];
      err[b] = d * bin_wts[b];
    }
  });
  std::vector<size_t> order(nb);
  std::iota(order.begin(), order.end(), 0);
  // Equal errors keep ascending bin order, so the repair repeats exactly.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return err[a] > err[b]; });

  size_t cursor = 0;
  int64_t next_free = 0;
  for (size_t e : bad) {
    while (cursor < nb && is_seen(bin_codes[order[cursor]])) ++cursor;
    int64_t c;
    if (cursor < nb) {
      c = bin_codes[order[cursor]];
    } else {
      while (next_free < 32768 && seen[next_free]) ++next_free;
      c = next_free;  // a palette of more than 32768 entries is refused by the command
    }
    out[e] = c;
    if (c >= 0 && c < 32768) seen[c] = 1;
  }
  return out;
}

}  // namespace

std::vector<int64_t> dedupe_fixed(const std::vector<int64_t>& codes,
                                  const std::vector<uint8_t>& fixed, const std::vector<double>& pts,
                                  const std::vector<int64_t>& bin_codes,
                                  const std::vector<double>& bin_wts,
                                  const std::vector<double>* fixed_d) {
  return repair(codes, fixed.data(), pts, bin_codes, bin_wts, fixed_d);
}

std::vector<int64_t> dedupe(const std::vector<int64_t>& codes, const std::vector<double>& pts,
                            const std::vector<int64_t>& bin_codes,
                            const std::vector<double>& bin_wts) {
  return repair(codes, nullptr, pts, bin_codes, bin_wts, nullptr);
}

}  // namespace quant64
