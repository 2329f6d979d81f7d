#pragma once
// The list of frame files of a run, in the order of the frame numbers their names carry.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quant64 {

/// Sorts file names by frame number: the digits that follow the pattern's literal beginning
/// (the text before its first wildcard; for "img_*.bmp" the number after "img_"), compared as
/// numbers; equal numbers by name; names without such digits last, by name.
void sort_by_frame_number(std::vector<std::string>& names, const std::string& pattern);
/// Paths of the regular files in `src` whose names match `pattern`, in frame-number order,
/// without the first `start` (a negative `start` keeps only the last -start) and, when
/// `count` > 0, no more than `count`.
std::vector<std::string> frame_list(const std::string& src, const std::string& pattern,
                                    long long start, long long count);

/// The frame list of `frame_list`, handed out as the folder fills: while the folder holds the
/// locked mark of a frame pass that still writes into it (common/frames_mark.h), a frame is
/// ready once a later one exists (the pass writes one file after the other, so a file it is
/// still writing is never handed out); once the mark is gone or unlocked, the whole list is.
/// A folder without such a mark is complete from the start. The frames are expected to come in
/// frame-number order, as the frame pass numbers them.
class FrameFeed {
 public:
  FrameFeed(std::string src, std::string pattern, long long start, long long count);
  /// Waits until frame i of the list is ready or the list is known to end before it; returns
  /// the number of frames ready (more than i, or the whole list).
  size_t wait_for(size_t i);
  /// Path of frame i, one of those ready.
  const std::string& path(size_t i) const { return ready_[i]; }
  /// The number of frames in the list, once it is known.
  std::optional<size_t> total() const { return total_; }

 private:
  void look();  // lists the folder once more

  std::string src_, pattern_;
  long long start_, count_;
  bool looked_ = false;
  std::unordered_set<std::string> files_;  // names found to be regular files
  std::vector<std::string> ready_;         // paths of the frames ready, in list order
  std::optional<size_t> total_;
  double look_seconds_ = 0;                // how long the last look took
};

}  // namespace quant64
