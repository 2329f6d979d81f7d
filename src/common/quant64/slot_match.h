#pragma once
// Slot matching: the new palette put into the previous palette's slots.
#include <cstdint>
#include <vector>

namespace quant64 {

/// `new_codes` rearranged into the slots of `prev_codes` (both K distinct codes) so that the
/// total squared Oklab distance between each slot's new and previous colour is minimal. With
/// `keep_thresh` > 0 every slot whose new colour lies closer than `keep_thresh` to its previous
/// one gets its previous code back — all such slots, or none when that would repeat a code.
std::vector<int64_t> match_order(const std::vector<int64_t>& new_codes,
                                 const std::vector<int64_t>& prev_codes, double keep_thresh);

}  // namespace quant64
