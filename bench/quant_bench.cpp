// Speed of the palette quantiser on real frames. Point QXM_BENCH_FRAMES at a folder of
// 144 x 93 frames img_00001.bmp ... (bench/quant_speed.sh makes them from a video); without it
// the benchmarks are skipped. Items per second are frames per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/loop_pool.h"
#include "common/paths.h"
#include "common/quant64/distance.h"
#include "common/quant64/frame_analysis.h"
#include "common/quant64/frame_list.h"
#include "common/quant64/palette_locked.h"
#include "common/quant64/pixel_assign.h"
#include "common/quant64/usage_cap.h"
#include "tools.h"

namespace {

using namespace quant64;

// An unset variable makes getenv return null, which must not reach the std::string constructor, so
// it becomes the empty string here.
std::string frames_dir() {
  const char* d = std::getenv("QXM_BENCH_FRAMES");
  return d ? d : "";
}

// The list is made at the first call and kept for the life of the process. The run benchmarks and
// the stage benchmarks share it, and an empty list is what makes them skip.
const std::vector<std::string>& frame_files() {
  static const std::vector<std::string> files = frame_list(frames_dir(), "img_*.bmp", 0, 0);
  return files;
}

// One whole run of the sub-tool in this process, progress lines swallowed.
void run_tool(benchmark::State& state, const std::vector<std::string>& settings) {
  // Tested before anything is changed, so a skipped benchmark leaves the thread count as it was.
  if (frame_files().empty()) {
    state.SkipWithError("set QXM_BENCH_FRAMES to a folder of 144x93 frames");
    return;
  }
  // range(0) is the value registered with Arg below, 1 or 8.
  loop_pool::set_thread_count(static_cast<int>(state.range(0)));
  const std::string out = "/tmp/qxm_quant_bench_out";
  std::vector<std::string> argv = {"quant64", frames_dir(), out};
  argv.insert(argv.end(), settings.begin(), settings.end());
  std::ostringstream sink;
  for (auto _ : state) {
    // The redirection is undone straight after the run, so the benchmark library's own report
    // still reaches the real stdout.
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    quant64::main(argv);
    std::cout.rdbuf(old);
    // Emptied after each run, otherwise the swallowed text would pile up over the iterations.
    sink.str("");
  }
  // Each iteration counts every listed file once: one iteration over 300 files in 2 s shows as 150
  // items per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame_files().size()));
  loop_pool::set_thread_count(0);
}

void BM_Qx9Settings(benchmark::State& state) {
  run_tool(state, {"--width", "144", "--height", "93", "--v9990-free"});
}
void BM_Qx6Settings(benchmark::State& state) {
  run_tool(state, {"--width", "144", "--height", "93", "--colors", "256", "--v9990-free",
                   "--min-free", "16", "--max-change", "80", "--dither", "bayer2",
                   "--dither-strength", "0.2"});
}
// Real time is needed because work done on other threads is missing from the main thread's CPU
// time, which would flatter the run with 8 threads. One iteration is enough, as it already covers
// the whole folder.
BENCHMARK(BM_Qx9Settings)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Qx6Settings)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The stages of one frame, single-threaded, on a frame from the middle of the folder.
struct Frame {
  Rgb8 rgb;
  Lab lab;
  std::vector<double> wt;
  ColourBins bins;
  std::vector<int64_t> codes;
};
// Prepares the inputs of the stages once per palette size k and returns them from the cache
// afterwards, or null without frames. The benchmark library may call a benchmark function several
// times while it looks for an iteration count, and this keeps the preparation from being repeated.
const Frame* sample_frame(size_t k) {
  // Indexed directly by k, so 257 slots allow palettes of up to 256 entries. The vector is never
  // resized, which keeps the returned pointers valid.
  static std::vector<Frame> cache(257);
  if (frame_files().empty()) return nullptr;
  Frame& f = cache[k];
  // Empty codes mark a slot not yet filled; they are therefore assigned last.
  if (f.codes.empty()) {
    f.rgb = load_frame(frame_files()[frame_files().size() / 2], 144, 93);
    f.lab = srgb8_to_oklab(f.rgb);
    f.wt = importance_map(f.lab, 0.5, 0.5, 0.5);
    f.bins = colour_bins(pixel_codes(f.rgb), f.wt);
    std::vector<uint8_t> locked(k, 0);
    // Entry 0 is locked at code 0; the other k - 1 entries are left unlocked.
    locked[0] = 1;
    Rng rng;
    f.codes = quantize_palette_locked(f.bins.codes, f.bins.wts, std::vector<int64_t>(k, 0), locked,
                                      12, rng);
  }
  return &f;
}

void BM_FrameAnalysis(benchmark::State& state) {
  const Frame* f = sample_frame(64);
  if (!f) return state.SkipWithError("no frames");
  loop_pool::set_thread_count(1);
  for (auto _ : state) {
    Lab lab = srgb8_to_oklab(f->rgb);
    std::vector<double> wt = importance_map(lab, 0.5, 0.5, 0.5);
    // DoNotOptimize keeps the result alive, so the compiler cannot drop the work being timed.
    benchmark::DoNotOptimize(colour_bins(pixel_codes(f->rgb), wt));
  }
  loop_pool::set_thread_count(0);
}
BENCHMARK(BM_FrameAnalysis)->Unit(benchmark::kMicrosecond);

void BM_LimitUsage(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const Frame* f = sample_frame(k);
  if (!f) return state.SkipWithError("no frames");
  loop_pool::set_thread_count(1);
  // Converted outside the timed loop, so only limit_usage is measured. Its last argument is 48 for
  // k = 64 and 240 for k = 256.
  const std::vector<double> pal = codes_to_lab(f->codes);
  for (auto _ : state) benchmark::DoNotOptimize(limit_usage(f->lab, f->wt, pal, k - 16));
  loop_pool::set_thread_count(0);
}
BENCHMARK(BM_LimitUsage)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_AssignPixels(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const Frame* f = sample_frame(k);
  if (!f) return state.SkipWithError("no frames");
  loop_pool::set_thread_count(1);
  const std::vector<double> pal = codes_to_lab(f->codes);
  const char* dither = state.range(1) ? "bayer2" : "none";
  for (auto _ : state)
    benchmark::DoNotOptimize(assign_pixels(f->lab, pal, dither, 0.2, nullptr, 0.006, nullptr));
  loop_pool::set_thread_count(0);
}
// The first number is the palette size, the second switches the dither: 64 entries without, 256
// with bayer2. The second pair has the colour count, dither and strength that BM_Qx6Settings
// passes.
BENCHMARK(BM_AssignPixels)->Args({64, 0})->Args({256, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
