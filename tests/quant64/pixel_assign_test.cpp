/*
 * Checks assign_pixels, which gives each pixel of a Lab picture a palette index, either the
 * nearest entry or one picked by an ordered dither. The first tests use tiny pictures and
 * hand-made palettes whose answers can be worked out on paper, one rule at a time. The last one
 * takes palettes from two real frames and compares the output, index for index, with
 * reference_assign, a slow version of the same rules. A change to a rule therefore has to be made
 * in both places.
 */
#include "common/quant64/pixel_assign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/quant64/distance.h"
#include "common/quant64/frame_analysis.h"
#include "common/quant64/palette_locked.h"
#include "frames_fixture.h"

using namespace quant64;

namespace {

Lab flat(int h, int w, const std::vector<double>& p) {
  Lab lab;
  lab.h = h;
  lab.w = w;
  lab.px.resize(static_cast<size_t>(h) * w * 3);
  for (size_t i = 0; i < lab.px.size(); ++i) lab.px[i] = p[i % 3];
  return lab;
}

// The assignment exactly as written down, every distance from sqdist.
std::vector<uint8_t> reference_assign(const Lab& lab, const std::vector<double>& pal_in,
                                      const std::string& dither, double strength,
                                      const std::vector<uint8_t>* prev, double hyst,
                                      const std::vector<uint8_t>* allowed, const std::string& space) {
  const size_t n = lab.px.size() / 3, k = pal_in.size() / 3;
  std::vector<double> pal = pal_in;
  // A masked entry is moved far away instead of being removed, so the other entries keep their
  // indices and it cannot be nearest while an allowed one exists.
  if (allowed)
    for (size_t e = 0; e < k; ++e)
      if (!(*allowed)[e]) std::fill_n(&pal[e * 3], 3, 1000.0);
  std::vector<uint8_t> out(n);
  auto near = [&](const double* c) { return nearest(c, 1, pal.data(), k).idx[0]; };
  // Dithering returns before the hysteresis step, so prev counts only on the plain path, which a
  // strength of 0 also takes.
  if (dither != "none" && strength > 0) {
    const int r = dither == "bayer2" ? 2 : 4, nn = r * r;
    std::vector<double> e = edge_magnitude(lab);
    std::vector<double> pal_l(k * 3);
    for (size_t j = 0; j < k; ++j) {
      double c[3];
      // Undoes the 1000 of masked entries before the conversion; they are never chosen, so the 0
      // put in their place does not reach a result.
      for (int t = 0; t < 3; ++t) c[t] = pal[j * 3 + t] > 100 ? 0 : pal[j * 3 + t];
      oklab_to_linear(c, &pal_l[j * 3]);
    }
    for (int y = 0; y < lab.h; ++y)
      for (int x = 0; x < lab.w; ++x) {
        size_t i = static_cast<size_t>(y) * lab.w + x;
        const double* src = &lab.px[i * 3];
        // Edges weaken the dither: strength 0.5 at edge 0.02 gives 0.25, and from 0.04 up the
        // factor is 0, so each candidate is the plain nearest entry.
        double mult = strength * (1.0 - std::min(std::max(e[i] / 0.04, 0.0), 1.0));
        double err[3] = {0, 0, 0}, sl[3];
        oklab_to_linear(src, sl);
        std::vector<int> cands;
        for (int t = 0; t < nn; ++t) {
          double c[3];
          if (space == "linear") {
            double v[3];
            for (int q = 0; q < 3; ++q) v[q] = std::min(std::max(sl[q] + err[q] * mult, 0.0), 1.0);
            linear_to_oklab(v, c);
          } else {
            for (int q = 0; q < 3; ++q) c[q] = src[q] + err[q] * mult;
          }
          int a = near(c);
          cands.push_back(a);
          // The error adds up source minus chosen colour, measured from the unshifted source, so
          // the next candidate leans the other way.
          for (int q = 0; q < 3; ++q)
            err[q] += space == "linear" ? sl[q] - pal_l[a * 3 + q] : src[q] - pal[a * 3 + q];
        }
        // Dark to light, so a higher threshold gives a lighter entry; the stable sort keeps equal
        // lightness in the order found.
        std::stable_sort(cands.begin(), cands.end(), [&](int p, int q) { return pal[p * 3] < pal[q * 3]; });
        // The threshold must stay below 1 to index the list: 0.5 with four candidates takes the
        // third.
        double th = r == 2 ? BAYER2[y % 2][x % 2] : BAYER4[y % 4][x % 4];
        out[i] = static_cast<uint8_t>(cands[static_cast<int>(th * nn)]);
      }
    return out;
  }
  std::vector<double> d = sqdist(lab.px.data(), n, pal.data(), k);
  for (size_t i = 0; i < n; ++i) {
    int best = near(&lab.px[i * 3]);
    // hyst is a plain distance, not a squared one, hence the square roots.
    if (prev && hyst > 0) {
      int pi = (*prev)[i];
      if (std::sqrt(d[i * k + pi]) - std::sqrt(d[i * k + best]) < hyst) best = pi;
    }
    out[i] = static_cast<uint8_t>(best);
  }
  return out;
}

}  // namespace

TEST(AssignPixels, HysteresisIsStrict) {
  // Pixel at L 0.5; best entry 0.01 away, the previous one 0.015 or 0.017 away.
  struct Case {
    double prev_dist;
    bool keeps;
  } cases[] = {{0.015, true}, {0.017, false}};
  for (const auto& c : cases) {
    // Entry 0 is at 0.51. The previous entry is 0.005 farther away in the first case (below 0.006,
    // kept) and 0.007 in the second (dropped).
    std::vector<double> pal = {0.5 + 0.01, 0, 0, 0.5 - c.prev_dist, 0, 0};
    Lab lab = flat(1, 1, {0.5, 0, 0});
    std::vector<uint8_t> prev = {1};
    EXPECT_EQ(assign_pixels(lab, pal, "none", 0.5, &prev, 0.006, nullptr)[0], c.keeps ? 1 : 0)
        << c.prev_dist;
    EXPECT_EQ(assign_pixels(lab, pal, "none", 0.5, &prev, 0.0, nullptr)[0], 0);  // hyst 0: none
    EXPECT_EQ(assign_pixels(lab, pal, "bayer2", 0.5, &prev, 0.006, nullptr),  // dither: no effect
              assign_pixels(lab, pal, "bayer2", 0.5, nullptr, 0.006, nullptr));
  }
  // Equality does not keep: previous entry exactly hyst farther (0.25 = 0.5 - 0.25 exactly).
  std::vector<double> pal = {0.5, 0, 0, 0.25, 0, 0};
  Lab lab = flat(1, 1, {0.5, 0, 0});
  std::vector<uint8_t> prev = {1};
  EXPECT_EQ(assign_pixels(lab, pal, "none", 0, &prev, 0.25, nullptr)[0], 0);
  EXPECT_EQ(assign_pixels(lab, pal, "none", 0, &prev, 0.2500001, nullptr)[0], 1);
}

TEST(AssignPixels, TiesAndMasks) {
  std::vector<double> pal = {0.4, 0.1, 0, 0.4, -0.1, 0, 0.4, 0.1, 0};  // 0 and 2 the same
  Lab lab = flat(2, 3, {0.4, 0, 0});
  // The pixel is 0.1 from each of the three entries, so the lowest index wins; with entry 0
  // masked, that is entry 1.
  for (uint8_t v : assign_pixels(lab, pal, "none", 0, nullptr, 0, nullptr)) EXPECT_EQ(v, 0);
  std::vector<uint8_t> allowed = {0, 1, 1};
  for (uint8_t v : assign_pixels(lab, pal, "none", 0, nullptr, 0, &allowed)) EXPECT_EQ(v, 1);
  // This colour equals entries 0 and 2. With 0 masked, entry 2 fits with no error, so no dither
  // can move away from it.
  Lab on2 = flat(1, 2, {0.4, 0.1, 0});
  std::vector<uint8_t> no0 = {0, 1, 1};
  for (const std::string dither : {"none", "bayer2", "bayer4"})
    for (uint8_t v : assign_pixels(on2, pal, dither, 1.0, nullptr, 0, &no0)) EXPECT_EQ(v, 2);
  std::vector<uint8_t> all = {1, 1, 1};
  EXPECT_EQ(assign_pixels(lab, pal, "bayer4", 0.7, nullptr, 0, &all),
            assign_pixels(lab, pal, "bayer4", 0.7, nullptr, 0, nullptr));
}

TEST(AssignPixels, TwoEntryBayer2Checkerboard) {
  // Half way between A (darker) and B: candidates A, A, B, B at every pixel.
  std::vector<double> pal = {0.3, 0, 0, 0.7, 0, 0};
  Lab lab = flat(4, 6, {0.5, 0, 0});
  std::vector<uint8_t> got = assign_pixels(lab, pal, "bayer2", 1.0, nullptr, 0, nullptr, "oklab");
  // Whichever entry comes first, its error of 0.2 pushes the next candidate to the other one, so
  // each appears twice. After sorting, thresholds below a half give A and the rest B.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(got[y * 6 + x], (x + y) % 2 == 0 ? 0 : 1) << y << "," << x;
}

TEST(AssignPixels, SharpEdgesKeepTheirNearestColourWhenDithering) {
  std::vector<double> pal = {0.3, 0, 0, 0.7, 0, 0, 0.45, 0, 0};
  Lab lab = flat(3, 6, {0.46, 0, 0});
  for (int y = 0; y < 3; ++y)
    for (int x = 3; x < 6; ++x) lab.px[(y * 6 + x) * 3] = 0.56;  // step 0.1: gradient 0.05
  // Columns 2 and 3 have gradient 0.05, above 0.04, so their dither factor is 0. There 0.46 goes
  // to 0.45, and 0.56 does too (0.11 away against 0.14 to 0.7).
  std::vector<uint8_t> got = assign_pixels(lab, pal, "bayer4", 1.0, nullptr, 0, nullptr, "oklab");
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(got[y * 6 + 2], 2);  // on the edge: its own nearest colour
    EXPECT_EQ(got[y * 6 + 3], 2);
  }
}

TEST(AssignPixels, LargePalettesUseEveryByte) {
  std::vector<int64_t> codes(256);
  // 256 different codes, up to 255 * 128 = 32640, within 15 bits. The picture is the palette
  // itself, so pixel e must get index e.
  for (int e = 0; e < 256; ++e) codes[e] = e * 128;
  std::vector<double> pal = codes_to_lab(codes);
  Lab lab;
  lab.h = 1;
  lab.w = 256;
  lab.px = pal;
  std::vector<uint8_t> got = assign_pixels(lab, pal, "none", 0, nullptr, 0, nullptr);
  for (int e = 0; e < 256; ++e) EXPECT_EQ(got[e], e);
}

TEST(AssignPixels, MatchesTheDirectAlgorithmOnRealFrames) {
  const auto& pics = qtest::movie_pictures();
  int checked = 0;
  for (size_t f : {21u, 42u}) {
    Lab lab = srgb8_to_oklab(pics[f]);
    ColourBins bins = colour_bins(pixel_codes(pics[f]), importance_map(lab, 0.5, 0.5, 0.5));
    for (size_t k : {64u, 256u}) {
      std::vector<uint8_t> locked(k, 0);
      locked[0] = 1;
      Rng rng;
      std::vector<int64_t> codes =
          quantize_palette_locked(bins.codes, bins.wts, std::vector<int64_t>(k, 0), locked, 8, rng);
      std::vector<double> pal = codes_to_lab(codes);
      std::vector<uint8_t> allowed(k, 1);
      // Masks entries 1, 4, 7 and so on; entry 0 stays allowed.
      for (size_t e = 1; e < k; e += 3) allowed[e] = 0;
      Lab prev_lab = srgb8_to_oklab(pics[f - 1]);
      // Made without the mask, so it may name entries that are masked later; hysteresis must not
      // bring those back.
      std::vector<uint8_t> prev = assign_pixels(prev_lab, pal, "none", 0, nullptr, 0, nullptr);
      struct Mode {
        const char* dither;
        double strength;
        const char* space;
        bool mask, hyst;
      } modes[] = {{"none", 0, "linear", false, false}, {"none", 0, "linear", true, true},
                   {"none", 0.5, "linear", false, true}, {"bayer2", 0.2, "linear", true, false},
                   {"bayer4", 0.5, "linear", false, false}, {"bayer2", 1.0, "oklab", true, false},
                   {"bayer4", 3.0, "oklab", false, false}};
      for (const auto& m : modes) {
        const std::vector<uint8_t>* al = m.mask ? &allowed : nullptr;
        const std::vector<uint8_t>* pv = m.hyst ? &prev : nullptr;
        ASSERT_EQ(assign_pixels(lab, pal, m.dither, m.strength, pv, 0.006, al, m.space),
                  reference_assign(lab, pal, m.dither, m.strength, pv, 0.006, al, m.space))
            << f << " " << k << " " << m.dither << " " << m.space;
        ++checked;
      }
    }
  }
  // 2 frames x 2 palette sizes x 7 modes; catches a loop that silently skips cases.
  EXPECT_EQ(checked, 28);
}
