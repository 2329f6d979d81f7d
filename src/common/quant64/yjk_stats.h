#pragma once
// Error statistics of a frame: the picture a plain SCREEN12 YJK coding would show, and the mean
// Oklab distance between two pictures.
#include <cstdint>
#include <vector>

#include "common/quant64/colour.h"

namespace quant64 {

/// 15-bit code of every pixel of the YJK round trip of `rgb8`: h rows of w4 = 4 * (w / 4)
/// columns (groups of four pixels share J and K).
std::vector<int32_t> yjk_codes(const Rgb8& rgb8);
/// The YJK round trip of `rgb8` as 8-bit RGB, h x w4.
Rgb8 yjk_simulate(const Rgb8& rgb8);
/// 100 x the mean Euclidean Oklab distance between `lab_a` and the 8-bit picture `rgb8_b`.
double mean_delta(const Lab& lab_a, const Rgb8& rgb8_b);
/// mean_delta against a picture already in Oklab; `b` holds lab_a.h x lab_a.w points. With
/// `cols` < lab_a.w only the first `cols` columns of lab_a take part (b is then h x cols); no
/// columns at all give 0.
double mean_delta_lab(const Lab& lab_a, const double* b, int cols);

}  // namespace quant64
