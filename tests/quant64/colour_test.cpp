/*
 * Checks the colour arithmetic from 15-bit codes through 8-bit sRGB and linear light to Oklab and
 * back, along with the cube root it needs and the search for the code nearest to an Oklab point.
 * Results are compared exactly where a table and a function, or two overloads, must yield the same
 * doubles, because an equal colour has to give an equal distance later. Tolerances appear where
 * the reference is a rounded decimal or where a round trip gathers rounding error. The last tests
 * pin down the neighbour and dither tables and the rounding helper.
 */
#include "common/quant64/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace quant64;

TEST(Colour, C5ToC8GivesTheDocumentedExpansion) {
  // The values are v · 255 / 31 rounded to nearest, not the bits repeated: 3 gives 24.68 and so
  // 25, where repeating bits would give 24.
  const int expected[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,
                            90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
                            181, 189, 197, 206, 214, 222, 230, 239, 247, 255};
  for (int v = 0; v < 32; ++v) EXPECT_EQ(c5_to_c8(v), expected[v]) << v;
}

TEST(Colour, CodesPackRedHighBlueLow) {
  EXPECT_EQ(rgb5_to_code(31, 0, 0), 31744);
  EXPECT_EQ(rgb5_to_code(0, 31, 0), 992);
  EXPECT_EQ(rgb5_to_code(0, 0, 31), 31);
  // A code is 1024r + 32g + b, so 1057 = 1024 + 32 + 1 is one step in each channel. 32768 sets
  // only bit 15, which belongs to no channel and is ignored, leaving black.
  struct Case {
    int64_t code, r, g, b;
  } cases[] = {{32767, 31, 31, 31}, {32768, 0, 0, 0}, {0, 0, 0, 0}, {1057, 1, 1, 1}};
  for (const auto& c : cases) {
    int64_t rgb[3];
    code_to_rgb5(c.code, rgb);
    EXPECT_EQ(rgb[0], c.r) << c.code;
    EXPECT_EQ(rgb[1], c.g) << c.code;
    EXPECT_EQ(rgb[2], c.b) << c.code;
  }
  // ALL15 row i is the colour of code i.
  for (int64_t code : {0, 1, 31, 32, 1000, 31744, 32767}) {
    int64_t rgb[3];
    code_to_rgb5(code, rgb);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(ALL15[code * 3 + c], rgb[c]);
  }
}

TEST(Colour, OklabOfKnownColours) {
  struct Case {
    double r, g, b, L, a, bb, tol;
  } cases[] = {
      {255, 255, 255, 1, 0, 0, 1e-7},
      {255, 0, 0, 0.627955, 0.224863, 0.125846, 1e-6},
      {0, 0, 255, 0.452014, -0.032457, -0.311528, 1e-6},
      {132, 132, 132, 0.613349, 0, 0, 1e-6},
  };
  for (const auto& c : cases) {
    double rgb[3] = {c.r, c.g, c.b}, lab[3];
    srgb8_to_oklab(rgb, lab);
    EXPECT_NEAR(lab[0], c.L, c.tol);
    EXPECT_NEAR(lab[1], c.a, c.tol);
    EXPECT_NEAR(lab[2], c.bb, c.tol);
  }
  double black[3] = {0, 0, 0}, lab[3];
  srgb8_to_oklab(black, lab);
  EXPECT_EQ(lab[0], 0.0);
  EXPECT_EQ(lab[1], 0.0);
  EXPECT_EQ(lab[2], 0.0);
  // Row 0 of the table is black and must be exactly zero, as the function's own result is.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(LAB15[c], 0.0);
  double red[3] = {255, 0, 0}, lred[3];
  srgb8_to_oklab(red, lred);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(lab15(31744)[c], lred[c]);
}

TEST(Colour, ByteAndNumberInputsAgree) {
  // Frames (bytes) and palette colours (doubles) must meet the same Oklab values.
  for (int v = 0; v < 256; v += 5) {
    // The first two channels run in opposite directions, so swapped channels would show.
    uint8_t b[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), 7};
    double d[3] = {static_cast<double>(v), 255.0 - v, 7.0}, ld[3];
    srgb8_to_oklab(d, ld);
    std::vector<double> lb = srgb8_to_oklab(b, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(lb[c], ld[c]);
  }
}

TEST(Colour, InverseMatricesUndoTheForwardOnes) {
  for (const auto* pair : {&M1, &M2}) {
    const double(&m)[3][3] = *pair;
    // The inverse is picked by comparing addresses, so the loop must run over pointers to the
    // matrices themselves, not over copies.
    const double(&mi)[3][3] = pair == &M1 ? M1I : M2I;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double s = 0;
        for (int k = 0; k < 3; ++k) s += m[i][k] * mi[k][j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
      }
  }
  double lab[3] = {0.5, 0.1, -0.1}, lin[3], back[3];
  oklab_to_linear(lab, lin);
  linear_to_oklab(lin, back);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], lab[c], 1e-14);
}

TEST(Colour, CubeRootIsCorrectToTheLastPlace) {
  for (double x : {1e-300, 5e-324, 1e-310, 1e-9, 0.001, 0.2, 0.5, 1.0, 2.0, 27.0, 1e10, 1e300}) {
    for (double s : {1.0, -1.0}) {
      double v = s * x, r = cube_root(v), ref = std::cbrt(v);
      // The allowed error is one step from the reference towards zero. The inputs include 5e-324,
      // the smallest positive double, and 1e-310, which is also subnormal.
      EXPECT_LE(std::fabs(r - ref), std::fabs(std::nextafter(ref, 0.0) - ref)) << v;
    }
  }
  EXPECT_EQ(cube_root(27.0), 3.0);
  EXPECT_EQ(cube_root(-8.0), -2.0);
  EXPECT_EQ(cube_root(0.0), 0.0);
  EXPECT_TRUE(std::signbit(cube_root(-0.0)));
  EXPECT_TRUE(std::isnan(cube_root(std::nan(""))));
  EXPECT_EQ(cube_root(INFINITY), INFINITY);
}

TEST(Colour, SrgbCurves) {
  EXPECT_EQ(srgb_to_linear(0), 0.0);
  EXPECT_DOUBLE_EQ(srgb_to_linear(255), 1.0);
  EXPECT_DOUBLE_EQ(srgb_to_linear(10.0), 10.0 / 255.0 / 12.92);  // the linear part
  EXPECT_EQ(linear_to_srgb(-0.5), 0.0);                          // clipped first
  // White is written as the curve's own expression so that the expected value is rounded in the
  // same way.
  EXPECT_EQ(linear_to_srgb(2.0), 255.0 * (1.055 - 0.055));
  for (int v = 0; v < 256; ++v) EXPECT_NEAR(linear_to_srgb(srgb_to_linear(v)), v, 1e-9);
}

TEST(Colour, EveryCodeSnapsToItself) {
  // This also proves that no two codes share an Oklab value, since one of them would then snap to
  // the other.
  for (int64_t code = 0; code < 32768; ++code) ASSERT_EQ(snap_to_15bit(lab15(code)), code);
}

TEST(Colour, SnapFarOutsideTheGamutGoesToWhite) {
  // Lightness 1 is white, so 2 lies well above every colour.
  double p[3] = {2, 0, 0};
  EXPECT_EQ(snap_to_15bit(p), 32767);
  double q[3] = {-1, 0, 0};  // below black: base (0,0,0), black is nearest
  EXPECT_EQ(snap_to_15bit(q), 0);
}

TEST(Colour, SnapNearBlackLooksOnlyAtChannelsZeroAndOne) {
  // A point just off black: its base is (0,0,0) and the answer is one of the eight codes whose
  // channels are 0 or 1, the nearest of them.
  double p[3] = {0.02, 0.004, -0.003};
  int64_t got = snap_to_15bit(p);
  int64_t best = -1;
  double bd = 1e9;
  for (int r = 0; r < 2; ++r)
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 2; ++b) {
        int64_t c = rgb5_to_code(r, g, b);
        const double* q = lab15(c);
        double d = (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                   (q[2] - p[2]) * (q[2] - p[2]);
        // Codes are visited in ascending order, and the strict comparison keeps the lowest one on
        // a tie.
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
  EXPECT_EQ(got, best);
}

TEST(Colour, ConstantTables) {
  EXPECT_EQ(NEIGH[0][0], -1);
  EXPECT_EQ(NEIGH[0][2], -1);
  // Row k holds the three base-3 digits of k, each less 1: k = 5 is 012 and gives (-1, 0, 1). Row
  // 13 is therefore the cell itself.
  for (int k = 0; k < 27; ++k)
    EXPECT_EQ(9 * (NEIGH[k][0] + 1) + 3 * (NEIGH[k][1] + 1) + (NEIGH[k][2] + 1), k);
  EXPECT_EQ(NEIGH[13][0] | NEIGH[13][1] | NEIGH[13][2], 0);
  // Scaled by the number of cells, the thresholds must all differ, and the largest must be one
  // below that number.
  std::set<double> b2, b4;
  for (auto& row : BAYER2)
    for (double v : row) b2.insert(v * 4);
  for (auto& row : BAYER4)
    for (double v : row) b4.insert(v * 16);
  EXPECT_EQ(b2.size(), 4u);
  EXPECT_EQ(*b2.rbegin(), 3.0);
  EXPECT_EQ(b4.size(), 16u);
  EXPECT_EQ(*b4.rbegin(), 15.0);
  EXPECT_EQ(BAYER2[0][1], 0.5);
  EXPECT_EQ(BAYER2[1][0], 0.75);
  EXPECT_EQ(BAYER4[1][0], 12 / 16.0);
}

TEST(Colour, RoundClipIsSafeForAnyNumber) {
  EXPECT_EQ(round_clip(2.5, 0, 31), 2);  // half to even
  EXPECT_EQ(round_clip(3.5, 0, 31), 4);
  EXPECT_EQ(round_clip(-7, 0, 31), 0);
  EXPECT_EQ(round_clip(1e300, 0, 31), 31);
  // NaN fails every comparison, so it needs a defined result: the lower bound.
  EXPECT_EQ(round_clip(std::nan(""), 0, 31), 0);
}
