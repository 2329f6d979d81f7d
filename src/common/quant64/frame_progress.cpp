/*
 * Progress lines queue up until the total is known; set_total stores it before replaying them,
 * since line would otherwise append to the list being walked.
 */
#include "common/quant64/frame_progress.h"

#include <iostream>

namespace quant64 {

void FrameProgress::line(const std::string& head, long long n, const std::string& tail) {
  if (!total_) {
    kept_.push_back({head, n, tail});
    return;
  }
  std::cout << head << (n + 1) << "/" << *total_ << tail << std::endl;
}

void FrameProgress::set_total(long long total) {
  if (total_) return;
  total_ = total;
  for (const Kept& k : kept_) line(k.head, k.n, k.tail);
  kept_.clear();
}

}  // namespace quant64
