#pragma once
// Movie files reach their name only when complete: they are written to a temporary name beside
// the output and renamed over it at the end, so that an existing file of that name stays whole
// until then, and a failed or interrupted run leaves neither a partial movie nor the temporary.
#include <cstddef>
#include <string>

namespace convlib {

/// A movie file on its way.
struct OutFile {
  std::string out;  ///< the name it gets when complete
  std::string tmp;  ///< where it is written meanwhile: ".NAME.EXT.qxmconv-XXXXXX" beside `out`
                    ///< (NAME.EXT cut short where the whole would not fit the folder)
  int fd = -1;
  int slot = -1;    ///< its entry among the half-written files (stop.h)
};

/// Makes sure that the movie can be made before any work is done: creates and removes a
/// temporary file of `out` as `open_out` would. Fatal "OUT: 出力ファイルを作れません (...)" when
/// the folder cannot take it (read-only, no permission, missing, a name too long).
void check_out(const std::string& out);

/// Creates the temporary file beside `out` (mode 0666 less the umask), held as half-written and
/// locked while it is written. Temporary files of `out` that a killed run left there (unlocked)
/// are removed first. Fatal "OUT: 出力ファイルを作れません (...)" when it cannot be created.
OutFile open_out(const std::string& out);

/// Appends `n` bytes. Fatal "OUT: 出力ファイルを書き込めません (...)" on any error (a full disk).
void write_out(OutFile& f, const void* data, size_t n);

/// Flushes the file to the disk, renames it to `out`, closes it and flushes the folder, so that
/// the movie is on the disk once this returns. Fatal, with the temporary removed, when the flush
/// or the rename fails.
void commit_out(OutFile& f);

}  // namespace convlib
