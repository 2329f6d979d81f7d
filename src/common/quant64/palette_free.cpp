#include "common/quant64/palette_free.h"

#include <algorithm>
#include <limits>

#include "common/quant64/colour.h"
#include "common/quant64/kmeans.h"
#include "common/quant64/palette_locked.h"

namespace quant64 {

namespace {

// The palette of a frame with no more colours than entries: its own colours ascending, then
// unused codes of the starting palette in palette order, then the smallest free codes.
std::vector<int64_t> short_palette(const std::vector<int64_t>& bin_codes, size_t k,
                                   const std::vector<int64_t>* init_codes) {
  std::vector<uint8_t> taken(32768, 0);
  std::vector<int64_t> out;
  out.reserve(k);
  auto add = [&](int64_t c) {
    if (out.size() < k && c >= 0 && c < 32768 && !taken[c]) {
      taken[c] = 1;
      out.push_back(c);
    }
  };
  for (int64_t c : bin_codes) add(c);
  if (init_codes)
    for (int64_t c : *init_codes) add(c);
  for (int64_t c = 0; c < 32768 && out.size() < k; ++c) add(c);
  return out;
}

}  // namespace

std::vector<double> kmeanspp_init(const std::vector<double>& pts, const std::vector<double>& wts,
                                  size_t k, Rng& rng) {
  const size_t nb = wts.size();
  std::vector<double> centres;
  if (nb == 0 || k == 0) return centres;
  centres.reserve(std::min(k, nb) * 3);
  // max_element returns the first of equal maxima: the lowest bin.
  const size_t first = static_cast<size_t>(std::max_element(wts.begin(), wts.end()) - wts.begin());
  centres.insert(centres.end(), &pts[first * 3], &pts[first * 3] + 3);
  std::vector<double> d2(nb, std::numeric_limits<double>::infinity());
  lower_seed_distances(pts, &pts[first * 3], d2);
  std::vector<double> p;
  for (size_t c = 1; c < k; ++c) {
    const long long i = draw_seed(d2, wts, p, rng);
    if (i < 0) break;
    centres.insert(centres.end(), &pts[i * 3], &pts[i * 3] + 3);
    lower_seed_distances(pts, &pts[i * 3], d2);
  }
  return centres;
}

std::vector<int64_t> quantize_palette(const std::vector<int64_t>& bin_codes,
                                      const std::vector<double>& bin_wts, size_t k,
                                      const std::vector<int64_t>* init_codes, long long iters,
                                      Rng& rng) {
  const size_t nb = bin_codes.size();
  if (nb <= k) return short_palette(bin_codes, k, init_codes);

  const std::vector<double> pts = codes_to_lab(bin_codes);
  std::vector<int64_t> codes;
  if (init_codes) {
    codes = *init_codes;
  } else {
    const std::vector<double> seeds = kmeanspp_init(pts, bin_wts, k, rng);
    codes = snap_to_15bit(seeds.data(), seeds.size() / 3);
  }
  // Fewer seeds than entries (the drawn bins were the only weighted ones): the first repair
  // fills the rest.
  codes.resize(k, -1);

  return kmeans_rounds(std::move(codes), pts, bin_codes, bin_wts, iters);
}

}  // namespace quant64
