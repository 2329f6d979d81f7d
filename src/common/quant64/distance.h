#pragma once
// Squared Oklab distances in the one form the whole quantiser shares,
// |p|^2 - 2 p.c + |c|^2 clamped at 0, and nearest-centre searches over it. Every later tie
// (lowest index wins) is decided on exactly these numbers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quant64 {

/// |p|^2 summed in channel order.
inline double sq_norm(const double* p) { return p[0] * p[0] + p[1] * p[1] + p[2] * p[2]; }
/// The shared distance form from the two squared norms and the two points.
inline double sq_form(double pp, const double* p, const double* c, double cc) {
  double d = (pp - 2.0 * (p[0] * c[0] + p[1] * c[1] + p[2] * c[2])) + cc;
  return d < 0.0 ? 0.0 : d;
}

/// Whether two points are the same three numbers (a search gives them the same answer).
inline bool same_point(const double* p, const double* q) {
  return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

/// Whether the pixel at `p` (pixel i of a picture, 3 doubles a pixel) has the colour of the
/// pixel before it within a run of pixels that starts at `first`: it then takes that pixel's
/// answer.
inline bool repeats_previous(const double* p, size_t i, size_t first) {
  return i > first && same_point(p, p - 3);
}

/// n x m matrix (row-major) of squared distances from n points to m centres (3 doubles each).
std::vector<double> sqdist(const double* points, size_t n, const double* centers, size_t m);

/// Result of nearest(): per point the index of the nearest centre (lowest on ties) and its
/// squared distance.
struct NearestResult {
  std::vector<int32_t> idx;
  std::vector<double> d;
};
/// Brute-force nearest centre of every point by sqdist.
NearestResult nearest(const double* points, size_t n, const double* centers, size_t m);

/// Exact nearest-centre search over a fixed set of centres, for many queries. It returns
/// exactly what the brute-force sqdist minimum over the active centres gives, lowest index on
/// ties, but looks at few centres: starting from a hint (a centre expected to be near), it
/// walks the hint's neighbours in order of distance and stops by the triangle inequality,
/// with a margin far above the rounding error of the distance form.
/// Centres with the same point form one group; the group answers with its lowest active index.
/// Immutable once built: queries may run from several threads at once.
class NearestIndex {
 public:
  /// Which centres a query may return: per group its lowest and second-lowest active member.
  struct Active {
    std::vector<int32_t> first, second;
  };

  /// Sets the centres: m points of 3 doubles; only those with include[j] set when given.
  void build(const double* centers, size_t m, const uint8_t* include = nullptr);
  /// The active set of the included centres whose active[j] is set (all when null).
  Active activate(const uint8_t* active) const;

  /// Nearest active centre to p: its index, and its squared distance in *d; -1 (and +inf)
  /// when none is active. `hint` is any centre index or -1; it changes only the speed.
  int nearest(const double* p, const Active& act, double* d, int hint = -1) const;
  /// nearest() over every included centre.
  int nearest(const double* p, double* d, int hint = -1) const { return nearest(p, all_, d, hint); }
  /// Nearest active centre (index returned, distance *d1) and the second-smallest distance
  /// *d2 over the active centres, with *i2 a centre at that distance other than the nearest
  /// (+inf and -1 when fewer than two are active).
  int nearest2(const double* p, const Active& act, double* d1, double* d2, int* i2,
               int hint = -1) const;
  /// Number of centres given to build (included or not).
  size_t centres() const { return group_of_.size(); }

 private:
  struct Group {
    double x[3];
    double cc;
  };
  int start_group(const double* p, const Active& act, int hint) const;
  double slack(double pp) const;
  /// Calls visit(g) for the active groups other than `h` that may lie within `lim` of the
  /// query (the start group h's neighbours in distance order, or every group when there are
  /// no lists); visit returns the limit for the rest of the walk.
  template <class Visit>
  void walk(int h, const Active& act, double lim, Visit&& visit) const;

  std::vector<Group> g_;
  std::vector<int32_t> group_of_;   // centre index -> group, -1 when not included
  std::vector<int32_t> members_;    // centre indices of each group, ascending
  std::vector<int32_t> member_at_;  // start of each group's members, size groups + 1
  struct Neighbour {
    float dist;     // a lower bound of the distance (not squared) to that group
    uint32_t group;
  };
  std::vector<Neighbour> nb_;       // per group: the other groups, nearest first
  size_t nb_len_ = 0;               // neighbours per group (all other groups, or none)
  size_t sorted_len_ = 0;           // how many of them lead the list in distance order
  double cmax_ = 0.0;               // largest centre norm
  Active all_;
};

/// The search index of a palette (K Oklab points, all included). The last few palettes asked
/// for are kept, so the stages of one frame that search the same palette share one index.
std::shared_ptr<const NearestIndex> palette_index(const std::vector<double>& pal_lab);

}  // namespace quant64
