#pragma once
// The free-palette mode (neither --v9990-safe nor --v9990-free): a palette of its own for every
// frame, matched to the previous frame's slots, and the deferred dither pass.
#include "common/quant64/run_state.h"

namespace quant64 {

/// The free-palette step of the frame loop for one analysed frame: palette search, slot
/// matching or lightness order, then finish_frame at once or a dither job in `st.jobs`.
void free_palette_step(RunState& st, FrameData& fr);
/// After the last frame, before size.txt and stats.csv: runs the deferred dither jobs when
/// `st.use_dither` is set and `st.jobs` is not empty, appending their rows in frame order.
void dither_pass(RunState& st);

}  // namespace quant64
