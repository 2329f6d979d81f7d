#pragma once
// The list of frame files of a run, in the order of the frame numbers their names carry.
#include <string>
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

}  // namespace quant64
