#pragma once
// Child processes: started from an argument list, never through a shell.
#include <string>
#include <vector>

namespace convlib {

/// Echoes "  $ cmd..." (shell-quoted), flushes, runs the command with shared streams and waits.
/// Returns only when the child ended with status 0; otherwise fatal "失敗: " + cmd[0].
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

/// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string utf8_replace(const std::string& bytes);

}  // namespace convlib
