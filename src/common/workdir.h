#pragma once
// The work folder: made fresh by the extraction, removed by the converter at its end. Only
// what this program writes there is ever deleted.
#include <string>
#include <vector>

namespace convlib {

/// Names of the first thing in `work` that this program did not write (relative to `work`), or
/// empty when it holds only leftovers of an earlier run: img/ with img_*.bmp and img.wav,
/// layout.json, q/ with frames/*.bin, preview/*.png, size.txt and stats.csv.
std::vector<std::string> foreign_entries(const std::string& work);

/// Ends the run (fatal, nothing touched) when `work` is a file or holds anything but our own
/// leftovers. Called before any ffmpeg runs.
void check_work(const std::string& work);

/// Makes `img` inside `work` fresh and empty: checks `work` as check_work does, clears our
/// leftovers, and creates the missing folders, remembering which.
void prepare_work(const std::string& work, const std::string& img);

/// Removes what this program writes in `work` and the folders that prepare_work created in
/// this process (a folder that existed before is left in place, as is anything foreign).
void remove_work(const std::string& work);

}  // namespace convlib
