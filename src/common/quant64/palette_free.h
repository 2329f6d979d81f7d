#pragma once
// Free palette search: weighted k-means in Oklab over the frame's colour bins with no locked
// entry, started from the previous frame's palette or from a weighted k-means++ seeding.
#include <cstdint>
#include <vector>

#include "common/quant64/rng.h"

namespace quant64 {

/// The frame's `k` distinct codes. A frame with no more bins than `k` takes its bin codes, then
/// the codes of `init_codes` (when given) that are not among them, then 0, 1, 2, … — no draw.
/// Otherwise the search starts from `init_codes`, or (null) from `kmeanspp_init` (k − 1 draws),
/// and runs at most `iters` k-means rounds, each centre snapped to a 15-bit code.
std::vector<int64_t> quantize_palette(const std::vector<int64_t>& bin_codes,
                                      const std::vector<double>& bin_wts, size_t k,
                                      const std::vector<int64_t>* init_codes, long long iters,
                                      Rng& rng);

/// Up to `k` seed points (3 doubles each, in the order chosen) among the bins' points `pts`:
/// the heaviest bin first (lowest index on equal weights), then one weighted draw per further
/// centre with probability weight × squared distance to the nearest centre chosen so far;
/// stops early when every bin is already a centre.
std::vector<double> kmeanspp_init(const std::vector<double>& pts, const std::vector<double>& wts,
                                  size_t k, Rng& rng);

}  // namespace quant64
