#include "common/quant64/distance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include "common/loop_pool.h"

namespace quant64 {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// Neighbours kept in distance order at the head of each group's list; the rest of the list
// follows in no order, each nearer than none of the head.
constexpr size_t kSortedNeighbours = 255;
// Groups nearest in L that are tried when a query brings no usable hint.
constexpr int kStartProbe = 4;
}  // namespace

std::vector<double> sqdist(const double* points, size_t n, const double* centers, size_t m) {
  std::vector<double> cc(m);
  for (size_t j = 0; j < m; ++j) cc[j] = sq_norm(centers + j * 3);
  std::vector<double> out(n * m);
  for (size_t i = 0; i < n; ++i) {
    const double* p = points + i * 3;
    double pp = sq_norm(p);
    for (size_t j = 0; j < m; ++j) out[i * m + j] = sq_form(pp, p, centers + j * 3, cc[j]);
  }
  return out;
}

NearestResult nearest(const double* points, size_t n, const double* centers, size_t m) {
  NearestResult r;
  r.idx.assign(n, 0);
  r.d.assign(n, kInf);
  std::vector<double> cc(m);
  for (size_t j = 0; j < m; ++j) cc[j] = sq_norm(centers + j * 3);
  for (size_t i = 0; i < n; ++i) {
    const double* p = points + i * 3;
    double pp = sq_norm(p);
    for (size_t j = 0; j < m; ++j) {
      double d = sq_form(pp, p, centers + j * 3, cc[j]);
      if (j == 0 || d < r.d[i]) {
        r.d[i] = d;
        r.idx[i] = static_cast<int32_t>(j);
      }
    }
  }
  return r;
}

void NearestIndex::build(const double* centers, size_t m, const uint8_t* include) {
  std::vector<int32_t> ids;
  for (size_t j = 0; j < m; ++j)
    if (!include || include[j]) ids.push_back(static_cast<int32_t>(j));
  auto pt = [&](int32_t j) { return centers + static_cast<size_t>(j) * 3; };
  std::sort(ids.begin(), ids.end(), [&](int32_t x, int32_t y) {
    const double *a = pt(x), *b = pt(y);
    if (a[0] != b[0]) return a[0] < b[0];
    if (a[1] != b[1]) return a[1] < b[1];
    if (a[2] != b[2]) return a[2] < b[2];
    return x < y;
  });
  g_.clear();
  members_.clear();
  member_at_.clear();
  group_of_.assign(m, -1);
  cmax_ = 0.0;
  for (int32_t j : ids) {
    const double* c = pt(j);
    if (g_.empty() || !(g_.back().x[0] == c[0] && g_.back().x[1] == c[1] && g_.back().x[2] == c[2])) {
      Group gr;
      std::copy_n(c, 3, gr.x);
      gr.cc = sq_norm(c);
      g_.push_back(gr);
      member_at_.push_back(static_cast<int32_t>(members_.size()));
      cmax_ = std::max(cmax_, std::sqrt(gr.cc));
    }
    members_.push_back(j);
    group_of_[j] = static_cast<int32_t>(g_.size() - 1);
  }
  member_at_.push_back(static_cast<int32_t>(members_.size()));
  const size_t ng = g_.size();

  // (Neighbour lists pay off for palettes; beyond a few thousand centres every query scans.)
  nb_len_ = ng > 0 && ng <= 4096 ? ng - 1 : 0;
  sorted_len_ = std::min(nb_len_, kSortedNeighbours);
  nb_.resize(ng * nb_len_);
  if (nb_len_ > 0) {
    // Each neighbour as one integer key: its squared distance with the low 16 bits of the
    // mantissa cleared (never above the computed value; the bit patterns of non-negative
    // doubles order like the numbers), then its group number. Sorting the keys gives the
    // neighbours in order of a lower bound of their distance, all the walk's stop rule needs.
    loop_pool::parallel_for(ng, 16, [&](size_t a0, size_t a1) {
      std::vector<uint64_t> keys(ng - 1);
      for (size_t a = a0; a < a1; ++a) {
        size_t t = 0;
        for (size_t b = 0; b < ng; ++b) {
          if (b == a) continue;
          double d2 = sq_form(g_[a].cc, g_[a].x, g_[b].x, g_[b].cc);
          uint64_t bits;
          std::memcpy(&bits, &d2, sizeof bits);
          keys[t++] = (bits & ~uint64_t{0xFFFF}) | b;
        }
        if (sorted_len_ < keys.size())
          std::nth_element(keys.begin(), keys.begin() + sorted_len_, keys.end());
        std::sort(keys.begin(), keys.begin() + sorted_len_);
        for (size_t u = 0; u < nb_len_; ++u) {
          uint64_t bits = keys[u] & ~uint64_t{0xFFFF};
          double d2;
          std::memcpy(&d2, &bits, sizeof d2);
          // As a float rounded down, so that it stays a lower bound.
          double dist = std::sqrt(d2);
          float f = static_cast<float>(dist);
          if (static_cast<double>(f) > dist) f = std::nextafter(f, 0.0f);
          nb_[a * nb_len_ + u] = {f, static_cast<uint32_t>(keys[u] & 0xFFFF)};
        }
      }
    });
  }
  all_ = activate(nullptr);
}

NearestIndex::Active NearestIndex::activate(const uint8_t* active) const {
  Active act;
  act.first.assign(g_.size(), -1);
  act.second.assign(g_.size(), -1);
  for (size_t gi = 0; gi < g_.size(); ++gi) {
    for (int32_t k = member_at_[gi]; k < member_at_[gi + 1]; ++k) {
      int32_t j = members_[k];
      if (active && !active[j]) continue;
      if (act.first[gi] < 0)
        act.first[gi] = j;
      else if (act.second[gi] < 0)
        act.second[gi] = j;
    }
  }
  return act;
}

double NearestIndex::slack(double pp) const {
  // Covers the rounding of the distance form and of its square roots with a wide margin.
  return 1e-6 * (1.0 + std::sqrt(pp) + cmax_);
}

int NearestIndex::start_group(const double* p, const Active& act, int hint) const {
  if (hint >= 0 && static_cast<size_t>(hint) < group_of_.size()) {
    int gh = group_of_[hint];
    if (gh >= 0 && act.first[gh] >= 0) return gh;
  }
  // No usable hint: the best of a few groups nearest in L (the groups are ordered by L).
  const int ng = static_cast<int>(g_.size());
  int pos = static_cast<int>(std::lower_bound(g_.begin(), g_.end(), p[0],
                                              [](const Group& gr, double v) { return gr.x[0] < v; }) -
                             g_.begin());
  const double pp = sq_norm(p);
  int best = -1, tried = 0;
  double bd = kInf;
  for (int lo = pos - 1, hi = pos; (lo >= 0 || hi < ng) && tried < 2 * kStartProbe;) {
    int gi;
    if (hi < ng && (lo < 0 || g_[hi].x[0] - p[0] <= p[0] - g_[lo].x[0]))
      gi = hi++;
    else
      gi = lo--;
    if (act.first[gi] < 0) continue;
    ++tried;
    double v = sq_form(pp, p, g_[gi].x, g_[gi].cc);
    if (best < 0 || v < bd) {
      bd = v;
      best = gi;
    }
  }
  return best;
}

template <class Visit>
void NearestIndex::walk(int h, const Active& act, double lim, Visit&& visit) const {
  if (nb_len_ + 1 < g_.size()) {  // no neighbour lists: look at every group
    for (size_t gi = 0; gi < g_.size(); ++gi)
      if (static_cast<int>(gi) != h && act.first[gi] >= 0) lim = visit(static_cast<int>(gi));
    return;
  }
  const Neighbour* nb = nb_.data() + static_cast<size_t>(h) * nb_len_;
  size_t t = 0;
  // The sorted head ends the walk at its first neighbour beyond the limit; the unordered
  // tail, reached only when the whole head was within it, is filtered one by one.
  for (; t < sorted_len_ && nb[t].dist <= lim; ++t) {
    const int gi = static_cast<int>(nb[t].group);
    if (act.first[gi] >= 0) lim = visit(gi);
  }
  if (t == sorted_len_)
    for (; t < nb_len_; ++t) {
      const int gi = static_cast<int>(nb[t].group);
      if (nb[t].dist <= lim && act.first[gi] >= 0) lim = visit(gi);
    }
}

int NearestIndex::nearest(const double* p, const Active& act, double* d, int hint) const {
  const int h = start_group(p, act, hint);
  if (h < 0) {
    *d = kInf;
    return -1;
  }
  const double pp = sq_norm(p), sl = slack(pp);
  double best = sq_form(pp, p, g_[h].x, g_[h].cc);
  int bg = h;
  const double rh = std::sqrt(best);
  double lim = rh + rh + sl;
  walk(h, act, lim, [&](int gi) {
    double v = sq_form(pp, p, g_[gi].x, g_[gi].cc);
    if (v < best || (v == best && act.first[gi] < act.first[bg])) {
      best = v;
      bg = gi;
      lim = rh + std::sqrt(best) + sl;
    }
    return lim;
  });
  // A point that is not a number compares with nothing and keeps the start group.
  *d = best;
  return act.first[bg];
}

int NearestIndex::nearest2(const double* p, const Active& act, double* d1, double* d2, int* i2,
                           int hint) const {
  *d1 = *d2 = kInf;
  *i2 = -1;
  int h = start_group(p, act, hint);
  if (h < 0) return -1;
  const double pp = sq_norm(p), sl = slack(pp);
  double b1 = kInf, b2 = kInf;
  int j1 = -1, j2 = -1;
  auto insert = [&](double v, int id) {
    if (j1 < 0 || v < b1 || (v == b1 && id < j1)) {
      b2 = b1;
      j2 = j1;
      b1 = v;
      j1 = id;
    } else if (j2 < 0 || v < b2) {
      b2 = v;
      j2 = id;
    }
  };
  auto add_group = [&](int gi) {
    double v = sq_form(pp, p, g_[gi].x, g_[gi].cc);
    insert(v, act.first[gi]);
    if (act.second[gi] >= 0) insert(v, act.second[gi]);
  };
  add_group(h);
  const double rh = std::sqrt(b1);
  auto limit = [&] { return j2 < 0 ? kInf : rh + std::sqrt(b2) + sl; };
  walk(h, act, limit(), [&](int gi) {
    add_group(gi);
    return limit();
  });
  *d1 = b1;
  *d2 = b2;
  *i2 = j2;
  return j1;
}

std::shared_ptr<const NearestIndex> palette_index(const std::vector<double>& pal_lab) {
  static std::mutex mu;
  static std::vector<std::pair<std::vector<double>, std::shared_ptr<const NearestIndex>>> cache;
  std::lock_guard<std::mutex> lk(mu);
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].first == pal_lab) {
      auto hit = cache[i];
      cache.erase(cache.begin() + static_cast<ptrdiff_t>(i));
      cache.insert(cache.begin(), hit);
      return hit.second;
    }
  }
  auto idx = std::make_shared<NearestIndex>();
  idx->build(pal_lab.data(), pal_lab.size() / 3);
  cache.insert(cache.begin(), {pal_lab, idx});
  if (cache.size() > 3) cache.pop_back();
  return idx;
}

}  // namespace quant64
