/*
 * Reorders a new palette so that colours stay in the slots of their closest previous ones, at the
 * least total squared Oklab distance, then may restore previous colours that barely moved.
 */
#include "common/quant64/slot_match.h"

#include <cmath>

#include "common/quant64/assignment.h"
#include "common/quant64/colour.h"
#include "common/quant64/distance.h"
#include "common/quant64/palette_locked.h"

namespace quant64 {

std::vector<int64_t> match_order(const std::vector<int64_t>& new_codes,
                                 const std::vector<int64_t>& prev_codes, double keep_thresh) {
  const size_t k = new_codes.size();
  const std::vector<double> a = codes_to_lab(new_codes), b = codes_to_lab(prev_codes);
  // Rows are new colours and columns previous slots, so col[i] is the slot new colour i takes;
  // both lists need k codes.
  const std::vector<int> col = linear_sum_assignment(sqdist(a.data(), k, b.data(), k),
                                                     static_cast<int>(k));
  std::vector<int64_t> out(k);
  for (size_t i = 0; i < k; ++i) out[col[i]] = new_codes[i];
  // Zero, a negative value or NaN turns restoring off.
  if (!(keep_thresh > 0)) return out;

  std::vector<int64_t> cand = out;
  for (size_t j = 0; j < k; ++j) {
    const double* p = lab15(out[j]);
    const double* q = lab15(prev_codes[j]);
    const double d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
    if (std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) < keep_thresh) cand[j] = prev_codes[j];
  }
  // Restoring can repeat a colour: slot 0 going from 6 back to 5 while slot 1 newly holds 5 would
  // lose code 6. Codes index this table, so they must lie in 0 to 32767.
  std::vector<uint8_t> seen(32768, 0);
  for (int64_t c : cand) {
    if (seen[c]) return out;  // a repeat: no slot is restored
    seen[c] = 1;
  }
  return cand;
}

}  // namespace quant64
