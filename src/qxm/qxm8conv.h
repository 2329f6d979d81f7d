#pragma once
// The qxm8 command: SCREEN8 pictures (3 bits green, 3 bits red, 2 bits blue per pixel) with an
// optional ordered dither, written by the QXM writer.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxm8conv {

/// Format byte per shape key for SCREEN8 pictures: "A" 2, "B" 3.
extern const std::map<std::string, int> FMT8;
/// Output levels of the red and green fields: k x 255.0 / 7.0 for k = 0..7.
extern const std::vector<double> LEV_GR;
/// Output levels of the blue field: k x 255.0 / 7.0 for k = 0, 2, 4, 7.
extern const std::vector<double> LEV_B;
/// Ordered-dither matrices "bayer2", "bayer4", "bayer8" (square, row-major rows).
extern const std::map<std::string, std::vector<std::vector<int>>> BAYER;

/// Level index of each value: the upper neighbouring level of `lev` when the value's fractional
/// position between its two neighbours is strictly greater than its threshold, else the lower.
std::vector<int> quant(const std::vector<double>& v, const std::vector<double>& lev,
                       const std::vector<double>& thr);

/// SCREEN8 bytes (green x 32 + red x 4 + blue) of one frame of H rows x W columns x 3 (R G B).
/// `dither` is "none", "bayer2", "bayer4" or "bayer8"; `strength` scales the thresholds about 0.5.
std::vector<uint8_t> to_scr8(const uint8_t* rgb, int W, int H, const std::string& dither,
                             double strength);

}  // namespace qxm8conv
