#include "common/quant64/yjk_stats.h"

#include <gtest/gtest.h>

#include "frames_fixture.h"

using namespace quant64;

namespace {
Rgb8 grey(int h, int w, uint8_t v) {
  Rgb8 img;
  img.h = h;
  img.w = w;
  img.px.assign(static_cast<size_t>(h) * w * 3, v);
  return img;
}
}  // namespace

TEST(YjkSimulate, GreyLevels) {
  for (int v : {0, 8, 100, 128, 200, 255}) {
    Rgb8 out = yjk_simulate(grey(1, 4, static_cast<uint8_t>(v)));
    const int q = v / 8, y = 7 * q / 8, t = 8 * y - 3 * q;
    const int b5 = t < 0 ? 0 : t / 4;  // floor, then clipped at 0 (q = 1 gives -3 / 4)
    EXPECT_EQ(out.px[0], c5_to_c8(q)) << v;
    EXPECT_EQ(out.px[1], c5_to_c8(q)) << v;
    EXPECT_EQ(out.px[2], c5_to_c8(b5)) << v;
  }
  Rgb8 white = yjk_simulate(grey(1, 4, 255));
  EXPECT_EQ(std::vector<uint8_t>(white.px.begin(), white.px.begin() + 3),
            (std::vector<uint8_t>{255, 255, 247}));
  Rgb8 black = yjk_simulate(grey(2, 8, 0));
  for (uint8_t v : black.px) EXPECT_EQ(v, 0);
}

TEST(YjkSimulate, WidthIsCutToGroupsOfFour) {
  for (auto [w, w4] : {std::pair<int, int>{124, 124}, {126, 124}, {3, 0}, {7, 4}}) {
    Rgb8 out = yjk_simulate(grey(2, w, 90));
    EXPECT_EQ(out.w, w4);
    EXPECT_EQ(out.px.size(), static_cast<size_t>(2 * w4 * 3));
  }
}

TEST(YjkSimulate, GroupMeansTruncateTowardsZero) {
  // With g = 0: (r5, b5) = (4, 0) has Y 1 and j 3; (0, 4) has Y 2 and j -2; (0, 6) has Y 3 and
  // j -3; (2, 0) has Y 0 and j 2.
  auto first_red = [](std::vector<uint8_t> px, int pixel) {
    Rgb8 img;
    img.h = 1;
    img.w = 4;
    img.px = std::move(px);
    int64_t c5[3];
    code_to_rgb5(yjk_codes(img)[pixel], c5);
    return c5[0];
  };
  // j 3, 3, 3, -2: J = trunc(1.75) = 1, so the first pixel decodes to R5 = 1 + 1.
  EXPECT_EQ(first_red({32, 0, 0, 32, 0, 0, 32, 0, 0, 0, 0, 32}, 0), 2);
  // j -3, -3, -3, 2: J = trunc(-1.75) = -1 (not -2), so the first pixel decodes to 3 - 1.
  EXPECT_EQ(first_red({0, 0, 48, 0, 0, 48, 0, 0, 48, 16, 0, 0}, 0), 2);
  EXPECT_EQ(first_red({0, 0, 48, 0, 0, 48, 0, 0, 48, 16, 0, 0}, 3), 0);  // 0 - 1 clipped
}

TEST(MeanDelta, ZeroAndOffset) {
  const Rgb8& rgb = qtest::movie_pictures()[12];
  Lab lab = srgb8_to_oklab(rgb);
  EXPECT_EQ(mean_delta(lab, rgb), 0.0);
  for (size_t i = 0; i < lab.px.size(); i += 3) lab.px[i] += 0.01;
  EXPECT_NEAR(mean_delta(lab, rgb), 1.0, 1e-9);
  // No columns (the YJK picture of a frame narrower than 4): nothing differs.
  EXPECT_EQ(mean_delta_lab(lab, lab.px.data(), 0), 0.0);
}
