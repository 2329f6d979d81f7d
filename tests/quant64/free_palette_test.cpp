// Free palette search and slot matching to the previous palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "common/quant64/colour.h"
#include "common/quant64/dedupe.h"
#include "common/quant64/distance.h"
#include "common/quant64/palette_free.h"
#include "common/quant64/palette_locked.h"
#include "common/quant64/slot_match.h"

using namespace quant64;

namespace {

int64_t grey(int v) { return rgb5_to_code(v, v, v); }

// A generator after `draws` weighted choices from a fresh one (each choice takes one number).
Rng after_draws(int draws) {
  Rng r;
  r.gen.discard(draws);
  return r;
}

double lab_dist(int64_t a, int64_t b) {
  const double *p = lab15(a), *q = lab15(b);
  const double d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
  return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

// Many distinct colours: a coloured gradient with uneven weights.
void busy_frame(std::vector<int64_t>* codes, std::vector<double>* wts) {
  for (int r = 0; r < 32; r += 3)
    for (int g = 0; g < 32; g += 5)
      for (int b = 0; b < 32; b += 7) {
        codes->push_back(rgb5_to_code(r, g, b));
        wts->push_back(1.0 + ((r * 7 + g * 3 + b) % 11) * 0.25);
      }
}

}  // namespace

TEST(FreePalette, FewColoursTakeTheShortPath) {
  const std::vector<int64_t> three = {1, 4, 300};
  const std::vector<int64_t> init = {4, 9, 1, 300, 12, 13, 14, 15};
  struct Case {
    const char* what;
    std::vector<int64_t> bins;
    size_t k;
    const std::vector<int64_t>* init;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"exactly K colours", {5, 100, 7000}, 3, nullptr, {5, 100, 7000}},
      {"exactly K colours, previous palette unused", {5, 100, 7000}, 3, &init, {5, 100, 7000}},
      {"3 colours, K 8, no start", three, 8, nullptr, {1, 4, 300, 0, 2, 3, 5, 6}},
      {"3 colours, K 8, previous palette in its order", three, 8, &init,
       {1, 4, 300, 9, 12, 13, 14, 15}},
      {"one colour, K 4, start exhausted", {0}, 4, &three, {0, 1, 4, 300}},
  };
  for (const Case& c : cases) {
    Rng rng;
    const std::vector<double> wts(c.bins.size(), 2.0);
    EXPECT_EQ(quantize_palette(c.bins, wts, c.k, c.init, 12, rng), c.want) << c.what;
    EXPECT_EQ(rng.gen, Rng().gen) << c.what << ": no draw";
  }
}

TEST(FreePalette, SeedingStartsAtTheHeaviestColourAndDrawsKMinusOne) {
  std::vector<int64_t> codes;
  std::vector<double> wts;
  busy_frame(&codes, &wts);
  wts[37] = 50.0;
  wts[90] = 50.0;  // an equal weight later on: the lower bin wins
  const std::vector<double> pts = codes_to_lab(codes);
  Rng rng;
  const std::vector<double> seeds = kmeanspp_init(pts, wts, 16, rng);
  ASSERT_EQ(seeds.size(), 16u * 3);
  EXPECT_TRUE(std::equal(seeds.begin(), seeds.begin() + 3, &pts[37 * 3]));
  EXPECT_EQ(rng.gen, after_draws(15).gen);
  // Every seed is a bin's own point, no bin twice.
  std::set<int64_t> chosen;
  for (size_t i = 0; i < 16; ++i) chosen.insert(snap_to_15bit(&seeds[i * 3]));
  EXPECT_EQ(chosen.size(), 16u);
  for (int64_t c : chosen) EXPECT_TRUE(std::count(codes.begin(), codes.end(), c)) << c;

  // Asked for more centres than bins: it stops once every bin is a centre.
  const std::vector<double> few = codes_to_lab({3, 70, 900});
  Rng r2;
  EXPECT_EQ(kmeanspp_init(few, {1.0, 1.0, 1.0}, 8, r2).size(), 9u);
  EXPECT_EQ(r2.gen, after_draws(2).gen);
}

TEST(FreePalette, SearchAfterACutAndWithinAScene) {
  std::vector<int64_t> codes;
  std::vector<double> wts;
  busy_frame(&codes, &wts);
  const size_t k = 16;
  Rng rng;
  const std::vector<int64_t> pal = quantize_palette(codes, wts, k, nullptr, 12, rng);
  EXPECT_EQ(rng.gen, after_draws(k - 1).gen) << "K - 1 draws after a cut";
  ASSERT_EQ(pal.size(), k);
  EXPECT_EQ(std::set<int64_t>(pal.begin(), pal.end()).size(), k);
  for (int64_t c : pal) EXPECT_TRUE(c >= 0 && c < 32768);

  // The same frame again from the same generator state gives the same palette.
  Rng again;
  EXPECT_EQ(quantize_palette(codes, wts, k, nullptr, 12, again), pal);

  // Starting from a previous palette draws nothing.
  Rng untouched;
  const std::vector<int64_t> next = quantize_palette(codes, wts, k, &pal, 12, untouched);
  EXPECT_EQ(untouched.gen, Rng().gen);
  EXPECT_EQ(std::set<int64_t>(next.begin(), next.end()).size(), k);
}

TEST(FreePalette, KMeansSettlesOnTheWeightedMeansOfTwoGroups) {
  // Two tight groups of three greys each and K = 2, started from far-off codes: each entry ends
  // on the snapped weighted mean of one group.
  const std::vector<int64_t> bins = {grey(3), grey(4), grey(5), grey(25), grey(26), grey(27)};
  const std::vector<double> wts = {1.0, 1.0, 4.0, 2.0, 1.0, 1.0};
  const std::vector<int64_t> start = {rgb5_to_code(31, 0, 0), rgb5_to_code(0, 0, 31)};
  const std::vector<double> pts = codes_to_lab(bins);
  auto mean_code = [&](size_t b0) {
    double m[3] = {0, 0, 0}, s = 0;
    for (size_t b = b0; b < b0 + 3; ++b) {
      s += wts[b];
      for (int c = 0; c < 3; ++c) m[c] += wts[b] * pts[b * 3 + c];
    }
    for (double& x : m) x /= s;
    return snap_to_15bit(m);
  };
  Rng rng;
  std::vector<int64_t> pal = quantize_palette(bins, wts, 2, &start, 12, rng);
  std::sort(pal.begin(), pal.end());
  std::vector<int64_t> want = {mean_code(0), mean_code(3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pal, want);
}

TEST(FreePalette, NoIterationsOnlyRepairsTheStart) {
  std::vector<int64_t> codes;
  std::vector<double> wts;
  busy_frame(&codes, &wts);
  std::vector<int64_t> start(8);
  std::iota(start.begin(), start.end(), 100);
  start[5] = start[2];  // a repeat that the repair must mend
  Rng rng;
  const std::vector<int64_t> got = quantize_palette(codes, wts, 8, &start, 0, rng);
  EXPECT_EQ(got, dedupe(start, codes_to_lab(codes), codes, wts));
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 8u);
  for (size_t e : {0, 1, 2, 3, 4, 6, 7}) EXPECT_EQ(got[e], start[e]);
}

TEST(SlotMatch, SameCodesInAnotherOrderGoBackToTheirSlots) {
  const std::vector<int64_t> prev = {grey(0), rgb5_to_code(31, 0, 0), grey(16),
                                     rgb5_to_code(0, 20, 3), grey(31)};
  std::vector<int64_t> shuffled = {prev[3], prev[0], prev[4], prev[2], prev[1]};
  for (double thr : {0.0, 0.01, 0.5}) EXPECT_EQ(match_order(shuffled, prev, thr), prev) << thr;
}

TEST(SlotMatch, AssignmentMinimisesTheTotalSquaredDistance) {
  const std::vector<int64_t> prev = {grey(2), rgb5_to_code(20, 5, 5), rgb5_to_code(5, 25, 9),
                                     rgb5_to_code(8, 8, 30), grey(28)};
  const std::vector<int64_t> next = {rgb5_to_code(6, 22, 12), grey(30), rgb5_to_code(25, 3, 8),
                                     rgb5_to_code(2, 2, 3), rgb5_to_code(10, 12, 27)};
  const std::vector<double> a = codes_to_lab(next), b = codes_to_lab(prev);
  const std::vector<double> cost = sqdist(a.data(), 5, b.data(), 5);
  std::vector<int> perm = {0, 1, 2, 3, 4};
  double best = 1e300;
  do {
    double s = 0;
    for (int i = 0; i < 5; ++i) s += cost[i * 5 + perm[i]];
    best = std::min(best, s);
  } while (std::next_permutation(perm.begin(), perm.end()));
  const std::vector<int64_t> out = match_order(next, prev, 0.0);
  double total = 0;
  for (int j = 0; j < 5; ++j) {
    const int i = static_cast<int>(std::find(next.begin(), next.end(), out[j]) - next.begin());
    ASSERT_LT(i, 5);
    total += cost[i * 5 + j];
  }
  EXPECT_NEAR(total, best, 1e-15);
  EXPECT_EQ(out, (std::vector<int64_t>{next[3], next[2], next[0], next[4], next[1]}));
}

TEST(SlotMatch, RestoresCloseColoursUnlessTheThresholdSaysOtherwise) {
  const std::vector<int64_t> prev = {grey(4), rgb5_to_code(31, 0, 0), rgb5_to_code(0, 0, 31)};
  const std::vector<int64_t> next = {rgb5_to_code(30, 0, 0), rgb5_to_code(0, 0, 24), grey(9)};
  const std::vector<int64_t> assigned = {grey(9), rgb5_to_code(30, 0, 0), rgb5_to_code(0, 0, 24)};
  const double d_red = lab_dist(prev[1], assigned[1]);
  const double d_far = std::max(lab_dist(prev[0], assigned[0]), lab_dist(prev[2], assigned[2]));
  const double above_all = d_far * 1.5;
  // Only the red slot lies within the threshold when it is just above its distance.
  ASSERT_LT(d_red, lab_dist(prev[0], assigned[0]));
  ASSERT_LT(d_red, lab_dist(prev[2], assigned[2]));
  struct Case { double thr; std::vector<int64_t> want; };
  const Case cases[] = {
      {0.0, assigned},                          // restore off
      {-1.0, assigned},                         // negative: off as well
      {d_red, assigned},                        // exactly the distance keeps the new colour
      {std::nextafter(d_red, 1.0), {assigned[0], prev[1], assigned[2]}},
      {above_all, prev},                        // every slot gets its old colour back
  };
  for (const Case& c : cases) EXPECT_EQ(match_order(next, prev, c.thr), c.want) << c.thr;
}

TEST(SlotMatch, RestoreIsAllOrNothing) {
  // Greys 2 and 20 in the previous palette, 20 and 21 in the new one: the assignment puts 20 into
  // the slot of 2 and 21 into the slot of 20. Restoring the slot of 20 (21 is close) would repeat
  // 20, so no slot is restored, not even the red one that would clash with nothing.
  const std::vector<int64_t> prev = {grey(2), grey(20), rgb5_to_code(31, 0, 0)};
  const std::vector<int64_t> next = {grey(21), rgb5_to_code(30, 0, 0), grey(20)};
  const std::vector<int64_t> assigned = {grey(20), grey(21), rgb5_to_code(30, 0, 0)};
  const double thr = 0.5 * (std::max(lab_dist(grey(21), grey(20)),
                                     lab_dist(prev[2], assigned[2])) +
                            lab_dist(grey(2), grey(20)));
  ASSERT_LT(lab_dist(grey(21), grey(20)), thr);
  ASSERT_LT(lab_dist(prev[2], assigned[2]), thr);
  ASSERT_GE(lab_dist(grey(2), grey(20)), thr);
  EXPECT_EQ(match_order(next, prev, thr), assigned);
  EXPECT_EQ(match_order(next, prev, 0.0), assigned);
}

TEST(FreePalette, FewerWeightedColoursThanEntriesStillFillEveryEntry) {
  // Five bins, only two of them weighted: the seeding stops after two centres, and the
  // search must still give four distinct codes, the two weighted colours among them.
  const std::vector<int64_t> bins = {grey(2), grey(9), grey(15), grey(22), grey(30)};
  const std::vector<double> wts = {3.0, 0.0, 0.0, 0.0, 1.0};
  for (long long iters : {0LL, 1LL, 12LL}) {
    Rng rng;
    const std::vector<int64_t> pal = quantize_palette(bins, wts, 4, nullptr, iters, rng);
    ASSERT_EQ(pal.size(), 4u) << iters;
    EXPECT_EQ(std::set<int64_t>(pal.begin(), pal.end()).size(), 4u) << iters;
    EXPECT_NE(std::find(pal.begin(), pal.end(), grey(2)), pal.end()) << iters;
    EXPECT_NE(std::find(pal.begin(), pal.end(), grey(30)), pal.end()) << iters;
  }
}
