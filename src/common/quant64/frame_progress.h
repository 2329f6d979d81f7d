#pragma once
// The progress lines of the frame loop, "N/TOTAL ...", for every 50th frame and the last. While
// the frames are still coming their number is not known yet: the lines wait, in order, and are
// printed once it is, so that they read the same as on a complete folder.
#include <optional>
#include <string>
#include <vector>

namespace quant64 {

class FrameProgress {
 public:
  /// Whether frame n (0-based) gets a line: a multiple of 50, or the last frame once the number
  /// of frames is known (a frame is taken while the number is unknown only when more follow).
  bool due(long long n) const { return n % 50 == 0 || (total_ && n == *total_ - 1); }
  /// Prints `head` + (n + 1) + "/" + the number of frames + `tail` and flushes it, or keeps it
  /// until that number is known.
  void line(const std::string& head, long long n, const std::string& tail);
  /// The number of frames is known now: the lines kept so far are printed.
  void set_total(long long total);

 private:
  struct Kept {
    std::string head;
    long long n;
    std::string tail;
  };
  std::optional<long long> total_;
  std::vector<Kept> kept_;
};

}  // namespace quant64
