/*
 * Loads a frame and derives the measures that palette building and scene-cut detection work on.
 * Pixels become 15-bit codes in pixel_codes, and colour_bins joins those with the weights of
 * importance_map into one weighted bin per code. coarse_hist and hist_l1 form a separate path that
 * compares whole frames. The only state kept between calls is a mutex-guarded centre table and a
 * constant code table.
 */
#include "common/quant64/frame_analysis.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/bmpframe.h"
#include "common/fatal.h"
#include "common/loop_pool.h"

namespace quant64 {

bool try_load_frame(const std::string& path, int w, int h, Rgb8* out, std::string* error) {
  bmpframe::Frame f;
  switch (bmpframe::read_frame(path, w, h, bmpframe::Fit::Centre, &f)) {
    case bmpframe::Read::Bad:
      *error = f.error;
      return false;
    case bmpframe::Read::WrongSize:
      *error = path + ": 画像サイズ " + std::to_string(f.iw) + "x" + std::to_string(f.ih) + " が " +
               std::to_string(w) + "x" + std::to_string(h) + " より小さい";
      return false;
    case bmpframe::Read::Ok: break;
  }
  // Reached only on success, so a failed load leaves *out as it was.
  out->w = w;
  out->h = h;
  out->px = std::move(f.rgb);
  return true;
}

Rgb8 load_frame(const std::string& path, int w, int h) {
  Rgb8 out;
  std::string error;
  if (!try_load_frame(path, w, h, &out, &error)) fatal(error);
  return out;
}

std::vector<double> edge_magnitude(const double* L, int h, int w, size_t stride) {
  std::vector<double> e(static_cast<size_t>(h) * w);
  auto at = [&](int y, int x) { return L[(static_cast<size_t>(y) * w + x) * stride]; };
  // Each task writes only its own rows of e and only reads L, so rows can be split freely.
  loop_pool::parallel_for(static_cast<size_t>(h), 8, [&](size_t y0, size_t y1) {
    for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y) {
      // At a border the missing neighbour is the pixel itself, while the factor stays one half. A
      // row 0.2, 0.4, 0.8 gives gx of 0.1, 0.3, 0.2; a plane one pixel wide gives 0.
      int yu = y > 0 ? y - 1 : 0, yd = y + 1 < h ? y + 1 : h - 1;
      for (int x = 0; x < w; ++x) {
        int xl = x > 0 ? x - 1 : 0, xr = x + 1 < w ? x + 1 : w - 1;
        double gx = (at(y, xr) - at(y, xl)) * 0.5;
        double gy = (at(yd, x) - at(yu, x)) * 0.5;
        e[static_cast<size_t>(y) * w + x] = std::hypot(gx, gy);
      }
    }
  });
  return e;
}

std::vector<double> edge_magnitude(const Lab& lab) {
  return edge_magnitude(lab.px.data(), lab.h, lab.w, 3);
}

namespace {

// The centre term's Gaussian depends only on the picture size; every frame of a run shares it.
// Each size gets its own immutable table, so a caller keeps reading the one it was given while
// another size replaces it here.
std::shared_ptr<const std::vector<double>> centre_gauss(int h, int w) {
  // Only the latest size is kept, so alternating sizes rebuild the table at each change. The lock
  // is held during the build, so a second caller waits for the table instead of computing it
  // again.
  static std::mutex mu;
  static int ch = -1, cw = -1;
  static std::shared_ptr<const std::vector<double>> shared;
  std::lock_guard<std::mutex> lk(mu);
  if (!shared || ch != h || cw != w) {
    auto g = std::make_shared<std::vector<double>>(static_cast<size_t>(h) * w, 0.0);
    // The value is 1 at the centre; in a large picture it falls to about 0.13 at the middle of a
    // side and 0.017 in a corner.
    double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, sx = 0.35 * w, sy = 0.35 * h;
    for (int y = 0; y < h; ++y) {
      double ty = (y - cy) / sy;
      for (int x = 0; x < w; ++x) {
        double tx = (x - cx) / sx;
        (*g)[static_cast<size_t>(y) * w + x] = std::exp(-(tx * tx + ty * ty));
      }
    }
    shared = std::move(g);
    ch = h;
    cw = w;
  }
  return shared;
}

}  // namespace

std::vector<double> importance_map(const Lab& lab, double center_w, double edge_w,
                                   double skin_w) {
  size_t n = static_cast<size_t>(lab.h) * lab.w;
  std::vector<double> wt(n, 1.0);
  if (center_w > 0) {
    const std::shared_ptr<const std::vector<double>> g = centre_gauss(lab.h, lab.w);
    for (size_t i = 0; i < n; ++i) wt[i] += center_w * (*g)[i];
  }
  if (edge_w > 0) {
    std::vector<double> e = edge_magnitude(lab);
    // The edge term grows linearly and saturates at a gradient of 0.08: 0.04 adds half of edge_w,
    // 0.2 adds all of it. A gradient that is not a number adds nothing, since fmax then returns 0.
    for (size_t i = 0; i < n; ++i) wt[i] += edge_w * std::fmin(std::fmax(e[i] / 0.08, 0.0), 1.0);
  }
  if (skin_w > 0) {
    for (size_t i = 0; i < n; ++i) {
      double L = lab.px[i * 3], a = lab.px[i * 3 + 1], b = lab.px[i * 3 + 2];
      // Written as a negated range so that a lightness that is not a number is skipped too.
      if (!(L > 0.4 && L < 0.93)) continue;
      double chroma = std::hypot(a, b);
      // The lower bound drops near-greys, whose hue is unstable.
      if (!(chroma > 0.02 && chroma < 0.14)) continue;
      double hue = std::atan2(b, a) * (180.0 / M_PI);
      // Hue is in degrees from -180 to 180. For a = b = 0.05 the chroma is about 0.071 and the hue
      // 45, so a pixel of middle lightness gets the full skin_w.
      if (hue > 15 && hue < 80) wt[i] += skin_w;
    }
  }
  return wt;
}

std::vector<double> coarse_hist(const Rgb8& rgb) {
  size_t n = static_cast<size_t>(rgb.h) * rgb.w;
  std::vector<double> count(512, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &rgb.px[i * 3];
    // Each channel keeps 3 bits, red most significant: (200, 100, 30) gives 6, 3, 0 and bin 6 * 64
    // + 3 * 8 + 0 = 408.
    count[(p[0] >> 5) * 64 + (p[1] >> 5) * 8 + (p[2] >> 5)] += 1.0;
  }
  double total = static_cast<double>(n);
  for (double& c : count) c /= total;
  return count;
}

// The length of a sets the loop, so b must be at least as long. Equal histograms give 0, ones
// sharing no bin give 2.
double hist_l1(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

std::vector<int32_t> pixel_codes(const Rgb8& rgb) {
  // Built once on the first call and only read afterwards. For example, 100 maps to 12 (12.16) and
  // 128 to 16 (15.56).
  static const struct Table {
    int32_t v[256];
    Table() {
      for (int i = 0; i < 256; ++i) v[i] = static_cast<int32_t>(round_clip(i * 31 / 255.0, 0, 31));
    }
  } t5;
  size_t n = static_cast<size_t>(rgb.h) * rgb.w;
  std::vector<int32_t> codes(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &rgb.px[i * 3];
    codes[i] = static_cast<int32_t>(rgb5_to_code(t5.v[p[0]], t5.v[p[1]], t5.v[p[2]]));
  }
  return codes;
}

ColourBins colour_bins(const std::vector<int32_t>& codes, const std::vector<double>& wt) {
  // Codes index the table directly, so each must lie in 0..32767, and wt needs a weight for every
  // code.
  std::vector<double> hw(32768, 0.0);
  for (size_t i = 0; i < codes.size(); ++i) hw[codes[i]] += wt[i];
  ColourBins bins;
  // Scanning by code yields the bins in ascending order without a sort.
  for (int c = 0; c < 32768; ++c)
    if (hw[c] != 0.0) {
      bins.codes.push_back(c);
      bins.wts.push_back(hw[c]);
    }
  return bins;
}

}  // namespace quant64
