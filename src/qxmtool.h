#pragma once
// The command entry: banner, usage and dispatch of format keys and sub-tools.
#include <string>
#include <vector>

namespace qxmtool {

extern const char* const VERSION;
/// Three lines, each ended by a line end.
std::string BANNER();
/// Writes the banner, an empty line and the usage to stdout and exits with status 1.
[[noreturn]] void usage();
/// Dispatches `args` (the command line without the program name); returns the exit status
/// when the chosen tool returns normally.
int dispatch(const std::vector<std::string>& args);

}  // namespace qxmtool
