/*
 * Compares the indexed nearest-colour search with a plain scan over squared distances, and
 * requires the same index and the same distance to the last bit. Palettes come from real frames
 * and are queried with pixels of other frames, under several masks of active entries and with
 * varying hints. The order of use is build, then activate for a mask, then the queries that take
 * its result. A hint may speed up a search but must not change its answer, and equal distances go
 * to the lowest index.
 */
#include "common/quant64/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "common/quant64/colour.h"
#include "common/quant64/frame_analysis.h"
#include "common/quant64/palette_locked.h"
#include "frames_fixture.h"

using namespace quant64;

namespace {

// A palette found for a real frame, nothing locked but entry 0.
std::vector<int64_t> real_palette(const Rgb8& rgb, size_t k, uint64_t seed_draws = 0) {
  // Pixels are weighted by importance and gathered into bins of equal codes, which the quantiser
  // then reduces to k entries. All entries start as code 0, so the locked entry 0 stays black.
  Lab lab = srgb8_to_oklab(rgb);
  ColourBins bins = colour_bins(pixel_codes(rgb), importance_map(lab, 0.5, 0.5, 0.5));
  Rng rng;
  for (uint64_t i = 0; i < seed_draws; ++i) rng.gen();
  std::vector<uint8_t> locked(k, 0);
  locked[0] = 1;
  return quantize_palette_locked(bins.codes, bins.wts, std::vector<int64_t>(k, 0), locked, 6, rng);
}

// Brute force over the sqdist matrix: nearest (lowest index) and the sorted second value.
struct Ref {
  int idx;
  double d1, d2;
};
Ref reference(const double* p, const std::vector<double>& cent, const std::vector<uint8_t>& act) {
  const size_t m = cent.size() / 3;
  // The distances come from sqdist so that they can equal the index's results exactly; another way
  // of writing the formula could round differently.
  std::vector<double> d = sqdist(p, 1, cent.data(), m);
  Ref r{-1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::vector<double> vals;
  for (size_t j = 0; j < m; ++j) {
    if (!act[j]) continue;
    vals.push_back(d[j]);
    if (r.idx < 0 || d[j] < r.d1) r.idx = static_cast<int>(j), r.d1 = d[j];
  }
  std::sort(vals.begin(), vals.end());
  // The second value is taken from the sorted list, so two entries at the same distance give d2
  // equal to d1. With one active entry it stays infinite.
  if (vals.size() > 1) r.d2 = vals[1];
  return r;
}

}  // namespace

TEST(Sqdist, FormIsClampedAtZero) {
  const double p[3] = {0.7312, 0.1234, -0.2718};
  std::vector<double> d = sqdist(p, 1, p, 1);
  EXPECT_GE(d[0], 0.0);
  EXPECT_LT(d[0], 1e-15);
  const double q[6] = {0.7312, 0.1234, -0.2718, 0.7312, 0.1234, -0.2718};
  NearestResult r = nearest(p, 1, q, 2);
  EXPECT_EQ(r.idx[0], 0);  // equal distances: lowest index
}

TEST(Sqdist, TiesGoToTheLowestIndex) {
  // Two centres at the same distance on either side of the point.
  const double p[3] = {0.5, 0.0, 0.0};
  // Centres 0 and 2 are both 0.0625 away and centre 1 is 0.5625 away.
  const double c[9] = {0.5, 0.25, 0.0, 0.5, 0.0, 0.0 + 0.75, 0.5, -0.25, 0.0};
  NearestResult r = nearest(p, 1, c, 3);
  EXPECT_EQ(r.idx[0], 0);
  NearestIndex index;
  index.build(c, 3);
  double d;
  // Even a hint at centre 2, which ties with the right answer, must not win over centre 0.
  for (int hint : {-1, 0, 1, 2}) EXPECT_EQ(index.nearest(p, &d, hint), 0) << hint;
  EXPECT_EQ(d, r.d[0]);
}

TEST(NearestIndex, MatchesBruteForceOnRealFrames) {
  const auto& pics = qtest::movie_pictures();
  // A fixed seed repeats the same masks and hints on each run.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  size_t checked = 0;
  for (size_t f : {0u, 14u, 25u, 40u}) {
    for (size_t k : {64u, 256u}) {
      std::vector<int64_t> codes = real_palette(pics[f], k);
      // Locked black entries repeat a colour; a few repeats of another colour too.
      for (size_t e = k - 12; e < k; ++e) codes[e] = e % 2 ? 0 : codes[5];
      std::vector<double> cent = codes_to_lab(codes);
      NearestIndex index;
      index.build(cent.data(), k);
      Lab lab = srgb8_to_oklab(pics[(f + 3) % pics.size()]);
      // The masks are: all active, about two thirds, a single entry, and the repeated tail plus
      // every seventh entry.
      for (int mask_kind = 0; mask_kind < 4; ++mask_kind) {
        std::vector<uint8_t> act(k, 1);
        if (mask_kind == 1)
          for (auto& a : act) a = rnd() % 3 != 0;
        if (mask_kind == 2) {
          std::fill(act.begin(), act.end(), 0);
          act[rnd() % k] = 1;
        }
        if (mask_kind == 3)
          for (size_t e = 0; e < k; ++e) act[e] = e >= k - 12 || e % 7 == 0;
        const NearestIndex::Active a = index.activate(act.data());
        int hint = -1;
        for (size_t i = 0; i < lab.px.size() / 3; i += 7) {
          double p[3];
          for (int c = 0; c < 3; ++c) p[c] = lab.px[i * 3 + c];
          if (i % 5 == 0)  // points far outside the colours, as a dither's error can make
            for (double& v : p) v *= 4.0;
          Ref ref = reference(p, cent, act);
          // One query in four gets a random hint, which may name an inactive entry; the others use
          // the previous answer, as a scan along a row would.
          if (rnd() % 4 == 0) hint = static_cast<int>(rnd() % k);
          double d, d1, d2;
          int i2;
          int got = index.nearest(p, a, &d, hint);
          ASSERT_EQ(got, ref.idx);
          ASSERT_EQ(d, ref.d1);
          int got2 = index.nearest2(p, a, &d1, &d2, &i2, hint);
          ASSERT_EQ(got2, ref.idx);
          ASSERT_EQ(d1, ref.d1);
          ASSERT_EQ(d2, ref.d2);
          // The second index is checked by its distance, not against a fixed number, because
          // several entries may share second place.
          if (ref.d2 < std::numeric_limits<double>::infinity()) {
            ASSERT_NE(i2, got2);
            ASSERT_TRUE(act[i2]);
            ASSERT_EQ(sqdist(p, 1, &cent[i2 * 3], 1)[0], d2);
          } else {
            ASSERT_EQ(i2, -1);
          }
          hint = got;
          ++checked;
        }
      }
    }
  }
  // Guards against a loop that passes because it compared almost nothing.
  EXPECT_GT(checked, 40000u);
}

TEST(NearestIndex, NothingActive) {
  const double c[6] = {0, 0, 0, 1, 0, 0};
  NearestIndex index;
  index.build(c, 2);
  const uint8_t none[2] = {0, 0};
  NearestIndex::Active a = index.activate(none);
  double d = 0, d1, d2;
  int i2;
  EXPECT_EQ(index.nearest(c, a, &d), -1);
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  EXPECT_EQ(index.nearest2(c, a, &d1, &d2, &i2), -1);
  const uint8_t one[2] = {0, 1};
  // The query point is centre 0 itself, at distance 0, yet it is inactive and must be passed over.
  a = index.activate(one);
  EXPECT_EQ(index.nearest2(c, a, &d1, &d2, &i2), 1);
  EXPECT_EQ(d2, std::numeric_limits<double>::infinity());
  EXPECT_EQ(i2, -1);
}

TEST(NearestIndex, PaletteIndexIsShared) {
  std::vector<double> pal = codes_to_lab({0, 31, 992, 31744, 32767});
  // Two requests for one palette return the same object, so the index isn't built again.
  auto a = palette_index(pal), b = palette_index(pal);
  EXPECT_EQ(a.get(), b.get());
  double d;
  EXPECT_EQ(a->nearest(lab15(31744), &d), 3);
  EXPECT_EQ(d, 0.0);
}
