#pragma once
// The records of one quantiser run: its options, the options record every finished frame
// receives, one analysed frame, the statistics rows and the state carried from frame to frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/quant64/colour.h"
#include "common/quant64/frame_analysis.h"
#include "common/quant64/frame_progress.h"
#include "common/quant64/rng.h"

namespace quant64 {

/// The parsed command line (option names with '_' for '-').
struct QuantOptions {
  std::string src, out, pattern;
  long long width = 156, height = 86, colors = 64, iters = 12;
  std::string dither = "none";
  double dither_strength = 0.5;
  std::string dither_space = "linear";
  double hysteresis = 0.006, keep_thresh = 0.01, scene_thresh = 0.5;
  double center_weight = 0.5, edge_weight = 0.5, skin_weight = 0.5;
  bool preview = false;
  long long preview_scale = 3, jobs = 0;
  bool v9990_free = false, v9990_safe = false;
  long long min_free = 16;  ///< settled: 4 with --v9990-free, else 16, unless given
  long long max_change = 0;
  bool cut_unlock = false;
  long long start = 0, count = 0;
};

/// The options record `opts` handed to finish_frame and to every dither job.
struct FrameOptions {
  std::string out;
  int width = 0, height = 0;
  std::string dither = "none";
  double strength = 0.5, hysteresis = 0.006;
  std::string dither_space = "linear";
  bool preview = false;
  int preview_scale = 3;
};

/// One statistics row; the two dE fields are their three-decimal texts.
struct StatsRow {
  long long n = 0;
  int scene_cut = 0;
  long long changed = 0;
  std::string de_pal, de_yjk;
};

/// A deferred dither job of the free-palette mode: no pixels, the frame is read again.
struct DitherJob {
  long long n = 0;
  std::string path;
  std::vector<int64_t> codes;
  bool cut = false;
  long long changed = 0;
  FrameOptions o;
};

/// One frame after the analysis of the frame loop.
struct FrameData {
  long long n = 0;   ///< position in the processed list
  std::string path;  ///< its file
  Rgb8 rgb;          ///< the centred W x H crop
  Lab lab;           ///< rgb in Oklab
  std::vector<double> hist;  ///< coarse histogram
  bool cut = false;          ///< scene cut (the first frame always is one)
  std::vector<double> wt;    ///< importance of every pixel
  ColourBins bins;           ///< weighted histogram of the 15-bit codes
};

/// Everything a run carries from frame to frame.
struct RunState {
  QuantOptions args;
  FrameOptions opts;
  long long K = 64;
  FrameProgress progress;  ///< the frame loop's lines, held while the number of frames is unknown
  bool safe = false;    ///< a locked-palette mode (--v9990-safe or --v9990-free)
  bool use_dither = false;
  Rng rng;
  std::optional<std::vector<double>> prev_hist;
  std::optional<std::vector<int64_t>> prev_codes;
  std::optional<std::vector<uint8_t>> prev_used;
  std::optional<std::vector<uint8_t>> prev_idx;
  std::vector<StatsRow> rows;
  std::vector<DitherJob> jobs;
};

}  // namespace quant64
