#pragma once
// Palette usage cap: which entries a frame's pixels may use so that at most `cap` are in use.
#include <cstdint>
#include <vector>

#include "common/quant64/colour.h"

namespace quant64 {

/// The mask of entries the frame may use (entry 0 always in it, at most `cap` >= 1 entries):
/// the entries some pixel would choose, with the cheapest ones (importance x distance to the
/// pixels' next choice) banned, a few per pass, until no more than `cap` remain.
/// `pal_lab` holds K Oklab points; `wt` one weight per pixel of `lab`.
std::vector<uint8_t> limit_usage(const Lab& lab, const std::vector<double>& wt,
                                 const std::vector<double>& pal_lab, long long cap);

/// How many entries one pass bans when `used` entries are in use and `cap` are allowed: half
/// the excess rounded up, at least one.
long long bans_per_pass(long long used, long long cap);

}  // namespace quant64
