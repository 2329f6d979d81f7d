#pragma once
// Helpers for tests that run the built program.
#include <string>
#include <vector>

namespace testutil {

struct Result {
  int status = -1;
  std::string out, err;
};

/// Runs a program (no shell) with the given arguments and captures its output.
Result run_prog(const std::vector<std::string>& cmd, const std::string& cwd = "");
/// Runs QXMCONV with `args`.
Result run_qxm(const std::vector<std::string>& args, const std::string& cwd = "");
/// A fresh, empty folder under the build's test area, named after `name`.
std::string fresh_dir(const std::string& name);
/// Path of the built program.
std::string exe();
/// The whole content of the file at `path`; a failure to read it fails the test.
std::string read_text(const std::string& path);

}  // namespace testutil
