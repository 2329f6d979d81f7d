#pragma once
// Finishing one frame once its palette is known: pixel assignment, the quantised frame file,
// the error statistics and the comparison image.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/quant64/run_state.h"

namespace quant64 {

/// Assigns the pixels of frame n, writes `o.out`/frames/NNNNNN.bin (indices, then K x R5 G5 B5)
/// and, when `o.preview`, the comparison PNG; returns the index picture and the statistics row.
/// `prev_idx` (hysteresis) and `allowed` (usable entries) may be null. Ends the run with a
/// message when a file cannot be written.
std::pair<std::vector<uint8_t>, StatsRow> finish_frame(long long n, const Rgb8& rgb, const Lab& lab,
                                                       const std::vector<int64_t>& codes, bool cut,
                                                       long long changed, const FrameOptions& o,
                                                       const std::vector<uint8_t>* prev_idx,
                                                       const std::vector<uint8_t>* allowed = nullptr);

/// Frame number as a file name: at least six digits, zero-padded, then `ext`.
std::string frame_file_name(long long n, const std::string& ext);
/// A row's three-decimal dE text shown with two decimals (rounded a second time).
std::string de_shown(const std::string& de_text);
/// A number right-aligned in a field three characters wide (wider numbers in full).
std::string pad3(long long v);

}  // namespace quant64
