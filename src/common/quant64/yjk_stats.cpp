/*
 * Codes a picture the YJK way and measures how far two pictures lie apart in Oklab. Each row is
 * cut into groups of four pixels that keep their own Y but share one J and K, and the colours are
 * rebuilt from these; the simulation widens the resulting codes back to 8-bit RGB. The distance
 * functions average over the pixels and scale by 100.
 */
#include "common/quant64/yjk_stats.h"

#include <cmath>

namespace quant64 {

namespace {
inline int64_t clipi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Rounds down where plain division would round towards zero: -6 gives -2, not -1.
inline int64_t floor_div4(int64_t v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }
}  // namespace

std::vector<int32_t> yjk_codes(const Rgb8& rgb8) {
  const int h = rgb8.h, w = rgb8.w, w4 = 4 * (w / 4);
  std::vector<int32_t> out(static_cast<size_t>(h) * w4);
  for (int y = 0; y < h; ++y) {
    for (int g0 = 0; g0 < w4; g0 += 4) {
      int64_t Y[4], jsum = 0, ksum = 0;
      for (int t = 0; t < 4; ++t) {
        const uint8_t* p = &rgb8.px[(static_cast<size_t>(y) * w + g0 + t) * 3];
        int64_t r = p[0] / 8, g = p[1] / 8, b = p[2] / 8;
        double yv = b / 2.0 + r / 4.0 + g / 8.0;
        Y[t] = clipi(static_cast<int64_t>(yv), 0, 31);
        jsum += clipi(r - Y[t], -32, 31);
        ksum += clipi(g - Y[t], -32, 31);
      }
      // Four pixels of pure red (31, 0, 0) have Y = 7, J = 24 and K = -7, which rebuild to red 31,
      // green 0 and blue floor(-6 / 4) = -2, clipped to 0.
      int64_t J = jsum / 4, K = ksum / 4;  // truncated towards zero
      for (int t = 0; t < 4; ++t) {
        int64_t r5 = clipi(Y[t] + J, 0, 31), g5 = clipi(Y[t] + K, 0, 31);
        int64_t b5 = clipi(floor_div4(5 * Y[t] - 2 * J - K), 0, 31);
        out[static_cast<size_t>(y) * w4 + g0 + t] = static_cast<int32_t>(rgb5_to_code(r5, g5, b5));
      }
    }
  }
  return out;
}

Rgb8 yjk_simulate(const Rgb8& rgb8) {
  std::vector<int32_t> codes = yjk_codes(rgb8);
  Rgb8 out;
  out.h = rgb8.h;
  out.w = 4 * (rgb8.w / 4);
  out.px.resize(codes.size() * 3);
  for (size_t i = 0; i < codes.size(); ++i) {
    int64_t c5[3];
    code_to_rgb5(codes[i], c5);
    for (int c = 0; c < 3; ++c) out.px[i * 3 + c] = static_cast<uint8_t>(c5_to_c8(c5[c]));
  }
  return out;
}

double mean_delta_lab(const Lab& lab_a, const double* b, int cols) {
  const int h = lab_a.h, w = lab_a.w;
  if (cols > w) cols = w;
  const size_t n = static_cast<size_t>(h) * (cols > 0 ? cols : 0);
  // A frame narrower than 4 columns has no YJK picture: nothing of it differs.
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < cols; ++x) {
      const double* p = &lab_a.px[(static_cast<size_t>(y) * w + x) * 3];
      // b is packed to cols points a row while lab_a keeps its full width, hence the two strides.
      const double* q = &b[(static_cast<size_t>(y) * cols + x) * 3];
      double d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
      sum += std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
    }
  return 100.0 * (sum / static_cast<double>(n));
}

double mean_delta(const Lab& lab_a, const Rgb8& rgb8_b) {
  std::vector<double> b = srgb8_to_oklab(rgb8_b.px.data(), static_cast<size_t>(rgb8_b.h) * rgb8_b.w);
  return mean_delta_lab(lab_a, b.data(), rgb8_b.w);
}

}  // namespace quant64
