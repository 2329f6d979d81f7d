#pragma once
// The steps both palette searches share: the weighted k-means++ draws and the k-means rounds
// (repair, nearest entry, weighted means, snap to 15-bit codes) over a frame's colour bins.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/quant64/rng.h"

namespace quant64 {

/// Lowers every d2[b] to the squared distance from bin b (point pts[b * 3 ..]) to point q,
/// summed channel by channel.
void lower_seed_distances(const std::vector<double>& pts, const double* q,
                          std::vector<double>& d2);

/// One seed draw: bin b with probability d2[b] × wts[b] over the sum of those products (added
/// in bin order into the scratch `p`); -1, with no draw, when that sum is not positive.
long long draw_seed(const std::vector<double>& d2, const std::vector<double>& wts,
                    std::vector<double>& p, Rng& rng);

/// The locked entries as the rounds see them: per bin its nearest locked entry and that
/// squared distance, found once since locked entries never move.
struct LockedNearest {
  const std::vector<uint8_t>* locked;  ///< per entry: 1 when it keeps its code
  const std::vector<int32_t>* idx;     ///< per bin: nearest locked entry
  const std::vector<double>* d;        ///< per bin: its squared distance
};

/// At most `iters` k-means rounds from `codes` over the bins (`pts` their Oklab points). Each
/// round repairs the codes (distinct, none -1), gives every bin its nearest open entry — a
/// locked entry wins when it is nearer, or as near with a lower index — sums the weights and
/// points per entry in bin order, and moves each open entry to its snapped weighted mean (-1
/// when no bin chose it); a round that changes nothing ends the search. Returns the repaired
/// codes of the last round. `locked` null: every entry is open.
std::vector<int64_t> kmeans_rounds(std::vector<int64_t> codes, const std::vector<double>& pts,
                                   const std::vector<int64_t>& bin_codes,
                                   const std::vector<double>& bin_wts, long long iters,
                                   const LockedNearest* locked = nullptr);

}  // namespace quant64
