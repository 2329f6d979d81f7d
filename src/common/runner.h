#pragma once
// Child processes: started from an argument list, never through a shell.
#include <string>
#include <vector>

namespace convlib {

/// Echoes "  $ cmd..." (shell-quoted), flushes, runs the command with shared streams and waits.
/// Returns only when the child ended with status 0; otherwise fatal "失敗: " + cmd[0]. A program
/// that cannot be started at all is fatal too, with a message naming it.
void run(const std::vector<std::string>& cmd);

/// Command prefix that starts one of the program's own sub-tools: {own executable, "--run",
/// stem of the last component of `path`}.
std::vector<std::string> script(const std::string& path);

/// Outcome of a child whose output is captured.
struct Captured {
  bool started = false;  ///< false when the program could not be started at all
  int status = -1;       ///< exit status (128 + signal when killed)
  std::string out;       ///< standard output, UTF-8 with undecodable bytes replaced
  std::string err;       ///< standard error, the same
};

/// Runs the command with stdout and stderr captured in full; stdin is shared. No echo.
Captured capture(const std::vector<std::string>& cmd);

/// Replaces every byte sequence that is not valid UTF-8 by U+FFFD (one per maximal invalid
/// piece, as the Unicode standard recommends).
std::string utf8_replace(const std::string& bytes);

/// The line that `run` prints before it starts a command: "  $ " + the shell-quoted words.
std::string echo_line(const std::vector<std::string>& cmd);

/// A path as it goes into the argument list of ffmpeg or ffprobe: a relative path that begins
/// with '-' gets "./" in front so that it cannot be read as an option, and so does one that reads
/// like a protocol name and a ':' ("Re:Zero.mp4") when its first component exists on disk.
/// Anything else ("file:clip.mkv", a URL) goes as given.
std::string child_path(const std::string& path);

}  // namespace convlib
