/*
 * Exercises frame loading, the per-pixel importance map and the edge, histogram and colour-bin
 * helpers, mostly on tiny inputs whose results can be worked out by hand. Synthetic pictures hold
 * their own coordinates or one flat Lab colour, so a shifted crop or a stray term shows up as a
 * wrong number. The tests of single importance terms switch on one weight, in the argument order
 * centre, edge, skin, and read its share above the base of 1. Two tests take real frames from the
 * shared fixture, which runs ffmpeg when its frames are not on disk yet.
 */
#include "common/quant64/frame_analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <stb_image_write.h>

#include "common/paths.h"
#include "frames_fixture.h"
#include "test_util.h"

using namespace quant64;

namespace {

// A picture whose pixel (y, x) holds (y, x, 7).
std::vector<uint8_t> coords_picture(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      // One byte per coordinate: values stay unique up to 255, so pictures must not exceed 256
      // pixels a side. The largest used here is 123 x 108.
      p[0] = static_cast<uint8_t>(y);
      p[1] = static_cast<uint8_t>(x);
      p[2] = 7;
    }
  return px;
}

// Height comes before width here, the reverse of coords_picture. Pixels are row-major with L, a
// and b interleaved, so L of pixel (y, x) sits at (y * w + x) * 3.
Lab flat_lab(int h, int w, double L, double a, double b) {
  Lab lab;
  lab.h = h;
  lab.w = w;
  for (int i = 0; i < h * w; ++i) {
    lab.px.push_back(L);
    lab.px.push_back(a);
    lab.px.push_back(b);
  }
  return lab;
}

}  // namespace

// The offset is half the surplus, rounded down: 11 rows cut to 8 leave 3, so top is 1; 15 columns
// cut to 10 leave 5, so left is 2.
TEST(LoadFrame, CentredWindow) {
  struct Case {
    int iw, ih, w, h, top, left;
  } cases[] = {
      {10, 8, 10, 8, 0, 0},  // exact size: unchanged
      {11, 9, 10, 8, 0, 0},  // one larger: last column and row go
      {10, 11, 10, 8, 1, 0},  // three taller: one row at the top, two at the bottom
      {15, 8, 10, 8, 0, 2},
  };
  const std::string dir = testutil::fresh_dir("quant64_centred_window");
  for (const auto& c : cases) {
    std::vector<uint8_t> px = coords_picture(c.iw, c.ih);
    const std::string file = dir + "/f.bmp";
    ASSERT_TRUE(stbi_write_bmp(file.c_str(), c.iw, c.ih, 3, px.data()));
    Rgb8 out;
    std::string err;
    ASSERT_TRUE(try_load_frame(file, c.w, c.h, &out, &err)) << err;
    ASSERT_EQ(out.w, c.w);
    ASSERT_EQ(out.h, c.h);
    // Each source pixel carries its own position, so the first output pixel reveals the window's
    // offset and the last one its far corner. In the third case that corner is row 1 + 8 - 1 = 8.
    EXPECT_EQ(out.px[0], c.top);
    EXPECT_EQ(out.px[1], c.left);
    const uint8_t* last = &out.px[out.px.size() - 3];
    EXPECT_EQ(last[0], c.top + c.h - 1);
    EXPECT_EQ(last[1], c.left + c.w - 1);
  }
}

TEST(LoadFrame, MessagesNameTheFile) {
  const std::string dir = testutil::fresh_dir("quant64_load_messages");
  const std::string small = dir + "/small.bmp", junk = dir + "/junk.bmp";
  std::vector<uint8_t> px = coords_picture(123, 108);
  ASSERT_TRUE(stbi_write_bmp(small.c_str(), 123, 108, 3, px.data()));
  ASSERT_TRUE(paths::write_file(junk, "this is not a picture"));
  Rgb8 out;
  std::string err;
  // One short side is enough to refuse: here the width lacks a pixel while the height fits, and
  // below the height lacks one although the width has 23 to spare.
  EXPECT_FALSE(try_load_frame(small, 124, 108, &out, &err));
  EXPECT_EQ(err, small + ": 画像サイズ 123x108 が 124x108 より小さい");
  EXPECT_FALSE(try_load_frame(small, 100, 109, &out, &err));
  EXPECT_EQ(err, small + ": 画像サイズ 123x108 が 100x109 より小さい");
  EXPECT_TRUE(try_load_frame(small, 123, 108, &out, &err));
  // BMP stores the pixels without loss, so a load at the exact size must return every byte.
  EXPECT_EQ(out.px, px);
  EXPECT_FALSE(try_load_frame(junk, 10, 10, &out, &err));
  // rfind with position 0 is a starts-with test. The reason after the file name is left open,
  // unlike the size message, which is compared whole.
  EXPECT_EQ(err.rfind(junk + ": ", 0), 0u) << err;
  EXPECT_FALSE(try_load_frame(dir + "/missing.bmp", 10, 10, &out, &err));
  EXPECT_EQ(err.rfind(dir + "/missing.bmp: ", 0), 0u) << err;
}

TEST(ImportanceMap, NoWeightsGiveOne) {
  Lab lab = srgb8_to_oklab(qtest::movie_pictures()[3]);
  for (double w : {0.0, -1.0}) {
    std::vector<double> wt = importance_map(lab, w, w, w);
    for (double v : wt) ASSERT_EQ(v, 1.0);
  }
}

TEST(ImportanceMap, CentreTerm) {
  const int w = 21, h = 11;
  Lab lab = flat_lab(h, w, 0.2, 0, 0);
  std::vector<double> wt = importance_map(lab, 0.5, 0, 0);
  EXPECT_EQ(wt[5 * w + 10], 1.5);  // the centre pixel of odd sizes
  // 0.35 * w from the centre along the middle row, 0.35 * h along the middle column: e^-1
  // (an even size puts the centre between pixels: 19.5 + 0.35 * 40 = 33.5, between 33 and 34).
  Lab wide = flat_lab(1, 40, 0.2, 0, 0);
  std::vector<double> ww = importance_map(wide, 0.5, 0, 0);
  // Pixel 33 lies 33 - 19.5 = 13.5 from the centre and the scale is 0.35 * 40 = 14, so it stays
  // just above e^-1; pixel 34, at 14.5, falls just below.
  EXPECT_NEAR(ww[33] - 1.0, 0.5 * std::exp(-std::pow(13.5 / 14.0, 2)), 1e-12);
  EXPECT_GT(ww[33] - 1.0, 0.5 * std::exp(-1.0));
  EXPECT_LT(ww[34] - 1.0, 0.5 * std::exp(-1.0));
  // With a width of 1 the horizontal distance is zero. The middle row is 50 and the scale 0.35 *
  // 101 = 35.35, so row 85 is 35 away.
  Lab tall = flat_lab(101, 1, 0.2, 0, 0);
  std::vector<double> wv = importance_map(tall, 0.5, 0, 0);
  double g = std::exp(-std::pow(35.0 / 35.35, 2));
  EXPECT_NEAR(wv[50 + 35] - 1.0, 0.5 * g, 1e-12);
  // Horizontal distances scale with the width, vertical ones with the height.
  EXPECT_NEAR(wt[5 * w + 0], 1.0 + 0.5 * std::exp(-std::pow(10 / 7.35, 2)), 1e-12);
  EXPECT_NEAR(wt[0 * w + 10], 1.0 + 0.5 * std::exp(-std::pow(5 / 3.85, 2)), 1e-12);
}

TEST(ImportanceMap, TwoPictureSizesAtOnceEachGetTheirOwnCentreTerm) {
  // Threads analysing pictures of two sizes at the same time: every map must equal the one
  // made alone, whatever the other size does to the shared centre table meanwhile.
  const Lab sizes[2] = {flat_lab(93, 144, 0.2, 0, 0), flat_lab(108, 124, 0.2, 0, 0)};
  // Made before any thread starts, so these references come from undisturbed calls.
  const std::vector<double> alone[2] = {importance_map(sizes[0], 0.5, 0, 0),
                                        importance_map(sizes[1], 0.5, 0, 0)};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 200; ++r) {
        // Neighbouring threads begin on opposite sizes and each one switches size every round,
        // which keeps both sizes in demand throughout.
        const int s = (t + r) % 2;
        if (importance_map(sizes[s], 0.5, 0, 0) != alone[s]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ImportanceMap, SkinBoundsAreStrict) {
  // Hue 45 degrees, chroma 0.08, L 0.6 is skin; each bound itself is not.
  auto skin = [](double L, double hue_deg, double chroma) {
    double a = chroma * std::cos(hue_deg * M_PI / 180), b = chroma * std::sin(hue_deg * M_PI / 180);
    Lab lab = flat_lab(1, 1, L, a, b);
    // Centre and edge weights are 0, so anything above 1 comes from the skin term.
    return importance_map(lab, 0, 0, 0.5)[0] > 1.0;
  };
  EXPECT_TRUE(skin(0.6, 45, 0.08));
  EXPECT_FALSE(skin(0.4, 45, 0.08));
  EXPECT_FALSE(skin(0.93, 45, 0.08));
  EXPECT_TRUE(skin(0.9299, 45, 0.08));
  EXPECT_FALSE(skin(0.6, 45, 0.02));
  EXPECT_FALSE(skin(0.6, 45, 0.14));
  EXPECT_FALSE(skin(0.6, 10, 0.08));
  EXPECT_FALSE(skin(0.6, 85, 0.08));
  Lab exact15 = flat_lab(1, 1, 0.6, 1.0, std::tan(15 * M_PI / 180));  // chroma too big anyway
  EXPECT_EQ(importance_map(exact15, 0, 0, 0.5)[0], 1.0);
  Lab grey = flat_lab(1, 1, 0.6, 0, 0);
  EXPECT_EQ(importance_map(grey, 0, 0, 0.5)[0], 1.0);
}

TEST(ImportanceMap, EdgeTermSaturates) {
  // L steps of 0.16 and 0.08 between columns give gradients of 0.08 and 0.04 next to them.
  for (auto [step, add] : {std::pair<double, double>{0.16, 0.5}, {0.08, 0.25}, {0.5, 0.5}}) {
    Lab lab = flat_lab(3, 10, 0.2, 0, 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 5; x < 10; ++x) lab.px[(y * 10 + x) * 3] = 0.2 + step;
    std::vector<double> wt = importance_map(lab, 0, 0.5, 0);
    EXPECT_NEAR(wt[1 * 10 + 4], 1.0 + add, 1e-12) << step;
    // Column 0 is far from the step between columns 4 and 5, so it keeps exactly the base value.
    EXPECT_EQ(wt[1 * 10 + 0], 1.0);
  }
}

TEST(EdgeMagnitude, BordersAndSteps) {
  std::vector<double> flat(12, 0.3);
  for (double v : edge_magnitude(flat.data(), 3, 4)) EXPECT_EQ(v, 0.0);
  double one = 0.7;
  EXPECT_EQ(edge_magnitude(&one, 1, 1)[0], 0.0);
  std::vector<double> step(2 * 10, 0.0);
  for (int y = 0; y < 2; ++y)
    for (int x = 5; x < 10; ++x) step[y * 10 + x] = 1.0;
  // The gradient is half the difference of the two neighbours, so both columns touching the step
  // see (1 - 0) / 2 = 0.5 and the rest see nothing.
  std::vector<double> e = edge_magnitude(step.data(), 2, 10);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(e[y * 10 + x], (x == 4 || x == 5) ? 0.5 : 0.0) << x;
  // On the border the difference is half the step to the single inner neighbour.
  std::vector<double> ramp = {0.0, 1.0, 3.0};
  // Inside, (3 - 0) / 2 = 1.5; at the ends, (1 - 0) / 2 = 0.5 and (3 - 1) / 2 = 1.
  std::vector<double> er = edge_magnitude(ramp.data(), 1, 3);
  EXPECT_EQ(er[0], 0.5);
  EXPECT_EQ(er[1], 1.5);
  EXPECT_EQ(er[2], 1.0);
}

TEST(CoarseHist, BinsAndDistance) {
  struct Case {
    uint8_t r, g, b;
    // Eight levels of 32 per channel, red most significant: 255 falls in level 7, so pure red is 7
    // * 64 = 448, and (32, 32, 32) is 64 + 8 + 1 = 73.
    int bin;
  } cases[] = {{255, 0, 0, 448}, {32, 32, 32, 73}, {31, 31, 31, 0}, {255, 255, 255, 511}};
  std::vector<std::vector<double>> hists;
  for (const auto& c : cases) {
    Rgb8 img;
    img.h = 2;
    img.w = 3;
    for (int i = 0; i < 6; ++i) img.px.insert(img.px.end(), {c.r, c.g, c.b});
    std::vector<double> h = coarse_hist(img);
    ASSERT_EQ(h.size(), 512u);
    for (int b = 0; b < 512; ++b) EXPECT_EQ(h[b], b == c.bin ? 1.0 : 0.0);
    hists.push_back(h);
  }
  // Each histogram sums to 1, so two with no bin in common differ by 1 + 1 = 2, the largest
  // distance possible.
  EXPECT_EQ(hist_l1(hists[0], hists[1]), 2.0);
  EXPECT_EQ(hist_l1(hists[0], hists[0]), 0.0);
  double sum = 0;
  for (double v : coarse_hist(qtest::movie_pictures()[0])) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(ColourBins, WeightsSumPerCode) {
  Rgb8 img;
  img.h = 1;
  img.w = 4;
  img.px = {255, 0, 0, 0, 0, 0, 255, 0, 0, 4, 4, 4};  // red, black, red, near black
  std::vector<int32_t> codes = pixel_codes(img);
  // Five bits per channel with red on top: 31 * 1024 = 31744.
  EXPECT_EQ(codes[0], 31744);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[3], 0);  // 4 * 31 / 255 rounds to 0
  // Equal codes merge and come out in ascending order, so black precedes red although red is the
  // first pixel. Black collects 2.0 + 0.25 and red 1.0 + 1.5; these fractions are exact in binary,
  // which allows EXPECT_EQ.
  ColourBins bins = colour_bins(codes, {1.0, 2.0, 1.5, 0.25});
  ASSERT_EQ(bins.codes, (std::vector<int64_t>{0, 31744}));
  EXPECT_EQ(bins.wts[0], 2.25);
  EXPECT_EQ(bins.wts[1], 2.5);
}
