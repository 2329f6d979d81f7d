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

/// One deferred frame: reads its file again, assigns its pixels without hysteresis and writes
/// it by finish_frame. Returns its statistics row; throws with a message naming the file when
/// the frame can no longer be read.
StatsRow dither_job(const DitherJob& job);
/// `codes` ordered by the lightness L of their Oklab colours, ascending; equal L keeps the
/// lower index first.
std::vector<int64_t> order_by_lightness(const std::vector<int64_t>& codes);
/// Workers of the dither pass for --jobs `jobs`: itself when above 0, else the processors the
/// system reports (1 when it reports none).
long long dither_workers(long long jobs);

}  // namespace quant64
