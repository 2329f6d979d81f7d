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

/// A frame whose pixels have their entries, its outputs not yet made.
struct AssignedFrame {
  long long n = 0;
  Rgb8 rgb;
  Lab lab;
  std::vector<int64_t> codes;
  std::vector<uint8_t> idx;
  bool cut = false;
  long long changed = 0;
  long long used = 0;  ///< entries in use, for the progress line of the locked-palette modes
};

/// The files and the statistics row of one frame, made but not yet written.
struct FrameOutput {
  std::string bin_path, bin;  ///< the quantised frame
  std::string png_path, png;  ///< the comparison image (empty without preview)
  StatsRow row;
};

/// Makes the quantised frame bytes, the statistics row and (with `o.preview`) the PNG bytes.
FrameOutput make_outputs(long long n, const Rgb8& rgb, const Lab& lab,
                         const std::vector<int64_t>& codes, const std::vector<uint8_t>& idx,
                         bool cut, long long changed, const FrameOptions& o);
FrameOutput make_outputs(const AssignedFrame& f, const FrameOptions& o);
/// make_outputs of several frames at once, spread over the threads; results in list order.
std::vector<FrameOutput> make_outputs(const std::vector<AssignedFrame>& frames,
                                      const FrameOptions& o);
/// Writes one frame's files; ends the run with a message naming the file when one cannot be
/// written.
void write_outputs(const FrameOutput& out);

/// Frame number as a file name: at least six digits, zero-padded, then `ext`.
std::string frame_file_name(long long n, const std::string& ext);
/// A row's three-decimal dE text shown with two decimals (rounded a second time).
std::string de_shown(const std::string& de_text);
/// A number right-aligned in a field three characters wide (wider numbers in full).
std::string pad3(long long v);

}  // namespace quant64
