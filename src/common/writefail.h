#pragma once
// Why a pass could not write its file, told the same way for every pass (frames, mix, sound,
// movie): the pass's own error text is not ours to read, so the folder it wrote into is tried.
#include <string>

namespace convlib {

/// Tries to write a little into folder `dir` (a file of ours, removed at once): 0 when that
/// works, else the errno that it met (ENOSPC for a full disk, EROFS, EIO, EACCES, ...).
int cannot_write_in(const std::string& dir);

/// The one wording of a file that could not be written: "{what} を書き込めません ({errno text})",
/// and for a full disk (ENOSPC, EDQUOT) the hint "。ディスクの空きを確かめてください" after it.
std::string write_failure(const std::string& what, int err);

}  // namespace convlib
