#include "common/quant64/usage_cap.h"

#include <algorithm>

#include "common/loop_pool.h"
#include "common/quant64/distance.h"

namespace quant64 {

long long bans_per_pass(long long used, long long cap) {
  return std::max(1LL, (used - cap + 1) / 2);
}

std::vector<uint8_t> limit_usage(const Lab& lab, const std::vector<double>& wt,
                                 const std::vector<double>& pal_lab, long long cap) {
  const size_t n = static_cast<size_t>(lab.h) * lab.w, k = pal_lab.size() / 3;
  const std::shared_ptr<const NearestIndex> search = palette_index(pal_lab);
  std::vector<uint8_t> allowed(k, 1);
  // Per pixel: nearest allowed entry, an entry at the second-smallest distance, and the gap.
  // Allowed sets only shrink, so a pixel whose two entries both stay allowed keeps all three.
  std::vector<int32_t> idx(n, -1), sec(n, -1);
  std::vector<double> gap(n);
  std::vector<uint8_t> stale(n, 1);
  for (;;) {
    const NearestIndex::Active act = search->activate(allowed.data());
    loop_pool::parallel_for(n, 512, [&](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        if (!stale[i]) continue;
        const double* p = &lab.px[i * 3];
        if (repeats_previous(p, i, i0)) {
          idx[i] = idx[i - 1];  // the same colour as the pixel before: the same answer
          sec[i] = sec[i - 1];
          gap[i] = gap[i - 1];
          continue;
        }
        int hint = i > i0 ? idx[i - 1] : -1;
        double d1, d2;
        int i2;
        idx[i] = search->nearest2(p, act, &d1, &d2, &i2, hint);
        sec[i] = i2;
        gap[i] = d2 - d1;
      }
    });
    std::vector<uint8_t> used(k, 0);
    used[0] = 1;
    for (size_t i = 0; i < n; ++i) used[idx[i]] = 1;
    long long nused = std::count(used.begin(), used.end(), 1);
    if (nused <= cap) return used;

    std::vector<double> cost(k, 0.0);
    for (size_t i = 0; i < n; ++i) cost[idx[i]] += wt[i] * gap[i];
    std::vector<size_t> cand;
    for (size_t e = 1; e < k; ++e)
      if (used[e]) cand.push_back(e);
    if (cand.empty()) return used;  // only entry 0 is left (a cap below 1)
    const long long m = bans_per_pass(nused, cap);
    std::stable_sort(cand.begin(), cand.end(),
                     [&](size_t a, size_t b) { return cost[a] < cost[b]; });
    for (long long j = 0; j < m && j < static_cast<long long>(cand.size()); ++j) used[cand[j]] = 0;
    allowed = used;
    for (size_t i = 0; i < n; ++i) stale[i] = !allowed[idx[i]] || sec[i] < 0 || !allowed[sec[i]];
  }
}

}  // namespace quant64
