#pragma once
// The free-palette mode (neither --v9990-safe nor --v9990-free): a palette of its own for every
// frame, matched to the previous frame's slots, and the deferred dither pass.
#include "common/quant64/run_state.h"

namespace quant64 {

/// The free-palette step of the frame loop for one analysed frame (fr.n, fr.path, fr.rgb,
/// fr.lab, fr.cut, fr.bins are set; fr is cleared after the call): palette search, slot
/// matching or lightness order, then finish_frame at once (its row into st.rows, st.prev_idx
/// updated, progress line printed) or a dither job into st.jobs; st.prev_codes updated.
void free_palette_step(RunState& st, FrameData& fr);
/// After the last frame, before size.txt and stats.csv: runs the deferred dither jobs when
/// `st.use_dither` is set and `st.jobs` is not empty, appending their rows in frame order.
void dither_pass(RunState& st);

}  // namespace quant64
