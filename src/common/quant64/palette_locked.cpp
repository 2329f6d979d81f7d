#include "common/quant64/palette_locked.h"

#include <algorithm>
#include <limits>

#include "common/quant64/colour.h"
#include "common/quant64/dedupe.h"
#include "common/quant64/distance.h"
#include "common/quant64/parallel.h"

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
  if (open.empty()) return codes;

  const std::vector<double> pts = codes_to_lab(bin_codes);
  const double inf = std::numeric_limits<double>::infinity();

  // The locked entries never move: each bin's nearest locked entry is found once.
  std::vector<double> lock_d(nb, inf);
  std::vector<int32_t> lock_i(nb, -1);
  const bool any_locked = open.size() < k;
  if (any_locked) {
    // The starting palette is the previous frame's, whose index the frame before built.
    const std::shared_ptr<const NearestIndex> search = palette_index(codes_to_lab(base_codes));
    const NearestIndex::Active act = search->activate(locked.data());
    parallel_for(nb, 256, [&](size_t b0, size_t b1) {
      int hint = -1;
      for (size_t b = b0; b < b1; ++b)
        hint = lock_i[b] = search->nearest(&pts[b * 3], act, &lock_d[b], hint);
    });
  }

  // Seeding: one weighted draw per open entry, against the locked colours and those drawn.
  std::vector<double> d2 = any_locked ? lock_d : std::vector<double>(nb, 1.0);
  std::vector<double> p(nb);
  for (size_t oi = 0; oi < open.size(); ++oi) {
    double s = 0.0;
    for (size_t b = 0; b < nb; ++b) {
      p[b] = d2[b] * bin_wts[b];
      s += p[b];
    }
    if (!(s > 0.0)) {
      for (size_t r = oi; r < open.size(); ++r) codes[open[r]] = -1;
      break;
    }
    size_t jj = rng.weighted_choice(p.data(), nb, s);
    codes[open[oi]] = bin_codes[jj];
    const double* q = &pts[jj * 3];
    for (size_t b = 0; b < nb; ++b) {
      const double* x = &pts[b * 3];
      double e0 = x[0] - q[0], e1 = x[1] - q[1], e2 = x[2] - q[2];
      double d = e0 * e0 + e1 * e1 + e2 * e2;
      if (d < d2[b]) d2[b] = d;
    }
  }

  std::vector<int32_t> assign(nb), open_i(nb, -1);
  std::vector<double> sw(k), sx(k * 3);
  std::vector<uint8_t> is_open(k, 0);
  for (size_t e : open) is_open[e] = 1;
  for (long long it = 0; it < iters; ++it) {
    codes = dedupe_fixed(codes, locked, pts, bin_codes, bin_wts, any_locked ? &lock_d : nullptr);
    std::vector<double> cent = codes_to_lab(codes);
    NearestIndex search;
    search.build(cent.data(), k, is_open.data());
    parallel_for(nb, 256, [&](size_t b0, size_t b1) {
      for (size_t b = b0; b < b1; ++b) {
        double od;
        int hint = b > b0 ? open_i[b - 1] : open_i[b];
        int oi = open_i[b] = search.nearest(&pts[b * 3], &od, hint);
        bool take_open = od < lock_d[b] || (od == lock_d[b] && oi < lock_i[b]);
        assign[b] = take_open ? oi : lock_i[b];
      }
    });
    std::fill(sw.begin(), sw.end(), 0.0);
    std::fill(sx.begin(), sx.end(), 0.0);
    for (size_t b = 0; b < nb; ++b) {
      size_t e = static_cast<size_t>(assign[b]);
      double w = bin_wts[b];
      sw[e] += w;
      for (int c = 0; c < 3; ++c) sx[e * 3 + c] += w * pts[b * 3 + c];
    }
    std::vector<int64_t> new_codes = codes;
    for (size_t e : open) {
      if (sw[e] > 0) {
        double mean[3] = {sx[e * 3] / sw[e], sx[e * 3 + 1] / sw[e], sx[e * 3 + 2] / sw[e]};
        new_codes[e] = snap_to_15bit(mean);
      } else {
        new_codes[e] = -1;
      }
    }
    if (new_codes == codes) break;
    codes = std::move(new_codes);
  }
  return dedupe_fixed(codes, locked, pts, bin_codes, bin_wts, any_locked ? &lock_d : nullptr);
}

}  // namespace quant64
