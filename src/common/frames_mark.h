#pragma once
// The mark of a frames folder that is still being filled. The converter writes it into the
// folder and holds it locked while its frame pass writes the frames there, and removes it when
// the pass has ended; a reader of the folder (the quantiser) takes the folder as still filling
// only while the mark is there AND locked. A mark left by a run that died is no longer locked,
// so it never holds a reader up.
#include <string>

namespace convlib {

/// Name of the mark inside the frames folder.
extern const char* const FRAMES_COMING;

/// Writes the mark into `dir` and locks it (the lock is not passed on to children). Returns its
/// handle for `end_frames_coming`; fatal when it cannot be written.
int begin_frames_coming(const std::string& dir);

/// The frames are complete: removes the mark of `dir`, then gives up its lock (-1 does nothing).
void end_frames_coming(const std::string& dir, int fd);

/// True while the mark of `dir` is there and locked: more frames may still come.
bool frames_coming(const std::string& dir);

}  // namespace convlib
