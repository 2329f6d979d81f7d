#include "qxmtool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "common/fatal.h"
#include "common/stop.h"
#include "common/textcase.h"
#include "common/writefail.h"
#include "tools.h"

namespace qxmtool {

const char* const VERSION = "v0.10";

namespace {

struct Tool {
  const char* name;
  const char* module;
  ToolMain main;
};

// Format keys and their converters, in order.
const Tool CONV[] = {
    {"qxm", "qxmconv", qxmconv::main},
    {"qxm8", "qxm8conv", qxm8conv::main},
    {"qx9", "qx9conv", qx9conv::main},
    {"qx6", "qx6conv", qx6conv::main},
};

// Sub-tools that --run may start.
const Tool SUB[] = {
    {"quant64", "quant64", quant64::main},
    {"qx9pack", "qx9pack", qx9pack::main},
    {"qx6pack", "qx6pack", qx6pack::main},
};

}  // namespace

std::string BANNER() {
  return std::string("Tolvo Qaxeda converter (QXMCONV) ") + VERSION + "\n" +
         " Copyright (c) 2026 the QXMCONV developers, MIT License\n"
         " Uses FFmpeg (ffmpeg, ffprobe), nlohmann/json, stb_image, libsndfile, GMP"
         " (see the LICENSES folder)\n";
}

void usage() {
  std::cout << BANNER() << "\n"
            << "使い方: QXMCONV <形式> 動画ファイル [オプション]\n"
            << "  形式: qxm = V9958 SCREEN12 (.QXM), qxm8 = V9958 SCREEN8 (.QXM), qx9 = V9990 "
               "(.QX9), qx6 = R7316 (.QX6)\n"
            << "  例:   QXMCONV qx6 MOVIE.mp4 -o MOVIE\n"
            << "  オプションの一覧: QXMCONV qx6 -h\n";
  std::cout.flush();
  std::exit(1);
}

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one: the others below it are open.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
}

void check_own_output() {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout) && std::cout.good()) return;
  int err = !flushed && errno ? errno : 0;
  if (!err) {
    // The write that failed has taken its errno with it: one more byte asks again.
    std::clearerr(stdout);
    err = ::write(1, "\n", 1) < 0 ? errno : EIO;
  }
  fatal(convlib::write_failure("標準出力", err));
}

void run_guarded(const std::string& module, ToolMain main, const std::vector<std::string>& argv) {
  // The last guard: whatever a tool did not turn into a message of its own still ends the run
  // as a message and status 1, never as an abort.
  guarded(module, [&] { main(argv); });
}

int dispatch(const std::vector<std::string>& args) {
  const Tool* tool = nullptr;
  bool converter = false;
  std::vector<std::string> rest;
  if (args.size() >= 2 && args[0] == "--run") {
    for (const auto& t : SUB)
      if (args[1] == t.name) tool = &t;
    if (tool) rest.assign(args.begin() + 2, args.end());
  }
  if (!tool && !args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << BANNER();
    std::cout.flush();
    return 0;
  }
  if (!tool && !args.empty()) {
    for (const auto& t : CONV)
      if (ascii_lower(args[0]) == t.name) tool = &t;
    if (tool) {
      converter = true;
      std::cout << BANNER() << "\n";
      std::cout.flush();
      rest.assign(args.begin() + 1, args.end());
    }
  }
  if (!tool) usage();
  // Only a conversion says that it was interrupted; its sub-tool children end silently. No
  // thread runs yet: the stop signals are blocked here for every thread to come.
  convlib::start_stop_handling(converter);
  std::vector<std::string> argv = {tool->module};
  argv.insert(argv.end(), rest.begin(), rest.end());
  run_guarded(tool->module, tool->main, argv);
  // A conversion whose own lines were lost says so, now that its movie is made. Its sub-tools
  // write to the same stream, which the converter looks at itself.
  if (converter) check_own_output();
  std::cout.flush();
  return 0;
}

}  // namespace qxmtool
