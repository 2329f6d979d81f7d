#include "qxm/qxmconv.h"

#include <algorithm>
#include <cmath>

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/extract.h"
#include "tools.h"

namespace qxmconv {

namespace {

// The double nearest to 31 / 255: scales an 8-bit channel to the 0..31 range (255 -> 31.0).
constexpr double TO31 = 0.12156862745098039;

// The four bytes of one group: each pixel's Y in bits 7-3, the pieces of K and J below.
inline void put_group(uint8_t* o, const int Y[4], int J, int K) {
  const int j6 = J & 63, k6 = K & 63;
  o[0] = static_cast<uint8_t>(Y[0] * 8 + (k6 & 7));
  o[1] = static_cast<uint8_t>(Y[1] * 8 + (k6 >> 3));
  o[2] = static_cast<uint8_t>(Y[2] * 8 + (j6 & 7));
  o[3] = static_cast<uint8_t>(Y[3] * 8 + (j6 >> 3));
}

void yjk_simple_group(const uint8_t* p, uint8_t* o) {
  int Y[4], js = 0, ks = 0;
  for (int i = 0; i < 4; ++i) {
    const int r = p[3 * i] >> 3, g = p[3 * i + 1] >> 3, b = p[3 * i + 2] >> 3;
    const int y = std::min((4 * b + 2 * r + g) / 8, 31);
    Y[i] = y;
    js += std::clamp(r - y, -32, 31);
    ks += std::clamp(g - y, -32, 31);
  }
  put_group(o, Y, js / 4, ks / 4);  // integer division truncates toward zero
}

void yjk_best_group(const uint8_t* p, uint8_t* o) {
  double R[4], G[4], B[4];
  double sj = 0.0, sk = 0.0;
  for (int i = 0; i < 4; ++i) {
    R[i] = p[3 * i] * TO31;
    G[i] = p[3 * i + 1] * TO31;
    B[i] = p[3 * i + 2] * TO31;
    const double y0 = B[i] / 2 + R[i] / 4 + G[i] / 8;
    sj += R[i] - y0;
    sk += G[i] - y0;
  }
  // Means rounded half to even (the default rounding mode), then clamped.
  const int J = static_cast<int>(std::clamp(std::nearbyint(sj / 4), -32.0, 31.0));
  const int K = static_cast<int>(std::clamp(std::nearbyint(sk / 4), -32.0, 31.0));

  // Decoded red, green and blue of every candidate Y for this group's J and K.
  double dr[32], dg[32], db[32];
  for (int y = 0; y < 32; ++y) {
    dr[y] = std::clamp(y + J, 0, 31);
    dg[y] = std::clamp(y + K, 0, 31);
    db[y] = std::clamp(1.25 * y - J / 2.0 - K / 4.0, 0.0, 31.0);
  }
  int Y[4];
  for (int i = 0; i < 4; ++i) {
    double err[32];
    for (int y = 0; y < 32; ++y) {
      const double er = dr[y] - R[i], eg = dg[y] - G[i], eb = db[y] - B[i];
      err[y] = 0.3 * (er * er) + 0.59 * (eg * eg) + 0.11 * (eb * eb);
    }
    int best = 0;
    for (int y = 1; y < 32; ++y)
      if (err[y] < err[best]) best = y;  // strict: the smallest Y wins a tie
    Y[i] = best;
  }
  put_group(o, Y, J, K);
}

}  // namespace

std::vector<uint8_t> to_yjk(const uint8_t* rgb, int W, int H, const std::string& mode) {
  std::vector<uint8_t> out(static_cast<size_t>(W) * H);
  const bool simple = mode == "simple";
  const size_t groups = out.size() / 4;  // W is a multiple of 4: groups never span two rows
  for (size_t g = 0; g < groups; ++g) {
    if (simple)
      yjk_simple_group(rgb + 12 * g, &out[4 * g]);
    else
      yjk_best_group(rgb + 12 * g, &out[4 * g]);
  }
  return out;
}

void main(const std::vector<std::string>& argv) {
  ArgParser ap(argv.at(0), "動画 → QXMSD 用 .QXM (V9958 SCREEN12)");
  convlib::add_common_args(ap, "QXM");
  ap.option({"--yjk"}, "yjk", ArgParser::Kind::Text, "best",
            "YJK への変換方法: best=各ドットの誤差が最小になる Y を選ぶ, simple=元の yjkbase と同じ",
            {"best", "simple"});
  const Args a = ap.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));

  const convlib::Extracted x = convlib::extract(a, "QXM", 3);
  const std::string mode = a.str("yjk");
  pack_frames(
      x, "[3/3] YJK 変換 + まとめ",
      [&mode](const uint8_t* rgb, int W, int H) { return to_yjk(rgb, W, H, mode); }, FMT);
  convlib::finish_conversion(a, x);
}

}  // namespace qxmconv
