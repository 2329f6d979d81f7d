#pragma once
// The run's one pseudo-random generator (seed 12345) and the weighted choice drawn from it.
#include <cstddef>
#include <cstdint>
#include <random>

namespace quant64 {

struct Rng {
  std::mt19937_64 gen{12345};

  /// A uniform number in [0, 1) from the top 53 bits of one draw.
  double uniform() { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }
  /// One draw: index b with probability p[b] / s, where s is the sum of p[0..n) added in index
  /// order (s > 0). An index whose p is 0 is never returned.
  size_t weighted_choice(const double* p, size_t n, double s);
};

}  // namespace quant64
