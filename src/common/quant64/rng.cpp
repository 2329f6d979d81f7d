#include "common/quant64/rng.h"

namespace quant64 {

size_t Rng::weighted_choice(const double* p, size_t n, double s) {
  double target = uniform() * s;
  double cum = 0.0;
  size_t last = 0;
  for (size_t b = 0; b < n; ++b) {
    if (!(p[b] > 0.0)) continue;
    cum += p[b];
    last = b;
    if (cum > target) return b;
  }
  return last;  // target rounded up to s itself
}

}  // namespace quant64
