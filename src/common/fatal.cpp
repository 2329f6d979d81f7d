#include "common/fatal.h"

#include "common/runner.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace {
// The thread that runs static initialisation is the one that runs main.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();
std::mutex fatal_mutex;
}  // namespace

void fatal(const std::string& msg) {
  // One message only, even when several threads fail at once; a second caller waits here until
  // the process has ended.
  fatal_mutex.lock();
  // A stop signal from now on would only race with this exit; what a signal would clean up is
  // cleaned up here: no child outlives the run and no half-written file stays.
  const convlib::SignalBlock hold;  // never released: the process ends here
  convlib::abandon_run();
  std::cout.flush();
  std::fflush(stdout);
  std::cerr << msg << '\n';
  std::cerr.flush();
  // From a worker thread the process ends without running static destructors, which would pull
  // shared tables away from the workers that are still running.
  if (std::this_thread::get_id() != MAIN_THREAD) std::_Exit(1);
  std::exit(1);
}
