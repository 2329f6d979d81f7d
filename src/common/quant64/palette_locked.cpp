/*
 * Finds new colours for the open palette entries while the locked ones keep theirs. The distance
 * from each bin to its nearest locked entry is computed once and used twice: as the starting
 * distances of the seeding, which steers draws away from colours already held, and as the fixed
 * side of the comparison in kmeans_rounds. The old code of an open entry is not a starting point;
 * a drawn bin's code or -1 replaces it.
 */
#include "common/quant64/palette_locked.h"

#include <algorithm>
#include <limits>

#include "common/loop_pool.h"
#include "common/quant64/colour.h"
#include "common/quant64/distance.h"
#include "common/quant64/kmeans.h"

namespace quant64 {

std::vector<double> codes_to_lab(const std::vector<int64_t>& codes) {
  std::vector<double> out(codes.size() * 3);
  for (size_t i = 0; i < codes.size(); ++i) std::copy_n(lab15(codes[i]), 3, &out[i * 3]);
  return out;
}

std::vector<int64_t> quantize_palette_locked(const std::vector<int64_t>& bin_codes,
                                             const std::vector<double>& bin_wts,
                                             const std::vector<int64_t>& base_codes,
                                             const std::vector<uint8_t>& locked, long long iters,
                                             Rng& rng) {
  const size_t k = base_codes.size(), nb = bin_codes.size();
  std::vector<int64_t> codes = base_codes;
  std::vector<size_t> open;
  for (size_t e = 0; e < k; ++e)
    if (!locked[e]) open.push_back(e);
  // With every entry locked the palette returns as it came, and rng is not advanced.
  if (open.empty()) return codes;

  const std::vector<double> pts = codes_to_lab(bin_codes);
  const double inf = std::numeric_limits<double>::infinity();

  // The locked entries never move: each bin's nearest locked entry is found once.
  std::vector<double> lock_d(nb, inf);
  std::vector<int32_t> lock_i(nb, -1);
  // With nothing locked lock_d stays infinite and is no use as a draw weight, so seeding starts
  // from 1.0 and the first draw goes by bin weight alone.
  const bool any_locked = open.size() < k;
  if (any_locked) {
    // The starting palette is the previous frame's, whose index the frame before built.
    const std::shared_ptr<const NearestIndex> search = palette_index(codes_to_lab(base_codes));
    const NearestIndex::Active act = search->activate(locked.data());
    loop_pool::parallel_for(nb, 256, [&](size_t b0, size_t b1) {
      int hint = -1;
      for (size_t b = b0; b < b1; ++b)
        hint = lock_i[b] = search->nearest(&pts[b * 3], act, &lock_d[b], hint);
    });
  }

  // Seeding: one weighted draw per open entry, against the locked colours and those drawn.
  std::vector<double> d2 = any_locked ? lock_d : std::vector<double>(nb, 1.0);
  std::vector<double> p;
  for (size_t oi = 0; oi < open.size(); ++oi) {
    const long long jj = draw_seed(d2, bin_wts, p, rng);
    if (jj < 0) {
      // The entries left over become -1 for the first repair to fill: with open {2, 5, 6} and a
      // failure at oi 1, these are 5 and 6.
      for (size_t r = oi; r < open.size(); ++r) codes[open[r]] = -1;
      break;
    }
    codes[open[oi]] = bin_codes[jj];
    // This also brings the drawn bin's own distance to 0, so its product in the next draw is 0.
    lower_seed_distances(pts, &pts[jj * 3], d2);
  }

  if (!any_locked) return kmeans_rounds(std::move(codes), pts, bin_codes, bin_wts, iters);
  const LockedNearest fixed{&locked, &lock_i, &lock_d};
  return kmeans_rounds(std::move(codes), pts, bin_codes, bin_wts, iters, &fixed);
}

}  // namespace quant64
