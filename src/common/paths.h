#pragma once
#include <string>
#include <utility>
#include <vector>

/// Path texts on a POSIX host: '/' separates folders.
namespace paths {

/// `a` joined with `b` by one separator; `b` absolute or `a` empty gives `b`.
std::string join(const std::string& a, const std::string& b);
/// The last component (after the last '/').
std::string basename(const std::string& p);
/// Everything before the last '/' ("" when there is none).
std::string dirname(const std::string& p);
/// Splits off the extension of the last component: from its last '.', unless only dots stand
/// before it (".movie" has none). Returns {root, ext}; ext includes the dot or is "".
std::pair<std::string, std::string> splitext(const std::string& p);
/// Collapses repeated separators, "." and ".." as text, and drops a trailing separator.
std::string normalize(const std::string& p);

bool exists(const std::string& p);
bool is_dir(const std::string& p);
bool is_file(const std::string& p);
/// Creates the folder and every missing parent. Returns false (with errno set) on failure.
bool make_dirs(const std::string& p);
/// Names (not paths) of the entries of a folder, unsorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);
/// Names of the files in `dir` that start with `prefix` and end with `suffix`, in ascending
/// order of the number that stands between them (names without one come last, by name).
std::vector<std::string> numbered_names(const std::string& dir, const std::string& prefix,
                                        const std::string& suffix);
/// The paths of those files, in the same order.
std::vector<std::string> numbered_files(const std::string& dir, const std::string& prefix,
                                        const std::string& suffix);

/// Files of one folder in a given order: the folder once and their names, which is far less than
/// a path each when a movie has tens of thousands of frames. A list of whole paths converts to
/// one with an empty folder.
struct FileList {
  std::string dir;
  std::vector<std::string> names;
  FileList() = default;
  FileList(std::string folder, std::vector<std::string> in_folder)
      : dir(std::move(folder)), names(std::move(in_folder)) {}
  FileList(std::vector<std::string> whole_paths) : names(std::move(whole_paths)) {}
  size_t size() const { return names.size(); }
  bool empty() const { return names.empty(); }
  /// The path of file i: the folder joined with its name.
  std::string path(size_t i) const { return join(dir, names[i]); }
};
/// Shell-style wildcard match of a name (`*`, `?`, `[...]`).
bool wildcard_match(const std::string& pattern, const std::string& name);
/// Reads a whole file; false when it cannot be read.
bool read_file(const std::string& p, std::string* out);
/// Writes a whole file (created or replaced); false when it cannot be written.
bool write_file(const std::string& p, const std::string& data);
/// Full path of the running executable, as the operating system reports it.
std::string self_exe();

}  // namespace paths
