// The SCREEN8 encoder: level tables, dither matrices, the level decision and whole frames.
#include <gtest/gtest.h>

#include "common/paths.h"
#include "qxm/qxm8conv.h"
#include "qxm_files.h"
#include "test_util.h"

using qxm8conv::BAYER;
using qxm8conv::LEV_B;
using qxm8conv::LEV_GR;
using Bytes = std::vector<uint8_t>;

namespace {

// Appends one R, G, B triple per pixel, so the result holds W * H * 3 bytes in the row-major order
// that to_scr8 reads. Every pixel is equal, so a difference between output bytes can only come
// from the dither matrix.
Bytes flat(int W, int H, uint8_t r, uint8_t g, uint8_t b) {
  Bytes v;
  for (int i = 0; i < W * H; ++i) v.insert(v.end(), {r, g, b});
  return v;
}

}  // namespace

TEST(Scr8Tables, LevelsAndMatrices) {
  // The levels are k * 255 / 7 for k = 0..7, and they are compared with ==, without a tolerance.
  EXPECT_EQ(LEV_GR, (std::vector<double>{0, 36.42857142857143, 72.85714285714286,
                                         109.28571428571429, 145.71428571428572,
                                         182.14285714285714, 218.57142857142858, 255.0}));
  // The four blue levels are entries 0, 2, 4 and 7 of LEV_GR, so the last step (109.29) is wider
  // than the other two (72.86).
  EXPECT_EQ(LEV_B, (std::vector<double>{0, 72.85714285714286, 145.71428571428572, 255.0}));
  EXPECT_EQ(BAYER.at("bayer2"), (std::vector<std::vector<int>>{{0, 2}, {3, 1}}));
  EXPECT_EQ(BAYER.at("bayer4"), (std::vector<std::vector<int>>{
                                    {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}));
  // Each quadrant is four times bayer4 plus one bayer2 entry: +0 top left, +2 top right, +3 bottom
  // left, +1 bottom right. The second value of the top row is 4 * 8 + 0 = 32. Every value 0..63
  // therefore occurs once.
  EXPECT_EQ(BAYER.at("bayer8"), (std::vector<std::vector<int>>{
                                    {0, 32, 8, 40, 2, 34, 10, 42},
                                    {48, 16, 56, 24, 50, 18, 58, 26},
                                    {12, 44, 4, 36, 14, 46, 6, 38},
                                    {60, 28, 52, 20, 62, 30, 54, 22},
                                    {3, 35, 11, 43, 1, 33, 9, 41},
                                    {51, 19, 59, 27, 49, 17, 57, 25},
                                    {15, 47, 7, 39, 13, 45, 5, 37},
                                    {63, 31, 55, 23, 61, 29, 53, 21}}));
}

// quant picks the interval that holds v, takes v's fraction of the way through it, and returns the
// upper level only when that fraction is greater than t. With v = 19 the interval is 10..20 and
// the fraction 0.9, which beats 0.5 and gives level 2.
TEST(Scr8Quant, LevelDecision) {
  const std::vector<double> lev = {0.0, 10.0, 20.0};
  struct Case {
    double v, t;
    int want;
  };
  const std::vector<Case> cases = {
      {0.0, 0.5, 0},    {0.0, -0.01, 1},  // on a level: kept unless the threshold is below 0
      {10.0, 0.0, 1},   {10.0, -0.5, 2},
      {15.0, 0.5, 1},   {15.0, 0.49, 2},  // exactly half way goes down at 0.5
      {20.0, 0.99, 2},  {20.0, 1.0, 1},   // the top value falls in the last interval, frac 1
      {-3.0, 0.5, 0},   {25.0, 0.5, 2},   // outside the levels: clamped intervals
      {19.0, 0.5, 2},   {1.0, 0.05, 1},
  };
  // quant takes values and thresholds as parallel vectors, so the table is split into columns and
  // all cases go through one call.
  std::vector<double> v, t;
  std::vector<int> want;
  for (const auto& c : cases) {
    v.push_back(c.v);
    t.push_back(c.t);
    want.push_back(c.want);
  }
  EXPECT_EQ(qxm8conv::quant(v, lev, t), want);
}

// A SCREEN8 byte is green level * 32 + red level * 4 + blue level. For grey 128 the red and green
// fraction is (128 - 109.29) / 36.43 = 0.514, which rounds up to level 4, and the blue fraction is
// 0.757, which rounds up to level 2: 128 + 16 + 2 = 146.
TEST(Scr8Frame, PlainColours) {
  struct Case {
    uint8_t r, g, b, want;
  };
  const std::vector<Case> cases = {{0, 0, 0, 0},       {255, 255, 255, 255}, {255, 0, 0, 28},
                                   {0, 255, 0, 224},   {0, 0, 255, 3},       {128, 128, 128, 146}};
  for (const auto& c : cases) {
    const Bytes f = flat(8, 8, c.r, c.g, c.b);
    // At strength 1 the thresholds are (entry + 0.5) / count, strictly between 0 and 1. Channels
    // of 0 and 255 sit at fraction 0 or 1, so no matrix can move them and the pure colours must
    // come out flat.
    for (const char* d : {"none", "bayer2", "bayer4", "bayer8"}) {
      const Bytes got = qxm8conv::to_scr8(f.data(), 8, 8, d, 1.0);
      if (c.want == 146 && std::string(d) != "none") continue;  // grey is dithered
      EXPECT_EQ(got, Bytes(64, c.want)) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " " << d;
    }
    // Strength 0 is no dither, and "none" ignores the strength.
    EXPECT_EQ(qxm8conv::to_scr8(f.data(), 8, 8, "bayer4", 0.0), Bytes(64, c.want));
    EXPECT_EQ(qxm8conv::to_scr8(f.data(), 8, 8, "none", 5.0), Bytes(64, c.want));
  }
}

TEST(Scr8Frame, ThresholdMapPatterns) {
  // Strength 2 with bayer2: the top-left threshold is -0.25, so black rises one level there.
  const Bytes black = flat(4, 2, 0, 0, 0);
  // The threshold is 0.5 + strength * ((entry + 0.5) / 4 - 0.5). Entries 0, 1, 2, 3 give -0.25,
  // 0.25, 0.75 and 1.25, and black has fraction 0, so only entry 0 lets it rise. It does so in all
  // three channels: 32 + 4 + 1 = 37, at x = 0 and x = 2 of the first row.
  const Bytes b2 = qxm8conv::to_scr8(black.data(), 4, 2, "bayer2", 2.0);
  EXPECT_EQ(b2, (Bytes{37, 0, 37, 0, 0, 0, 0, 0}));

  // Green 91 lies 0.498 of the way from level 2 to 3: level 3 where the bayer4 entry is 0..7.
  // A 6 x 5 frame cuts the matrix at the right edge; the map starts at the top-left corner.
  const auto& m4 = BAYER.at("bayer4");
  // Entry 7 has threshold 7.5 / 16 = 0.469, below 0.498, while entry 8 has 0.531, above it. The
  // sample value is thus placed to split the matrix into two equal halves.
  const Bytes g91 = flat(6, 5, 0, 91, 0);
  Bytes want;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) want.push_back((m4[y % 4][x % 4] <= 7 ? 3 : 2) * 32);
  EXPECT_EQ(qxm8conv::to_scr8(g91.data(), 6, 5, "bayer4", 1.0), want);
  // A negative strength mirrors the pattern.
  Bytes mirrored;
  // With strength -1 the threshold becomes 1 - (entry + 0.5) / 16, so entry 8 now gives 0.469 and
  // rises while entry 7 gives 0.531 and stays.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) mirrored.push_back((m4[y % 4][x % 4] >= 8 ? 3 : 2) * 32);
  EXPECT_EQ(qxm8conv::to_scr8(g91.data(), 6, 5, "bayer4", -1.0), mirrored);

  // bayer8 on grey: each channel goes up where its fractional position beats the threshold.
  const Bytes grey = flat(8, 8, 128, 128, 128);
  const Bytes g8 = qxm8conv::to_scr8(grey.data(), 8, 8, "bayer8", 1.0);
  const auto& m8 = BAYER.at("bayer8");
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // Red and green (fraction 0.514) rise for entries 0..32, blue (0.757) for entries 0..47.
      // Entries 33..47 raise blue alone: entry 40 at x = 3, y = 0 gives 3 * 32 + 3 * 4 + 2 = 110.
      const double t = (m8[y][x] + 0.5) / 64;
      const int rg = (128 - LEV_GR[3]) / (LEV_GR[4] - LEV_GR[3]) > t ? 4 : 3;
      const int b = (128 - LEV_B[1]) / (LEV_B[2] - LEV_B[1]) > t ? 2 : 1;
      EXPECT_EQ(g8[y * 8 + x], rg * 32 + rg * 4 + b) << y << "," << x;
    }
}

TEST(QxmCommands, HelpListsDescriptionAndOwnOptionsLast) {
  struct Case {
    std::string key, prog;
    std::vector<std::string> texts;  // in the order they must appear, blanks squeezed
  };
  const std::vector<Case> cases = {
      {"qxm", "qxmconv",
       {"動画 → QXMSD 用 .QXM (V9958 SCREEN12)",
        "-o OUT, --out OUT 出力名 (拡張子は自動で .QXM。省略時は入力ファイルの名前を使う)",
        "--keep 作業フォルダを残す",
        "--yjk {best,simple} YJK への変換方法: best=各ドットの誤差が最小になる Y を選ぶ, "
        "simple=元の yjkbase と同じ"}},
      {"QXM8", "qxm8conv",
       {"動画 → QXMSD 用 .QXM (V9958 SCREEN8)",
        "-o OUT, --out OUT 出力名 (拡張子は自動で .QXM。省略時は入力ファイルの名前を使う)",
        "--keep 作業フォルダを残す",
        "--dither {none,bayer2,bayer4,bayer8} ディザの種類 (既定 bayer4)",
        "--dither-strength DITHER_STRENGTH ディザの強さ (0 = なし 〜 1 = 標準)"}},
  };
  for (const auto& c : cases) qxmfiles::expect_help(c.key, c.prog, c.texts);
}

// Covers a value outside a fixed choice, a number that does not parse and a missing input file.
// Nothing here creates in.mp4.
TEST(QxmCommands, OptionErrorsEndWithStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"qxm8", "in.mp4", "--dither", "bayer3"},
           {"qxm8", "in.mp4", "--dither-strength", "strong"},
           {"qxm8"},
           {"qxm", "in.mp4", "--yjk", "fast"}}) {
    auto r = testutil::run_qxm(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("error: "), std::string::npos);
  }
}

TEST(Qxm8EndToEnd, ClipWithSoundMatchesItsKeptFramesAndSound) {
  const std::string dir = testutil::fresh_dir("qxm8_e2e");
  const std::string clip = paths::join(dir, "tv.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=320x240:rate=25", true, 1.5);
  const std::string base = paths::join(dir, "TV");
  auto r = testutil::run_qxm({"qxm8", clip, "-o", base, "--keep", "--dither", "bayer8",
                              "--dither-strength", "0.7", "--no-normalize"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[3/3] SCREEN8 変換 + まとめ\n"), std::string::npos);
  // The search for a line end starts at size - 2 to step over the final newline, so the substring
  // is the whole last line with its newline.
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "完成: " + base + ".QXM\n");
  // The lambda has to repeat the matrix and strength given on the command line, since it
  // re-encodes the kept BMP frames for comparison. A 320x240 source is 4:3, hence 124 x 108, and
  // format byte 2 is SCREEN8 in that shape.
  const size_t nf = qxmfiles::expect_movie_matches(
      base + ".QXM", base + "_work/img", 124, 108, 2,
      [](const uint8_t* p, int W, int H) { return qxm8conv::to_scr8(p, W, H, "bayer8", 0.7); });
  // 1.5 s at 11.9845 frames per second is 17.98 frames, so a cut or rounded count gives at least
  // 17.
  EXPECT_GE(nf, 17u);
  EXPECT_TRUE(paths::exists(base + "_work/img/img.wav"));
}
