#pragma once
// Frame input and the per-frame measures derived from it: the centred crop, the importance of
// every pixel, the lightness gradient and the coarse colour histogram used for scene cuts.
#include <string>
#include <vector>

#include "common/quant64/colour.h"

namespace quant64 {

/// Reads a frame file (an uncompressed 24-bit BMP) as 8-bit RGB and returns its centred w x h
/// window (no scaling). Returns false with a message naming the file when it is not such a file,
/// is cut short, or is smaller than w x h; memory is reserved only for the window.
bool try_load_frame(const std::string& path, int w, int h, Rgb8* out, std::string* error);
/// try_load_frame that ends the run with its message (status 1) on failure.
Rgb8 load_frame(const std::string& path, int w, int h);

/// Importance weight (>= 1) of every pixel: 1 plus a centre, an edge and a skin term; a weight
/// of 0 or below leaves its term out.
std::vector<double> importance_map(const Lab& lab, double center_w, double edge_w, double skin_w);
/// Half-central-difference gradient magnitude of an h x w plane (element (y, x) at
/// L[(y * w + x) * stride]), borders repeated.
std::vector<double> edge_magnitude(const double* L, int h, int w, size_t stride = 1);
/// edge_magnitude of the lightness plane (L channel) of an Oklab picture.
std::vector<double> edge_magnitude(const Lab& lab);
/// 512-bin histogram of the top three bits of R, G, B, normalised to sum 1.
std::vector<double> coarse_hist(const Rgb8& rgb);
/// Sum of absolute bin differences of two coarse histograms (0..2).
double hist_l1(const std::vector<double>& a, const std::vector<double>& b);

/// The frame's distinct 15-bit codes with their summed weights.
struct ColourBins {
  std::vector<int64_t> codes;  ///< ascending
  std::vector<double> wts;     ///< summed importance of the pixels of each code
};
/// 15-bit code of every pixel: each channel round(v * 31 / 255).
std::vector<int32_t> pixel_codes(const Rgb8& rgb);
/// Weighted histogram of the pixels' codes (weights summed in pixel order); bins of weight 0
/// are left out.
ColourBins colour_bins(const std::vector<int32_t>& codes, const std::vector<double>& wt);

}  // namespace quant64
