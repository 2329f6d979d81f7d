#include "common/quant64/palette_free.h"

#include <algorithm>
#include <limits>

#include "common/quant64/colour.h"
#include "common/quant64/dedupe.h"
#include "common/quant64/distance.h"
#include "common/quant64/palette_locked.h"
#include "common/quant64/parallel.h"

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

// Lowers every d2[b] to the squared distance from bin b to point q (summed channel by channel).
void lower_seed_distances(const std::vector<double>& pts, const double* q, std::vector<double>& d2) {
  for (size_t b = 0; b < d2.size(); ++b) {
    const double* x = &pts[b * 3];
    const double e0 = x[0] - q[0], e1 = x[1] - q[1], e2 = x[2] - q[2];
    const double d = e0 * e0 + e1 * e1 + e2 * e2;
    if (d < d2[b]) d2[b] = d;
  }
}

}  // namespace

std::vector<double> kmeanspp_init(const std::vector<double>& pts, const std::vector<double>& wts,
                                  size_t k, Rng& rng) {
  const size_t nb = wts.size();
  std::vector<double> centres;
  if (nb == 0 || k == 0) return centres;
  // max_element returns the first of equal maxima: the lowest bin.
  const size_t first = static_cast<size_t>(std::max_element(wts.begin(), wts.end()) - wts.begin());
  centres.insert(centres.end(), &pts[first * 3], &pts[first * 3] + 3);
  std::vector<double> d2(nb, std::numeric_limits<double>::infinity());
  lower_seed_distances(pts, &pts[first * 3], d2);
  std::vector<double> p(nb);
  for (size_t c = 1; c < k; ++c) {
    double s = 0.0;
    for (size_t b = 0; b < nb; ++b) {
      p[b] = d2[b] * wts[b];
      s += p[b];
    }
    if (!(s > 0.0)) break;
    const size_t i = rng.weighted_choice(p.data(), nb, s);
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

  std::vector<int32_t> assign(nb);
  std::vector<double> sw(k), sx(k * 3);
  for (long long it = 0; it < iters; ++it) {
    codes = dedupe(codes, pts, bin_codes, bin_wts);
    const std::vector<double> cent = codes_to_lab(codes);
    NearestIndex search;
    search.build(cent.data(), k);
    parallel_for(nb, 256, [&](size_t b0, size_t b1) {
      double d;
      // The bins are sorted by code, so a bin's neighbour is a good starting guess.
      for (size_t b = b0; b < b1; ++b)
        assign[b] = search.nearest(&pts[b * 3], &d, b > b0 ? assign[b - 1] : -1);
    });
    // Per-entry sums in bin order, so the means never depend on how the search was split.
    std::fill(sw.begin(), sw.end(), 0.0);
    std::fill(sx.begin(), sx.end(), 0.0);
    for (size_t b = 0; b < nb; ++b) {
      const size_t e = static_cast<size_t>(assign[b]);
      const double w = bin_wts[b];
      sw[e] += w;
      for (int c = 0; c < 3; ++c) sx[e * 3 + c] += w * pts[b * 3 + c];
    }
    std::vector<int64_t> new_codes(k);
    for (size_t e = 0; e < k; ++e) {
      if (sw[e] > 0) {
        const double mean[3] = {sx[e * 3] / sw[e], sx[e * 3 + 1] / sw[e], sx[e * 3 + 2] / sw[e]};
        new_codes[e] = snap_to_15bit(mean);
      } else {
        new_codes[e] = -1;  // no bin chose it: refilled by the next repair
      }
    }
    if (new_codes == codes) break;
    codes = std::move(new_codes);
  }
  return dedupe(codes, pts, bin_codes, bin_wts);
}

}  // namespace quant64
