#pragma once
// Pixel assignment: every pixel of a frame gets the index of one palette entry, by nearest
// colour, by an ordered candidate dither, or by nearest colour with hysteresis.
#include <cstdint>
#include <string>
#include <vector>

#include "common/quant64/colour.h"

namespace quant64 {

/// Index picture (h x w bytes, row-major) of `lab` for the K Oklab palette colours `pal_lab`.
/// `dither` "none", "bayer2" or "bayer4" with `strength` > 0 dithers (error carried in `space`,
/// "linear" or "oklab"); otherwise nearest colour, kept on the previous index `prev_idx` (may be
/// null) while it is less than `hyst` farther than the best. `allowed` (may be null) bars the
/// entries whose flag is 0.
std::vector<uint8_t> assign_pixels(const Lab& lab, const std::vector<double>& pal_lab,
                                   const std::string& dither, double strength,
                                   const std::vector<uint8_t>* prev_idx, double hyst,
                                   const std::vector<uint8_t>* allowed,
                                   const std::string& space = "linear");

}  // namespace quant64
