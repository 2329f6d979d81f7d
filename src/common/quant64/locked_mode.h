#pragma once
// The locked-palette step of the frame loop (--v9990-safe / --v9990-free): entry 0 black, the
// previous frame's colours locked, a change limit, the palette search, the usage cap.
#include <cstdint>
#include <vector>

#include "common/quant64/run_state.h"

namespace quant64 {

/// The lock flags after the change limit: when more than `max_change` entries are open, only
/// the `max_change` open entries whose old colours (`prev_codes`) are nearest to the least
/// important pixels of the frame stay open; all others become locked, entry 0 always.
std::vector<uint8_t> limit_changes(const std::vector<uint8_t>& locked,
                                   const std::vector<int64_t>& prev_codes, const Lab& lab,
                                   const std::vector<double>& wt, long long max_change);

/// Runs the locked-palette step for one analysed frame: palette, cap, finish_frame, the
/// carried state and the progress line.
void locked_palette_step(RunState& st, FrameData& fr);

}  // namespace quant64
