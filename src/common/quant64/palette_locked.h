#pragma once
// Palette search with locked entries: weighted k-means in Oklab over the frame's colour bins,
// seeded k-means++-style against the locked colours, every centre snapped to a 15-bit code.
#include <cstdint>
#include <vector>

#include "common/quant64/rng.h"

namespace quant64 {

/// The frame's K codes: locked entries keep their code from `base_codes`, the open entries are
/// drawn from the bins (one weighted choice each, ascending entry order) and refined by at most
/// `iters` k-means rounds; the open codes come back distinct from one another and from every
/// locked code.
std::vector<int64_t> quantize_palette_locked(const std::vector<int64_t>& bin_codes,
                                             const std::vector<double>& bin_wts,
                                             const std::vector<int64_t>& base_codes,
                                             const std::vector<uint8_t>& locked, long long iters,
                                             Rng& rng);

/// The Oklab points of a list of codes (3 doubles each).
std::vector<double> codes_to_lab(const std::vector<int64_t>& codes);

}  // namespace quant64
