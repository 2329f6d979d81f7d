#pragma once
// The work folder. Every folder this program uses as one holds its mark, a small file written
// first; a run holds an exclusive lock on the mark for its whole life, so two runs never share
// a folder. Only what lies in a marked folder and matches what this program writes there is ever
// deleted, and never a file that the user named on the command line.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace convlib {

/// Name of the mark inside every work folder of ours.
extern const char* const WORK_MARK;

/// The files named on the command line. A clean-up never removes or overwrites them.
struct UserFiles {
  std::string input;
  std::optional<std::string> layout;  ///< --layout, of the paletted converters
  std::string out;                    ///< the movie file
};

/// What a run holds of its work folder, handed from `claim_work` to `remove_work`.
struct WorkFolder {
  std::string path;                   ///< as given (--work, or the output name + "_work")
  std::string dir;                    ///< the same without trailing separators
  bool link = false;                  ///< `dir` is a symbolic link to the folder
  std::vector<std::string> created;   ///< folders this run made, outermost first
  std::vector<std::pair<dev_t, ino_t>> named;  ///< the user's files (UserFiles) that exist
  std::string layout_entry;           ///< "layout.json" when --layout is that file of `dir`
  int lock_fd = -1;                   ///< the mark, locked while the run lives
};

/// Takes `work` for this run, before any ffmpeg runs: a missing folder is created with its
/// parents, an empty one adopted, a marked one taken when no other run holds it. Fatal, with
/// nothing touched, for a file in the way, a folder of the user's (anything in it without our
/// mark, or anything in a marked one that we do not write), a user's file that the run would
/// overwrite, or a folder that another run holds.
WorkFolder claim_work(const std::string& work, const UserFiles& user);

/// Makes `img` inside the claimed folder fresh: clears the leftovers of an earlier run and
/// creates the folder. Fatal when a leftover cannot be removed, naming it and why.
void prepare_work(const WorkFolder& wf, const std::string& img);

/// Removes what this program writes in the folder, the mark and the folder itself and every
/// parent this run created, as far as they are empty then. A symbolic link and the folder it
/// points to stay; so does a folder still holding a user's file or anything foreign.
void remove_work(const WorkFolder& wf);

/// Ends the run's hold on the folder without removing anything (--keep).
void release_work(const WorkFolder& wf);

}  // namespace convlib
