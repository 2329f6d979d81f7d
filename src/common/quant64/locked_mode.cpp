/*
 * Keeps palette entries steady from frame to frame: those the previous frame's pixels used stay
 * locked, and the others are searched anew. locked_palette_step has to see the frames in order,
 * since it reads st.prev_codes, st.prev_used and st.prev_idx and then replaces them. It only
 * assigns pixels and adds the frame to a list; flush_locked_frames later turns that list into
 * files, rows and progress lines.
 */
#include "common/quant64/locked_mode.h"

#include <algorithm>
#include <sstream>
#include <limits>
#include <numeric>

#include "common/loop_pool.h"
#include "common/quant64/distance.h"
#include "common/quant64/finish_frame.h"
#include "common/quant64/palette_locked.h"
#include "common/quant64/pixel_assign.h"
#include "common/quant64/usage_cap.h"

namespace quant64 {

std::vector<uint8_t> limit_changes(const std::vector<uint8_t>& locked,
                                   const std::vector<int64_t>& prev_codes, const Lab& lab,
                                   const std::vector<double>& wt, long long max_change) {
  const size_t k = prev_codes.size(), n = static_cast<size_t>(lab.h) * lab.w;
  const std::vector<double> cent = codes_to_lab(prev_codes);
  const std::shared_ptr<const NearestIndex> search = palette_index(cent);
  std::vector<int32_t> near(n);
  loop_pool::parallel_for(n, 512, [&](size_t i0, size_t i1) {
    double d;
    int hint = -1;
    for (size_t i = i0; i < i1; ++i) {
      const double* p = &lab.px[i * 3];
      // A pixel that repeats the one before it in the chunk takes that pixel's entry, still held
      // in hint, without a search.
      near[i] = repeats_previous(p, i, i0) ? hint : (hint = search->nearest(p, &d, hint));
    }
  });
  std::vector<double> score(k, 0.0);
  for (size_t i = 0; i < n; ++i) score[near[i]] += wt[i];
  // Infinity sorts the locked entries behind all open ones with a finite score, so the loop below
  // reaches the open ones first.
  for (size_t e = 0; e < k; ++e)
    if (locked[e]) score[e] = std::numeric_limits<double>::infinity();
  std::vector<size_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return score[a] < score[b]; });
  std::vector<uint8_t> out(k, 1);
  // Scores {inf, 3, 0, 7} with max_change 2 give the order 2, 1, 3, 0, so entries 2 and 1 stay
  // open and 3 becomes locked.
  for (long long j = 0; j < max_change && j < static_cast<long long>(k); ++j) out[order[j]] = 0;
  out[0] = 1;
  return out;
}

void locked_palette_step(RunState& st, FrameData& fr, std::vector<AssignedFrame>& done) {
  const QuantOptions& a = st.args;
  const size_t k = static_cast<size_t>(st.K);
  std::vector<int64_t> base = st.prev_codes ? *st.prev_codes : std::vector<int64_t>(k, 0);
  std::vector<uint8_t> locked = st.prev_used ? *st.prev_used : std::vector<uint8_t>(k, 0);
  if (fr.cut && (a.cut_unlock || a.v9990_free)) std::fill(locked.begin(), locked.end(), 0);
  // Set after the fill, which clears entry 0 along with the rest.
  locked[0] = 1;
  // A max_change of 0 means no limit, and the first frame has no old colours to score.
  if (a.max_change != 0 && st.prev_codes &&
      std::count(locked.begin(), locked.end(), 0) > a.max_change)
    locked = limit_changes(locked, *st.prev_codes, fr.lab, fr.wt, a.max_change);

  base[0] = 0;
  std::vector<int64_t> codes =
      quantize_palette_locked(fr.bins.codes, fr.bins.wts, base, locked, a.iters, st.rng);
  const std::vector<double> pal_lab = codes_to_lab(codes);
  // The cap of K - min_free entries is what leaves room for new colours: an entry no pixel uses is
  // open in the next frame.
  const std::vector<uint8_t> allowed = limit_usage(fr.lab, fr.wt, pal_lab, st.K - a.min_free);
  long long changed = st.K;
  if (st.prev_codes) {
    changed = 0;
    for (size_t e = 0; e < k; ++e) changed += codes[e] != (*st.prev_codes)[e];
  }
  // finish_frame's pixel assignment here; its outputs are made later, in parallel.
  const FrameOptions& o = st.opts;
  const std::vector<uint8_t>* prev = fr.cut || !st.prev_idx ? nullptr : &*st.prev_idx;
  std::vector<uint8_t> idx = assign_pixels(fr.lab, pal_lab, o.dither, o.strength, prev,
                                           o.hysteresis, &allowed, o.dither_space);

  // These flags become the next frame's locks; entry 0 is set even when no pixel has it.
  std::vector<uint8_t> used(k, 0);
  for (uint8_t v : idx) used[v] = 1;
  used[0] = 1;
  AssignedFrame f;
  f.n = fr.n;
  // The pixels are moved out only now, as the limit, the cap and the assignment above all read
  // fr.lab.
  f.rgb = std::move(fr.rgb);
  f.lab = std::move(fr.lab);
  f.codes = codes;
  // Copied, like the codes, because the originals move into the carried state below.
  f.idx = idx;
  f.cut = fr.cut;
  f.changed = changed;
  f.used = std::count(used.begin(), used.end(), 1);
  done.push_back(std::move(f));
  // prev points at st.prev_idx, so the state may be replaced only after assign_pixels and the
  // count of changes have read it.
  st.prev_idx = std::move(idx);
  st.prev_used = std::move(used);
  st.prev_codes = std::move(codes);
}

void flush_locked_frames(RunState& st, std::vector<AssignedFrame>& done) {
  const std::vector<FrameOutput> outs = make_outputs(done, st.opts);
  for (size_t i = 0; i < done.size(); ++i) {
    write_outputs(outs[i]);
    const StatsRow& row = outs[i].row;
    st.rows.push_back(row);
    const long long n = done[i].n;
    if (st.progress.due(n)) {
      std::ostringstream tail;
      tail << "  cut=" << row.scene_cut << "  changed=" << pad3(row.changed)
           << "  used=" << done[i].used << "  dEpal=" << de_shown(row.de_pal)
           << "  dEyjk=" << de_shown(row.de_yjk);
      st.progress.line("", n, tail.str());
    }
  }
  done.clear();
}

}  // namespace quant64
