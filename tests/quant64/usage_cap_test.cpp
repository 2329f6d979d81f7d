/*
 * Checks the palette usage cap against small hand-made palettes and against a plain reference
 * version run on real frames. Both take pixels, pixel weights, a flat palette of three values per
 * entry and a cap, and return one flag per entry telling whether it is still in use. The reference
 * repeats a pass of assigning pixels, counting entries and banning the cheapest until the count
 * fits. The masks are compared exactly, so tie-breaking is part of what is tested.
 */
#include "common/quant64/usage_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "common/quant64/distance.h"
#include "common/quant64/frame_analysis.h"
#include "common/quant64/palette_locked.h"
#include "frames_fixture.h"

using namespace quant64;

namespace {

Lab points(const std::vector<std::vector<double>>& pts) {
  Lab lab;
  lab.h = 1;
  lab.w = static_cast<int>(pts.size());
  for (const auto& p : pts) lab.px.insert(lab.px.end(), p.begin(), p.end());
  return lab;
}

// The cap exactly as written down: one distance matrix, masked passes.
std::vector<uint8_t> reference_cap(const Lab& lab, const std::vector<double>& wt,
                                   const std::vector<double>& pal, long long cap) {
  // Needs a cap of at least 1, because entry 0 is counted in every pass and is never a candidate
  // for a ban.
  const size_t n = lab.px.size() / 3, k = pal.size() / 3;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> d = sqdist(lab.px.data(), n, pal.data(), k);
  std::vector<uint8_t> allowed(k, 1);
  for (;;) {
    std::vector<int> idx(n);
    std::vector<double> gap(n);
    for (size_t i = 0; i < n; ++i) {
      double b1 = inf, b2 = inf;
      int bi = -1;
      for (size_t e = 0; e < k; ++e) {
        double v = allowed[e] ? d[i * k + e] : inf;
        // The strict comparison gives a tie to the lower entry. The equal distance then lands in
        // b2, so the gap is 0.
        if (bi < 0 || v < b1) {
          b2 = b1;
          b1 = v;
          bi = static_cast<int>(e);
        } else if (v < b2) {
          b2 = v;
        }
      }
      idx[i] = bi;
      gap[i] = b2 - b1;
    }
    std::vector<uint8_t> used(k, 0);
    used[0] = 1;
    for (int e : idx) used[e] = 1;
    long long nused = std::count(used.begin(), used.end(), 1);
    if (nused <= cap) return used;
    std::vector<double> cost(k, 0);
    // An entry costs what its pixels would lose by moving to their second choice, weighted per
    // pixel.
    for (size_t i = 0; i < n; ++i) cost[idx[i]] += wt[i] * gap[i];
    std::vector<size_t> cand;
    for (size_t e = 1; e < k; ++e)
      if (used[e]) cand.push_back(e);
    // Stays within the candidates: with 5 used and a cap of 1, m is 2 out of 4.
    long long m = std::max(1LL, (nused - cap + 1) / 2);
    std::stable_sort(cand.begin(), cand.end(), [&](size_t a, size_t b) { return cost[a] < cost[b]; });
    for (long long j = 0; j < m; ++j) used[cand[j]] = 0;
    // Entries nobody chose in this pass are shut out too, not just the m banned ones, so the
    // allowed set only shrinks and the loop ends.
    allowed = used;
  }
}

}  // namespace

TEST(UsageCap, BansHalfTheExcessRoundedUp) {
  struct Case {
    long long used, cap, bans;
  } cases[] = {{61, 60, 1}, {62, 60, 1}, {63, 60, 2}, {64, 60, 2}, {65, 60, 3}, {256, 240, 8}};
  for (const auto& c : cases) EXPECT_EQ(bans_per_pass(c.used, c.cap), c.bans) << c.used;
}

TEST(UsageCap, WithinTheCapKeepsOnlyChosenEntriesAndEntryZero) {
  std::vector<double> pal = {0, 0, 0, 0.5, 0.1, 0, 0.5, -0.1, 0, 0.9, 0, 0};
  // Both pixels are nearest to entry 1, so the count is 2 and nothing needs banning. Entries 2 and
  // 3 are still cleared, as the mask reports use.
  Lab lab = points({{0.5, 0.1, 0}, {0.52, 0.1, 0}});
  std::vector<uint8_t> got = limit_usage(lab, {1.0, 1.0}, pal, 4);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 1, 0, 0}));  // entry 0 in although nobody chose it
}

TEST(UsageCap, EqualCostsBanTheLowerEntryFirst) {
  // Entries 1/2 and 3/4 lie symmetrically around the pixels P1 and P2, which are equally near
  // to both (gap 0, cost 0); entries 2 and 4 also have pixels of their own.
  std::vector<double> pal = {0, 0, 0,  0.5, 0.1, 0,  0.5, -0.1, 0,  0.8, 0, 0.1,  0.8, 0, -0.1};
  Lab lab = points({{0.5, 0, 0}, {0.5, -0.1, 0}, {0.8, 0, 0}, {0.8, 0, -0.1}});
  std::vector<uint8_t> got = limit_usage(lab, {1, 1, 1, 1}, pal, 4);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 0, 1, 1, 1}));
  // A cap of 3 bans entry 3 as well (P2 then moves to entry 4).
  EXPECT_EQ(limit_usage(lab, {1, 1, 1, 1}, pal, 3), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
}

TEST(UsageCap, RepeatedColoursLeaveAllButTheFirst) {
  std::vector<double> pal = {0, 0, 0, 0.6, 0, 0, 0.6, 0, 0, 0.6, 0, 0};
  Lab lab = points({{0.6, 0, 0}, {0.61, 0, 0}});
  EXPECT_EQ(limit_usage(lab, {1, 1}, pal, 4), (std::vector<uint8_t>{1, 1, 0, 0}));
}

TEST(UsageCap, MatchesTheDirectAlgorithmOnRealFrames) {
  const auto& pics = qtest::movie_pictures();
  for (size_t f : {1u, 17u, 27u, 38u}) {
    for (size_t k : {64u, 256u}) {
      Lab lab = srgb8_to_oklab(pics[f]);
      std::vector<double> wt = importance_map(lab, 0.5, 0.5, 0.5);
      ColourBins bins = colour_bins(pixel_codes(pics[f]), wt);
      // A palette partly from the frame before (locked) and partly new, as in a run.
      Rng rng;
      std::vector<uint8_t> locked(k, 0);
      locked[0] = 1;
      ColourBins prev = colour_bins(pixel_codes(pics[f - 1]), wt);
      std::vector<int64_t> base =
          quantize_palette_locked(prev.codes, prev.wts, std::vector<int64_t>(k, 0), locked, 4, rng);
      // Unlocks entries 0, 5, 10 and so on; entry 0 is then locked again by the next statement.
      for (size_t e = 0; e < k; ++e) locked[e] = e % 5 != 0;
      locked[0] = 1;
      std::vector<int64_t> codes = quantize_palette_locked(bins.codes, bins.wts, base, locked, 12, rng);
      std::vector<double> pal = codes_to_lab(codes);
      // For k = 64 the caps are 60, 48, 8 and 1, from a light trim to leaving entry 0 alone.
      for (long long cap : {static_cast<long long>(k) - 4, static_cast<long long>(k) - 16, 8LL, 1LL}) {
        std::vector<uint8_t> got = limit_usage(lab, wt, pal, cap);
        ASSERT_EQ(got, reference_cap(lab, wt, pal, cap)) << f << " " << k << " " << cap;
        EXPECT_LE(std::count(got.begin(), got.end(), 1), cap);
        EXPECT_EQ(got[0], 1);
      }
    }
  }
}
