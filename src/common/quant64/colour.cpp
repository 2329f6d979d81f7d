#include "common/quant64/colour.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace quant64 {

namespace {

struct Mat3 {
  double m[3][3];
};

// Gauss-Jordan elimination with partial pivoting on [A | I].
Mat3 invert(const double a[3][3]) {
  double w[3][6];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 6; ++j) w[i][j] = j < 3 ? a[i][j] : (j - 3 == i ? 1.0 : 0.0);
  for (int col = 0; col < 3; ++col) {
    int piv = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::fabs(w[r][col]) > std::fabs(w[piv][col])) piv = r;
    if (piv != col)
      for (int j = 0; j < 6; ++j) std::swap(w[piv][j], w[col][j]);
    double d = w[col][col];
    for (int j = 0; j < 6; ++j) w[col][j] /= d;
    for (int r = 0; r < 3; ++r) {
      if (r == col) continue;
      double f = w[r][col];
      if (f == 0.0) continue;
      for (int j = 0; j < 6; ++j) w[r][j] -= f * w[col][j];
    }
  }
  Mat3 out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = w[i][j + 3];
  return out;
}

inline void mul3(const double m[3][3], const double v[3], double out[3]) {
  double x = v[0], y = v[1], z = v[2];
  out[0] = m[0][0] * x + m[0][1] * y + m[0][2] * z;
  out[1] = m[1][0] * x + m[1][1] * y + m[1][2] * z;
  out[2] = m[2][0] * x + m[2][1] * y + m[2][2] * z;
}

inline double cube(double v) { return v * v * v; }

std::vector<int64_t> build_all15() {
  std::vector<int64_t> t(32768 * 3);
  size_t i = 0;
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b) {
        t[i++] = r;
        t[i++] = g;
        t[i++] = b;
      }
  return t;
}

const Mat3 kM1I = invert(M1);
const Mat3 kM2I = invert(M2);

struct ByteTable {
  double v[256];
};
ByteTable build_lin8() {
  ByteTable t;
  for (int i = 0; i < 256; ++i) t.v[i] = srgb_to_linear(static_cast<double>(i));
  return t;
}
const ByteTable kLin8 = build_lin8();

}  // namespace

// Real cube root, sign kept, within 0.667 units in the last place: a bit-level first guess, a
// polynomial step to about 23 bits, rounding to 22 bits, one Newton step in double (the
// classic method of the BSD C libraries). Our own so that every machine gets the same bits.
double cube_root(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  uint32_t hx = static_cast<uint32_t>(bits >> 32) & 0x7fffffff;
  if (hx >= 0x7ff00000) return x + x;  // NaN and infinities
  double t;
  uint64_t tb;
  if (hx < 0x00100000) {  // zero or subnormal
    double y = x * 0x1p54;
    std::memcpy(&bits, &y, sizeof bits);
    hx = static_cast<uint32_t>(bits >> 32) & 0x7fffffff;
    if (hx == 0) return x;
    hx = hx / 3 + 696219795u;
  } else {
    hx = hx / 3 + 715094163u;
  }
  tb = (bits & (uint64_t{1} << 63)) | (static_cast<uint64_t>(hx) << 32);
  std::memcpy(&t, &tb, sizeof t);
  double r = (t * t) * (t / x);
  t = t * ((1.87595182427177009643 + r * (-1.88497979543377169875 + r * 1.621429720105354466140)) +
           ((r * r) * r) * (-0.758397934778766047437 + r * 0.145996192886612446982));
  std::memcpy(&tb, &t, sizeof tb);
  tb = (tb + 0x80000000u) & 0xffffffffc0000000ULL;
  std::memcpy(&t, &tb, sizeof t);
  double s = t * t;
  r = x / s;
  double w = t + t;
  r = (r - t) / (w + r);
  return t + t * r;
}

const double M1[3][3] = {{0.4122214708, 0.5363325363, 0.0514459929},
                         {0.2119034982, 0.6806995451, 0.1073969566},
                         {0.0883024619, 0.2817188376, 0.6299787005}};
const double M2[3][3] = {{0.2104542553, 0.7936177850, -0.0040720468},
                         {1.9779984951, -2.4285922050, 0.4505937099},
                         {0.0259040371, 0.7827717662, -0.8086757660}};
const double (&M1I)[3][3] = kM1I.m;
const double (&M2I)[3][3] = kM2I.m;
const double (&SRGB8_TO_LINEAR)[256] = kLin8.v;

const std::vector<int64_t> ALL15 = build_all15();

namespace {
std::vector<double> build_lab15() {
  std::vector<double> t(32768 * 3);
  for (size_t i = 0; i < 32768; ++i) {
    double rgb[3] = {c5_to_c8(ALL15[i * 3]), c5_to_c8(ALL15[i * 3 + 1]), c5_to_c8(ALL15[i * 3 + 2])};
    srgb8_to_oklab(rgb, &t[i * 3]);
  }
  return t;
}
}  // namespace

const std::vector<double> LAB15 = build_lab15();

const int NEIGH[27][3] = {
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
    {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, -1}, {0, 0, 0},
    {0, 0, 1},    {0, 1, -1},  {0, 1, 0},   {0, 1, 1},   {1, -1, -1}, {1, -1, 0}, {1, -1, 1},
    {1, 0, -1},   {1, 0, 0},   {1, 0, 1},   {1, 1, -1},  {1, 1, 0},  {1, 1, 1}};

const double BAYER2[2][2] = {{0 / 4.0, 2 / 4.0}, {3 / 4.0, 1 / 4.0}};
const double BAYER4[4][4] = {{0 / 16.0, 8 / 16.0, 2 / 16.0, 10 / 16.0},
                             {12 / 16.0, 4 / 16.0, 14 / 16.0, 6 / 16.0},
                             {3 / 16.0, 11 / 16.0, 1 / 16.0, 9 / 16.0},
                             {15 / 16.0, 7 / 16.0, 13 / 16.0, 5 / 16.0}};

double srgb_to_linear(double c) {
  double s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double c) {
  c = std::fmin(std::fmax(c, 0.0), 1.0);
  double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
  return 255.0 * s;
}

void linear_to_oklab(const double lin[3], double lab[3]) {
  double lms[3];
  mul3(M1, lin, lms);
  for (double& v : lms) v = cube_root(v);
  mul3(M2, lms, lab);
}

void oklab_to_linear(const double lab[3], double lin[3]) {
  double lms[3];
  mul3(M2I, lab, lms);
  for (double& v : lms) v = cube(v);
  mul3(M1I, lms, lin);
}

void srgb8_to_oklab(const double rgb[3], double lab[3]) {
  double lin[3] = {srgb_to_linear(rgb[0]), srgb_to_linear(rgb[1]), srgb_to_linear(rgb[2])};
  linear_to_oklab(lin, lab);
}

void oklab_to_srgb8(const double lab[3], double rgb[3]) {
  double lin[3];
  oklab_to_linear(lab, lin);
  for (int c = 0; c < 3; ++c) rgb[c] = linear_to_srgb(lin[c]);
}

std::vector<double> srgb8_to_oklab(const uint8_t* rgb, size_t n) {
  std::vector<double> out(n * 3);
  for (size_t i = 0; i < n; ++i) {
    double lin[3] = {kLin8.v[rgb[i * 3]], kLin8.v[rgb[i * 3 + 1]], kLin8.v[rgb[i * 3 + 2]]};
    linear_to_oklab(lin, &out[i * 3]);
  }
  return out;
}

Lab srgb8_to_oklab(const Rgb8& img) {
  Lab out;
  out.h = img.h;
  out.w = img.w;
  out.px = srgb8_to_oklab(img.px.data(), static_cast<size_t>(img.h) * img.w);
  return out;
}

double c5_to_c8(int64_t v) { return std::nearbyint(static_cast<double>(v) * 255.0 / 31.0); }

int64_t round_clip(double v, int64_t lo, int64_t hi) {
  double r = std::nearbyint(v);
  if (!(r >= static_cast<double>(lo))) return lo;  // also NaN
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(r);
}

int64_t snap_to_15bit(const double lab[3]) {
  double s8[3];
  oklab_to_srgb8(lab, s8);
  int64_t base[3];
  for (int c = 0; c < 3; ++c) base[c] = round_clip(s8[c] * 31.0 / 255.0, 0, 31);
  int64_t best_code = 0;
  double best = 0.0;
  for (int k = 0; k < 27; ++k) {
    int64_t ch[3];
    for (int c = 0; c < 3; ++c) {
      int64_t v = base[c] + NEIGH[k][c];
      ch[c] = v < 0 ? 0 : (v > 31 ? 31 : v);
    }
    int64_t code = rgb5_to_code(ch[0], ch[1], ch[2]);
    const double* q = lab15(code);
    double d0 = q[0] - lab[0], d1 = q[1] - lab[1], d2 = q[2] - lab[2];
    double d = d0 * d0 + d1 * d1 + d2 * d2;
    if (k == 0 || d < best) {
      best = d;
      best_code = code;
    }
  }
  return best_code;
}

std::vector<int64_t> snap_to_15bit(const double* lab, size_t n) {
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = snap_to_15bit(lab + i * 3);
  return out;
}

}  // namespace quant64
