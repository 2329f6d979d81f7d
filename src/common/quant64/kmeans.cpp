/*
 * Supplies the seeding and refinement steps of a weighted k-means over colour bins in Oklab.
 * Callers alternate draw_seed and lower_seed_distances, with d2 holding each bin's squared
 * distance to the nearest colour chosen so far, then pass the codes to kmeans_rounds. Snapping a
 * mean to 15 bits can make two entries equal, and an entry can lose all its bins, so the codes are
 * repaired before each search and once more at the end.
 */
#include "common/quant64/kmeans.h"

#include <algorithm>

#include "common/loop_pool.h"
#include "common/quant64/colour.h"
#include "common/quant64/dedupe.h"
#include "common/quant64/distance.h"
#include "common/quant64/palette_locked.h"

namespace quant64 {

void lower_seed_distances(const std::vector<double>& pts, const double* q,
                          std::vector<double>& d2) {
  for (size_t b = 0; b < d2.size(); ++b) {
    const double* x = &pts[b * 3];
    const double e0 = x[0] - q[0], e1 = x[1] - q[1], e2 = x[2] - q[2];
    const double d = e0 * e0 + e1 * e1 + e2 * e2;
    if (d < d2[b]) d2[b] = d;
  }
}

long long draw_seed(const std::vector<double>& d2, const std::vector<double>& wts,
                    std::vector<double>& p, Rng& rng) {
  const size_t nb = d2.size();
  p.resize(nb);
  double s = 0.0;
  for (size_t b = 0; b < nb; ++b) {
    // A bin that is already a seed has distance 0 and so product 0. For d2 {0, 4, 1} and wts {5,
    // 1, 2} the products are {0, 4, 2}, and bin 1 has a chance of 4 in 6.
    p[b] = d2[b] * wts[b];
    s += p[b];
  }
  // Negated so that a NaN sum also ends the seeding.
  if (!(s > 0.0)) return -1;
  return static_cast<long long>(rng.weighted_choice(p.data(), nb, s));
}

std::vector<int64_t> kmeans_rounds(std::vector<int64_t> codes, const std::vector<double>& pts,
                                   const std::vector<int64_t>& bin_codes,
                                   const std::vector<double>& bin_wts, long long iters,
                                   const LockedNearest* locked) {
  const size_t k = codes.size(), nb = bin_codes.size();
  std::vector<uint8_t> is_open(k, 1);
  if (locked)
    for (size_t e = 0; e < k; ++e) is_open[e] = !(*locked->locked)[e];
  auto repair = [&](const std::vector<int64_t>& c) {
    return locked ? dedupe_fixed(c, *locked->locked, pts, bin_codes, bin_wts, locked->d)
                  : dedupe(c, pts, bin_codes, bin_wts);
  };

  // open_i: each bin's nearest open entry, kept from round to round as the next search's hint.
  std::vector<int32_t> assign(nb), open_i(nb, -1);
  std::vector<double> sw(k), sx(k * 3);
  for (long long it = 0; it < iters; ++it) {
    codes = repair(codes);
    const std::vector<double> cent = codes_to_lab(codes);
    NearestIndex search;
    search.build(cent.data(), k, locked ? is_open.data() : nullptr);
    loop_pool::parallel_for(nb, 256, [&](size_t b0, size_t b1) {
      // The bins are sorted by code, so a bin's neighbour is a good starting guess.
      for (size_t b = b0; b < b1; ++b) {
        double od;
        // The first bin of a chunk must not read its neighbour, which another thread may be
        // writing; it takes its own entry from the last round instead, -1 in the first.
        const int hint = b > b0 ? open_i[b - 1] : open_i[b];
        const int oi = open_i[b] = search.nearest(&pts[b * 3], &od, hint);
        if (!locked) {
          assign[b] = oi;
          continue;
        }
        const double ld = (*locked->d)[b];
        const int li = (*locked->idx)[b];
        // With od equal to ld, oi 3 beats li 5, but oi 7 loses to it.
        assign[b] = od < ld || (od == ld && oi < li) ? oi : li;
      }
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
    std::vector<int64_t> new_codes = codes;
    for (size_t e = 0; e < k; ++e) {
      if (!is_open[e]) continue;
      if (sw[e] > 0) {
        const double mean[3] = {sx[e * 3] / sw[e], sx[e * 3 + 1] / sw[e], sx[e * 3 + 2] / sw[e]};
        new_codes[e] = snap_to_15bit(mean);
      } else {
        new_codes[e] = -1;  // no bin chose it: refilled by the next repair
      }
    }
    // codes holds the repaired list, which has no -1, so an entry that lost its bins always counts
    // as a change here.
    if (new_codes == codes) break;
    codes = std::move(new_codes);
  }
  // With iters 0 this is the only repair the starting codes get.
  return repair(codes);
}

}  // namespace quant64
