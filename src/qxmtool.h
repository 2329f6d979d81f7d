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
/// Opens /dev/null on whichever of the standard streams (0, 1, 2) is closed, so that no file of
/// ours takes their numbers and receives what is meant for them. First thing at start.
void open_standard_streams();
/// Fatal "標準出力 を書き込めません (...)" (status 1) when something written to stdout was lost.
void check_own_output();
/// Runs a converter or sub-tool; an exception that escapes it ends the process through the
/// fatal exit (a message naming `module`, status 1).
void run_guarded(const std::string& module, ToolMain main, const std::vector<std::string>& argv);
/// Dispatches `args` (the command line without the program name); returns the exit status
/// when the chosen tool returns normally.
int dispatch(const std::vector<std::string>& args);

}  // namespace qxmtool
