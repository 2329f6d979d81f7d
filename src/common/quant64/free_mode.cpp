/*
 * Gives every frame a palette of its own, continuing from the previous frame's codes unless the
 * frame is a cut or the first one. free_palette_step has to run frame by frame, because
 * st.prev_codes, st.prev_idx and st.rng carry over from one call to the next. With st.use_dither
 * set it only queues a job, and dither_pass later works off the queue with a pool of threads;
 * otherwise the frame is finished at once.
 */
#include "common/quant64/free_mode.h"

#include <algorithm>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "common/quant64/colour.h"
#include "common/quant64/finish_frame.h"
#include "common/quant64/palette_free.h"
#include "common/quant64/slot_match.h"
#include "common/quant64/worker_pool.h"

namespace quant64 {

std::vector<int64_t> order_by_lightness(const std::vector<int64_t>& codes) {
  std::vector<size_t> order(codes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return lab15(codes[a])[0] < lab15(codes[b])[0]; });
  std::vector<int64_t> out(codes.size());
  for (size_t i = 0; i < order.size(); ++i) out[i] = codes[order[i]];
  return out;
}

long long dither_workers(long long jobs) {
  if (jobs > 0) return jobs;
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

StatsRow dither_job(const DitherJob& job) {
  Rgb8 rgb;
  std::string error;
  if (!try_load_frame(job.path, job.o.width, job.o.height, &rgb, &error))
    throw std::runtime_error(error);
  const Lab lab = srgb8_to_oklab(rgb);
  // The null stands for the previous frame's indices: jobs share the pool, so the frame before may
  // not be finished yet.
  return finish_frame(job.n, rgb, lab, job.codes, job.cut, job.changed, job.o, nullptr).second;
}

void free_palette_step(RunState& st, FrameData& fr) {
  const QuantOptions& a = st.args;
  const size_t k = static_cast<size_t>(st.K);
  const std::vector<int64_t>* init = fr.cut || !st.prev_codes ? nullptr : &*st.prev_codes;
  std::vector<int64_t> codes = quantize_palette(fr.bins.codes, fr.bins.wts, k, init, a.iters, st.rng);
  // Without a starting palette all K slots count as changed. Otherwise slots are compared after
  // matching: old codes {5, 9} against new codes {5, 12} give 1.
  long long changed = st.K;
  if (init) {
    codes = match_order(codes, *init, a.keep_thresh);
    changed = 0;
    for (size_t e = 0; e < k; ++e) changed += codes[e] != (*init)[e];
  } else {
    codes = order_by_lightness(codes);
  }
  const bool progress = st.progress.due(fr.n);

  if (st.use_dither) {
    // The job gets a copy of codes, because the original is moved into st.prev_codes below.
    st.jobs.push_back(DitherJob{fr.n, fr.path, codes, fr.cut, changed, st.opts});
    if (progress)
      st.progress.line("[palette] ", fr.n,
                       std::string("  cut=") + (fr.cut ? "1" : "0") + "  changed=" + pad3(changed));
  } else {
    // Null on a cut or the first frame, so the pixels are not held to the indices of an unrelated
    // picture.
    const std::vector<uint8_t>* prev = fr.cut || !st.prev_idx ? nullptr : &*st.prev_idx;
    auto [idx, row] = finish_frame(fr.n, fr.rgb, fr.lab, codes, fr.cut, changed, st.opts, prev);
    st.rows.push_back(row);
    st.prev_idx = std::move(idx);
    if (progress)
      st.progress.line("", fr.n,
                       "  cut=" + std::to_string(row.scene_cut) + "  changed=" + pad3(changed) +
                           "  dEpal=" + de_shown(row.de_pal) + "  dEyjk=" + de_shown(row.de_yjk));
  }
  st.prev_codes = std::move(codes);
}

void dither_pass(RunState& st) {
  if (!st.use_dither || st.jobs.empty()) return;
  const long long nj = dither_workers(st.args.jobs);
  const size_t total = st.jobs.size();
  std::cout << "[dither] " << total << " frames, " << nj << " process(es)" << std::endl;
  // The pool never starts more threads than there are chunks of jobs.
  const int threads = static_cast<int>(std::min<long long>(nj, 1 << 20));
  pool_map<StatsRow>(threads, st.jobs, dither_job, [&](size_t i, const StatsRow& row) {
    st.rows.push_back(row);
    // i counts jobs from 0, so a queue of 120 reports 1, 51, 101 and 120.
    if (i % 50 == 0 || i == total - 1)
      std::cout << "[dither] " << (i + 1) << "/" << total << "  dEpal=" << de_shown(row.de_pal)
                << "  dEyjk=" << de_shown(row.de_yjk) << std::endl;
  });
  st.jobs.clear();
}

}  // namespace quant64
