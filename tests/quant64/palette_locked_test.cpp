#include "common/quant64/palette_locked.h"

#include <gtest/gtest.h>

#include <set>

#include "common/quant64/colour.h"
#include "common/quant64/dedupe.h"
#include "common/quant64/distance.h"
#include "common/quant64/frame_analysis.h"
#include "frames_fixture.h"

using namespace quant64;

namespace {

ColourBins bins_of(const Rgb8& rgb) {
  Lab lab = srgb8_to_oklab(rgb);
  return colour_bins(pixel_codes(rgb), importance_map(lab, 0.5, 0.5, 0.5));
}

// The search exactly as written down, with brute-force distances everywhere.
std::vector<int64_t> reference_search(const std::vector<int64_t>& bin_codes,
                                      const std::vector<double>& bin_wts,
                                      const std::vector<int64_t>& base,
                                      const std::vector<uint8_t>& locked, long long iters, Rng& rng) {
  const size_t k = base.size(), nb = bin_codes.size();
  std::vector<int64_t> codes = base;
  std::vector<size_t> open;
  for (size_t e = 0; e < k; ++e)
    if (!locked[e]) open.push_back(e);
  if (open.empty()) return codes;
  std::vector<double> pts = codes_to_lab(bin_codes);
  std::vector<double> d2(nb, 1.0);
  std::vector<int64_t> lc;
  for (size_t e = 0; e < k; ++e)
    if (locked[e]) lc.push_back(base[e]);
  if (!lc.empty()) d2 = nearest(pts.data(), nb, codes_to_lab(lc).data(), lc.size()).d;
  for (size_t oi = 0; oi < open.size(); ++oi) {
    std::vector<double> p(nb);
    double s = 0;
    for (size_t b = 0; b < nb; ++b) s += (p[b] = d2[b] * bin_wts[b]);
    if (!(s > 0)) {
      for (size_t r = oi; r < open.size(); ++r) codes[open[r]] = -1;
      break;
    }
    size_t jj = rng.weighted_choice(p.data(), nb, s);
    codes[open[oi]] = bin_codes[jj];
    for (size_t b = 0; b < nb; ++b) {
      double e0 = pts[b * 3] - pts[jj * 3], e1 = pts[b * 3 + 1] - pts[jj * 3 + 1],
             e2 = pts[b * 3 + 2] - pts[jj * 3 + 2];
      d2[b] = std::min(d2[b], e0 * e0 + e1 * e1 + e2 * e2);
    }
  }
  for (long long it = 0; it < iters; ++it) {
    codes = dedupe_fixed(codes, locked, pts, bin_codes, bin_wts);
    NearestResult nr = nearest(pts.data(), nb, codes_to_lab(codes).data(), k);
    std::vector<double> sw(k, 0), sx(k * 3, 0);
    for (size_t b = 0; b < nb; ++b) {
      sw[nr.idx[b]] += bin_wts[b];
      for (int c = 0; c < 3; ++c) sx[nr.idx[b] * 3 + c] += bin_wts[b] * pts[b * 3 + c];
    }
    std::vector<int64_t> nc = codes;
    for (size_t e : open) {
      if (sw[e] > 0) {
        double m[3] = {sx[e * 3] / sw[e], sx[e * 3 + 1] / sw[e], sx[e * 3 + 2] / sw[e]};
        nc[e] = snap_to_15bit(m);
      } else {
        nc[e] = -1;
      }
    }
    if (nc == codes) break;
    codes = nc;
  }
  return dedupe_fixed(codes, locked, pts, bin_codes, bin_wts);
}

}  // namespace

TEST(PaletteLocked, NoOpenEntryReturnsTheBaseAndDrawsNothing) {
  ColourBins bins = bins_of(qtest::movie_pictures()[2]);
  std::vector<int64_t> base = {0, 0, 5, 5, 700};
  std::vector<uint8_t> locked(5, 1);
  Rng rng, fresh;
  EXPECT_EQ(quantize_palette_locked(bins.codes, bins.wts, base, locked, 12, rng), base);
  EXPECT_EQ(rng.gen(), fresh.gen());
}

TEST(PaletteLocked, AllBlackFrameFillsTheOpenEntriesWithTheSmallestCodes) {
  std::vector<int64_t> bin_codes = {0};
  std::vector<double> bin_wts = {13392.0};
  std::vector<uint8_t> locked(8, 0);
  locked[0] = 1;
  Rng rng, fresh;
  std::vector<int64_t> got =
      quantize_palette_locked(bin_codes, bin_wts, std::vector<int64_t>(8, 0), locked, 12, rng);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rng.gen(), fresh.gen());  // s was 0 for the first open entry: no draw
}

TEST(PaletteLocked, FewerColoursThanOpenEntries) {
  // Black (locked) and three other colours: three draws, then the smallest free codes.
  std::vector<int64_t> bin_codes = {0, 31, 992, 31744};
  std::vector<double> bin_wts = {5.0, 1.0, 2.0, 3.0};
  std::vector<uint8_t> locked(8, 0);
  locked[0] = 1;
  Rng rng, counted;
  std::vector<int64_t> got =
      quantize_palette_locked(bin_codes, bin_wts, std::vector<int64_t>(8, 0), locked, 12, rng);
  std::set<int64_t> first(got.begin() + 1, got.begin() + 4);
  EXPECT_EQ(first, (std::set<int64_t>{31, 992, 31744}));
  EXPECT_EQ(std::vector<int64_t>(got.begin() + 4, got.end()), (std::vector<int64_t>{1, 2, 3, 4}));
  for (int i = 0; i < 3; ++i) counted.gen();
  EXPECT_EQ(rng.gen(), counted.gen());  // exactly three draws
}

TEST(PaletteLocked, OpenEntriesAvoidLockedCodesAndEachOther) {
  const auto& pics = qtest::movie_pictures();
  ColourBins bins = bins_of(pics[30]);
  // Locked entries holding colours of the frame itself (several sharing one code).
  std::vector<int64_t> base(64, 0);
  std::vector<uint8_t> locked(64, 0);
  for (int e = 0; e < 40; ++e) {
    locked[e] = 1;
    base[e] = e < 20 ? bins.codes[(e * 37) % bins.codes.size()] : bins.codes[3];
  }
  base[0] = 0;
  Rng rng;
  std::vector<int64_t> got = quantize_palette_locked(bins.codes, bins.wts, base, locked, 12, rng);
  std::set<int64_t> locked_codes(base.begin(), base.begin() + 40), seen;
  for (int e = 0; e < 64; ++e) {
    if (locked[e]) {
      EXPECT_EQ(got[e], base[e]);
      continue;
    }
    EXPECT_GE(got[e], 0);
    EXPECT_LT(got[e], 32768);
    EXPECT_EQ(locked_codes.count(got[e]), 0u) << e;
    EXPECT_TRUE(seen.insert(got[e]).second) << e;
  }
}

TEST(PaletteLocked, MatchesTheDirectSearchOnRealFrames) {
  // The search precomputes the locked entries' distances and prunes its nearest searches;
  // it must make the same draws and reach the same palettes as the plain algorithm.
  const auto& pics = qtest::movie_pictures();
  Rng a, b;
  std::vector<int64_t> prev(64, 0);
  std::vector<uint8_t> locked(64, 0);
  for (size_t f = 0; f < pics.size(); f += 3) {
    ColourBins bins = bins_of(pics[f]);
    locked[0] = 1;
    for (long long iters : {12LL, 0LL}) {
      std::vector<int64_t> got = quantize_palette_locked(bins.codes, bins.wts, prev, locked, iters, a);
      std::vector<int64_t> want = reference_search(bins.codes, bins.wts, prev, locked, iters, b);
      ASSERT_EQ(got, want) << "frame " << f << " iters " << iters;
      if (iters == 12) prev = got;
    }
    // Lock about three quarters of the entries for the next frame.
    for (size_t e = 0; e < 64; ++e) locked[e] = (e * 7 + f) % 4 != 0;
  }
  // The 256-entry palettes of the QX6 converter, all but 80 entries locked on black.
  std::vector<int64_t> base(256, 0);
  std::vector<uint8_t> lk(256, 1);
  for (int e = 1; e <= 80; ++e) lk[e] = 0;
  ColourBins bins = bins_of(pics[22]);
  EXPECT_EQ(quantize_palette_locked(bins.codes, bins.wts, base, lk, 12, a),
            reference_search(bins.codes, bins.wts, base, lk, 12, b));
}

TEST(PaletteLocked, RepeatsItself) {
  const auto& pics = qtest::movie_pictures();
  ColourBins bins = bins_of(pics[9]);
  std::vector<uint8_t> locked(64, 0);
  locked[0] = 1;
  Rng a, b;
  EXPECT_EQ(quantize_palette_locked(bins.codes, bins.wts, std::vector<int64_t>(64, 0), locked, 12, a),
            quantize_palette_locked(bins.codes, bins.wts, std::vector<int64_t>(64, 0), locked, 12, b));
}

TEST(Dedupe, FirstHolderKeepsItsCodeOthersTakeTheWorstServedBins) {
  // Bins: black (heavy), a red and a blue far from everything kept.
  std::vector<int64_t> bin_codes = {0, 31, 31744};
  std::vector<double> bin_wts = {10.0, 1.0, 4.0};
  std::vector<double> pts = codes_to_lab(bin_codes);
  // Entry 0 locked black; entry 1 repeats the locked code; entries 2 and 3 share 500; 4 is -1.
  std::vector<int64_t> codes = {0, 0, 500, 500, -1};
  std::vector<uint8_t> fixed = {1, 0, 0, 0, 0};
  std::vector<int64_t> got = dedupe_fixed(codes, fixed, pts, bin_codes, bin_wts);
  EXPECT_EQ(codes[1], 0);  // the input is left alone
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[2], 500);
  // Marked in scan order 1, 3, 4: red weighs 4 x its distance, so the largest error first.
  std::vector<double> cent = codes_to_lab({0, 500});
  NearestResult nr = nearest(pts.data(), 3, cent.data(), 2);
  const bool red_first = nr.d[2] * 4.0 > nr.d[1] * 1.0;
  EXPECT_EQ(got[1], red_first ? 31744 : 31);
  EXPECT_EQ(got[3], red_first ? 31 : 31744);
  EXPECT_EQ(got[4], 1);  // no bin left: the smallest free code
  // Without locked entries every entry is scanned: the first black keeps code 0.
  std::vector<int64_t> free_got = dedupe(codes, pts, bin_codes, bin_wts);
  EXPECT_EQ(free_got[0], 0);
  EXPECT_NE(free_got[1], 0);
  std::set<int64_t> distinct(free_got.begin(), free_got.end());
  EXPECT_EQ(distinct.size(), free_got.size());
}

TEST(Dedupe, NothingMarkedReturnsACopy) {
  std::vector<int64_t> codes = {0, 0, 7, 9};
  std::vector<uint8_t> fixed = {1, 1, 0, 0};  // locked entries may repeat each other
  std::vector<int64_t> bin_codes = {7};
  EXPECT_EQ(dedupe_fixed(codes, fixed, codes_to_lab(bin_codes), bin_codes, {1.0}), codes);
}
