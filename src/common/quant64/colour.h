#pragma once
// Colour spaces of the quantiser: 8-bit sRGB, linear light, Oklab and 15-bit colour codes, and
// the module's constant tables. Every conversion is plain double arithmetic; the tables are built
// once when the program loads and are read-only afterwards (any thread may read them).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quant64 {

/// A picture of h rows by w columns of 8-bit R, G, B, row-major (3 bytes per pixel).
struct Rgb8 {
  int h = 0, w = 0;
  std::vector<uint8_t> px;
};

/// A picture of h rows by w columns of Oklab (L, a, b) doubles, row-major (3 per pixel).
struct Lab {
  int h = 0, w = 0;
  std::vector<double> px;
};

/// Oklab matrix from linear sRGB to LMS (published ten-decimal coefficients).
extern const double M1[3][3];
/// Oklab matrix from cube-rooted LMS to (L, a, b).
extern const double M2[3][3];
/// Inverses of M1 and M2, computed numerically at load.
extern const double (&M1I)[3][3];
extern const double (&M2I)[3][3];
/// (R5, G5, B5) of every 15-bit code, 32768 rows of 3 (row i = code i; R5 slowest).
extern const std::vector<int64_t> ALL15;
/// Oklab colour of every 15-bit code, 32768 rows of 3 doubles.
extern const std::vector<double> LAB15;
/// The 27 offsets (dR, dG, dB) in {-1,0,1}^3, lexicographic; (0,0,0) is row 13.
extern const int NEIGH[27][3];
/// Ordered-dither thresholds, first index the row (y), second the column (x).
extern const double BAYER2[2][2];
extern const double BAYER4[4][4];
/// srgb_to_linear of every byte value 0..255 (the same numbers the formula gives).
extern const double (&SRGB8_TO_LINEAR)[256];

/// Oklab point of a 15-bit code (row of LAB15).
inline const double* lab15(int64_t code) { return &LAB15[static_cast<size_t>(code) * 3]; }

/// Real cube root with the sign kept, within 0.667 units in the last place, the same on every
/// machine.
double cube_root(double x);
/// sRGB value on the 0..255 scale to linear light (IEC 61966-2-1 decoding curve, unclipped).
double srgb_to_linear(double c);
/// Linear light to sRGB on the 0..255 scale, clipped to 0..1 first, not rounded.
double linear_to_srgb(double c);
/// One linear RGB colour to Oklab (input not clipped).
void linear_to_oklab(const double lin[3], double lab[3]);
/// One Oklab colour to linear RGB (not clipped).
void oklab_to_linear(const double lab[3], double lin[3]);
/// One 8-bit (or 0..255 double) sRGB colour to Oklab.
void srgb8_to_oklab(const double rgb[3], double lab[3]);
/// One Oklab colour to sRGB 0..255, unrounded, clipped in linear light.
void oklab_to_srgb8(const double lab[3], double rgb[3]);

/// n colours of 3 bytes each to n Oklab points (3 doubles each).
std::vector<double> srgb8_to_oklab(const uint8_t* rgb, size_t n);
/// A whole picture to Oklab.
Lab srgb8_to_oklab(const Rgb8& img);

/// 5-bit channel value to the 8-bit scale: round(v * 255 / 31), half to even.
double c5_to_c8(int64_t v);
/// (R5, G5, B5) to the 15-bit code, no masking or range check.
inline int64_t rgb5_to_code(int64_t r, int64_t g, int64_t b) { return (r << 10) | (g << 5) | b; }
/// 15-bit code to (R5, G5, B5); bits above bit 14 are ignored.
inline void code_to_rgb5(int64_t code, int64_t rgb5[3]) {
  rgb5[0] = (code >> 10) & 31;
  rgb5[1] = (code >> 5) & 31;
  rgb5[2] = code & 31;
}

/// The 15-bit code nearest to one Oklab point among the 27 neighbours of its rounded sRGB
/// colour (first in NEIGH order among equal distances).
int64_t snap_to_15bit(const double lab[3]);
/// snap_to_15bit of n points (3 doubles each).
std::vector<int64_t> snap_to_15bit(const double* lab, size_t n);

/// Rounds half to even and limits to lo..hi; NaN gives lo. Safe for any double.
int64_t round_clip(double v, int64_t lo, int64_t hi);

}  // namespace quant64
