#pragma once
// The locked-palette step of the frame loop (--v9990-safe / --v9990-free): entry 0 black, the
// previous frame's colours locked, a change limit, the palette search, the usage cap.
#include <cstdint>
#include <vector>

#include "common/quant64/finish_frame.h"
#include "common/quant64/run_state.h"

namespace quant64 {

/// The lock flags after the change limit: when more than `max_change` entries are open, only
/// the `max_change` open entries whose old colours (`prev_codes`) are nearest to the least
/// important pixels of the frame stay open; all others become locked, entry 0 always.
std::vector<uint8_t> limit_changes(const std::vector<uint8_t>& locked,
                                   const std::vector<int64_t>& prev_codes, const Lab& lab,
                                   const std::vector<double>& wt, long long max_change);

/// Runs the locked-palette step for one analysed frame: locks, change limit, palette search,
/// usage cap and pixel assignment, and updates the carried state. The frame (its pixels moved
/// out of `fr`) joins `done`; its outputs follow in flush_locked_frames.
void locked_palette_step(RunState& st, FrameData& fr, std::vector<AssignedFrame>& done);
/// Makes the outputs of the frames in `done` (in parallel), writes them in frame order,
/// appends their rows and prints their progress lines; empties `done`.
void flush_locked_frames(RunState& st, std::vector<AssignedFrame>& done);

}  // namespace quant64
