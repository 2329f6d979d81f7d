#include "common/quant64/pixel_assign.h"

#include <algorithm>
#include <cmath>

#include "common/loop_pool.h"
#include "common/quant64/distance.h"
#include "common/quant64/frame_analysis.h"

namespace quant64 {

namespace {

inline double clip01(double v) { return std::fmin(std::fmax(v, 0.0), 1.0); }

// Where a disallowed entry's colour goes: about 1730 away from every real colour.
constexpr double kBarred = 1000.0;

// Nearest entry of the masked palette: the palette's index over the allowed entries, and the
// one point that every disallowed entry shares.
struct MaskedSearch {
  std::shared_ptr<const NearestIndex> index;
  NearestIndex::Active act;
  int barred = -1;  // lowest disallowed entry, -1 when none
  double barred_pt[3] = {kBarred, kBarred, kBarred};
  double barred_cc = 3 * kBarred * kBarred;

  int nearest(const double* p, double* d, int hint) const {
    int best = index->nearest(p, act, d, hint);
    if (barred >= 0) {
      double v = sq_form(sq_norm(p), p, barred_pt, barred_cc);
      if (best < 0 || v < *d || (v == *d && barred < best)) {
        *d = v;
        best = barred;
      }
    }
    return best;
  }
};

// The nn candidate entries of the pixel `src`, one search a round, each for the colour plus the
// error carried so far times `mult`: in linear light clipped to the cube (kLinear; `target` is
// then the palette in linear light) or in Oklab itself (`target` the palette). The error grows
// by the pixel's colour less the chosen entry's. Returns the first round's entry.
template <bool kLinear>
int dither_candidates(const double* src, double mult, int nn, const std::vector<double>& target,
                      const MaskedSearch& search, int hint, int* cands) {
  double base[3];
  if (kLinear)
    oklab_to_linear(src, base);
  else
    std::copy_n(src, 3, base);
  double err[3] = {0.0, 0.0, 0.0};
  double d;
  int first = -1;
  for (int r = 0; r < nn; ++r) {
    double c[3];
    if (kLinear) {
      double v[3];
      for (int j = 0; j < 3; ++j) v[j] = clip01(base[j] + err[j] * mult);
      linear_to_oklab(v, c);
    } else {
      for (int j = 0; j < 3; ++j) c[j] = base[j] + err[j] * mult;
    }
    const int a = search.nearest(c, &d, r == 0 ? hint : cands[r - 1]);
    if (r == 0) first = a;
    if (mult == 0.0) {  // no error is carried: every round chooses the same entry
      std::fill(cands, cands + nn, a);
      break;
    }
    cands[r] = a;
    for (int j = 0; j < 3; ++j) err[j] += base[j] - target[a * 3 + j];
  }
  return first;
}

void dither_pixels(const Lab& lab, const std::vector<double>& pal, const MaskedSearch& search,
                   const std::string& dither, double strength, const std::string& space,
                   std::vector<uint8_t>& out) {
  const int h = lab.h, w = lab.w;
  const bool b2 = dither == "bayer2";
  const int mr = b2 ? 2 : 4, nn = mr * mr;
  const bool linear = space == "linear";
  const size_t k = pal.size() / 3;
  std::vector<double> edge = edge_magnitude(lab);
  std::vector<double> pal_l(k * 3, 0.0);
  if (linear) {
    for (size_t e = 0; e < k; ++e) {
      double c[3];
      for (int j = 0; j < 3; ++j) c[j] = pal[e * 3 + j] > 100 ? 0.0 : pal[e * 3 + j];
      oklab_to_linear(c, &pal_l[e * 3]);
    }
  }
  loop_pool::parallel_for(static_cast<size_t>(h), 4, [&](size_t y0, size_t y1) {
    int cands[16];
    int left = -1;  // the first attempt of the pixel before: a hint for the search
    double left_mult = 0.0;
    for (size_t y = y0; y < y1; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = y * w + x;
        const double* src = &lab.px[i * 3];
        double th = b2 ? BAYER2[y % 2][x % 2] : BAYER4[y % 4][x % 4];
        double mult = strength * (1.0 - clip01(edge[i] / 0.04));
        // The same colour and multiplier as the pixel before give the same sorted candidates.
        if (mult == left_mult && repeats_previous(src, i, y * w)) {
          out[i] = static_cast<uint8_t>(cands[static_cast<int>(th * nn)]);
          continue;
        }
        left_mult = mult;
        left = linear ? dither_candidates<true>(src, mult, nn, pal_l, search, left, cands)
                      : dither_candidates<false>(src, mult, nn, pal, search, left, cands);
        std::stable_sort(cands, cands + nn,
                         [&](int p, int q) { return pal[p * 3] < pal[q * 3]; });
        out[i] = static_cast<uint8_t>(cands[static_cast<int>(th * nn)]);
      }
    }
  });
}

}  // namespace

std::vector<uint8_t> assign_pixels(const Lab& lab, const std::vector<double>& pal_lab,
                                   const std::string& dither, double strength,
                                   const std::vector<uint8_t>* prev_idx, double hyst,
                                   const std::vector<uint8_t>* allowed, const std::string& space) {
  const size_t n = static_cast<size_t>(lab.h) * lab.w, k = pal_lab.size() / 3;
  // The masked palette: disallowed entries stay in the table (indices keep their meaning)
  // but are moved far away from every colour.
  std::vector<double> pal = pal_lab;
  MaskedSearch search;
  search.index = palette_index(pal_lab);
  if (allowed) {
    for (size_t e = 0; e < k; ++e)
      if (!(*allowed)[e]) {
        std::fill_n(&pal[e * 3], 3, kBarred);
        if (search.barred < 0) search.barred = static_cast<int>(e);
      }
    search.act = search.index->activate(allowed->data());
  } else {
    search.act = search.index->activate(nullptr);
  }
  std::vector<uint8_t> out(n);

  if (dither != "none" && strength > 0) {
    dither_pixels(lab, pal, search, dither, strength, space, out);
    return out;
  }
  const bool hys = prev_idx && hyst > 0;
  loop_pool::parallel_for(n, 512, [&](size_t i0, size_t i1) {
    int hint = -1;
    double dbest = 0.0;
    for (size_t i = i0; i < i1; ++i) {
      const double* p = &lab.px[i * 3];
      // The same colour as the pixel before gives the same nearest entry.
      int best = repeats_previous(p, i, i0) ? hint : (hint = search.nearest(p, &dbest, hint));
      int pi = hys ? (*prev_idx)[i] : -1;
      if (pi >= 0 && pi < static_cast<int>(k)) {
        const double* c = &pal[pi * 3];
        double dprev = sq_form(sq_norm(p), p, c, sq_norm(c));
        if (std::sqrt(dprev) - std::sqrt(dbest) < hyst) best = pi;
      }
      out[i] = static_cast<uint8_t>(best);
    }
  });
  return out;
}

}  // namespace quant64
