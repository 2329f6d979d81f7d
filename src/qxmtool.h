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
using ToolMain = void (*)(const std::vector<std::string>&);
/// Runs a converter or sub-tool; an exception that escapes it ends the process through the
/// fatal exit (a message naming `module`, status 1).
void run_guarded(const std::string& module, ToolMain main, const std::vector<std::string>& argv);
/// Dispatches `args` (the command line without the program name); returns the exit status
/// when the chosen tool returns normally.
int dispatch(const std::vector<std::string>& args);

}  // namespace qxmtool
