/*
 * Converts RGB frames to one byte per pixel and hands the conversion to the packer. A threshold
 * tile is built for each frame from a Bayer matrix, then each colour value goes to one of its two
 * neighbouring levels by comparing its position between them with the tile's threshold.
 */
#include "qxm/qxm8conv.h"

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/extract.h"
#include "common/fatal.h"
#include "qxm/qxmwriter.h"
#include "tools.h"

namespace qxm8conv {

namespace {

// Places step k of 7 on the 0 to 255 scale, so 4 becomes about 145.7.
std::vector<double> levels(std::initializer_list<int> ks) {
  std::vector<double> v;
  for (int k : ks) v.push_back(k * 255.0 / 7.0);
  return v;
}

const std::vector<std::vector<int>> b4 = {
    {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The 8 x 8 matrix as blocks of b4: x4 top left, x4 + 2 top right, x4 + 3 bottom left,
// x4 + 1 bottom right.
std::vector<std::vector<int>> bayer8_from_b4() {
  const int add[2][2] = {{0, 2}, {3, 1}};
  std::vector<std::vector<int>> m(8, std::vector<int>(8));
  // Tile and quadrant together give each of 0 to 63 once: y = 1, x = 5 is 4 * 4 + 2 = 18.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) m[y][x] = b4[y % 4][x % 4] * 4 + add[y / 4][x / 4];
  return m;
}

// Level index of one value (see `quant`); `n` levels, ascending.
inline int quant_one(double v, const double* lev, int n, double t) {
  int hi = 0;
  while (hi < n && lev[hi] <= v) ++hi;
  // Both neighbours must exist at the ends: 255 passes all levels, so hi is pulled back to n - 1
  // and frac becomes 1. This needs at least two levels.
  hi = hi < 1 ? 1 : (hi > n - 1 ? n - 1 : hi);
  const int lo = hi - 1;
  const double frac = (v - lev[lo]) / (lev[hi] - lev[lo]);
  return frac > t ? hi : lo;
}

}  // namespace

const std::map<std::string, int> FMT8 = {{"A", 2}, {"B", 3}};
const std::vector<double> LEV_GR = levels({0, 1, 2, 3, 4, 5, 6, 7});
const std::vector<double> LEV_B = levels({0, 2, 4, 7});
// Copies b4 during initialisation, so b4 has to stay defined above it.
const std::map<std::string, std::vector<std::vector<int>>> BAYER = {
    {"bayer2", {{0, 2}, {3, 1}}}, {"bayer4", b4}, {"bayer8", bayer8_from_b4()}};

// thr is read at every index of v, so it must be at least as long.
std::vector<int> quant(const std::vector<double>& v, const std::vector<double>& lev,
                       const std::vector<double>& thr) {
  std::vector<int> out(v.size());
  const int n = static_cast<int>(lev.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = quant_one(v[i], lev.data(), n, thr[i]);
  return out;
}

std::vector<uint8_t> to_scr8(const uint8_t* rgb, int W, int H, const std::string& dither,
                             double strength) {
  // The threshold map repeats one n x n tile from the top-left corner.
  int n = 1;
  std::vector<double> tile = {0.5};
  if (dither != "none") {
    auto it = BAYER.find(dither);
    if (it == BAYER.end()) fatal("ディザの種類が違います: " + dither);
    const auto& m = it->second;
    n = static_cast<int>(m.size());
    tile.assign(static_cast<size_t>(n) * n, 0.0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // Centres each entry in its step, then shrinks the distance from 0.5: bayer2 entry 3 gives
        // 0.875, and at strength 0.2 that becomes 0.575. Strength 0 equals no dither.
        const double t = (m[y][x] + 0.5) / (n * n);
        tile[y * n + x] = 0.5 + (t - 0.5) * strength;
      }
  }
  const double* gr = LEV_GR.data();
  const double* bl = LEV_B.data();
  const int ngr = static_cast<int>(LEV_GR.size()), nb = static_cast<int>(LEV_B.size());
  std::vector<uint8_t> out(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) {
    const double* trow = &tile[(y % n) * n];
    const uint8_t* p = rgb + static_cast<size_t>(y) * W * 3;
    uint8_t* o = &out[static_cast<size_t>(y) * W];
    for (int x = 0; x < W; ++x) {
      const double t = trow[x % n];
      const int r = quant_one(p[3 * x], gr, ngr, t);
      const int g = quant_one(p[3 * x + 1], gr, ngr, t);
      const int b = quant_one(p[3 * x + 2], bl, nb, t);
      // Green takes bits 5 to 7, red 2 to 4, blue 0 to 1; g = 7, r = 0, b = 3 gives 227.
      o[x] = static_cast<uint8_t>(g * 32 + r * 4 + b);
    }
  }
  return out;
}

void main(const std::vector<std::string>& argv) {
  ArgParser ap(argv.at(0), "動画 → QXMSD 用 .QXM (V9958 SCREEN8)");
  convlib::add_common_args(ap, "QXM");
  ap.option({"--dither"}, "dither", ArgParser::Kind::Text, "bayer4", "ディザの種類 (既定 bayer4)",
            {"none", "bayer2", "bayer4", "bayer8"});
  ap.option({"--dither-strength"}, "dither_strength", ArgParser::Kind::Number, "1.0",
            "ディザの強さ (0 = なし 〜 1 = 標準)");
  const Args a = ap.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
  convlib::check_dither_strength(a);

  const convlib::Extracted x = convlib::extract(a, "QXM", 3);
  const std::string dither = a.str("dither");
  const double strength = *a.number("dither_strength");
  // The callback binds the dither settings, leaving the packer to supply only pixels and size.
  qxmconv::pack_frames(
      x, "[3/3] SCREEN8 変換 + まとめ",
      [&](const uint8_t* rgb, int W, int H) { return to_scr8(rgb, W, H, dither, strength); },
      FMT8);
  convlib::finish_conversion(a, x);
}

}  // namespace qxm8conv
