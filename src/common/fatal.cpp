#include "common/fatal.h"

#include "common/runner.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <exception>
#include <mutex>
#include <new>

namespace {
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
  // The process ends without running static destructors, which would pull shared tables away
  // from the threads that may still run (quantiser workers, the sound passes of an extraction,
  // the readers of a child's output). The C streams are flushed as exit() would.
  std::fflush(nullptr);
  std::_Exit(1);
}

void guarded(const std::string& who, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fatal(who + ": メモリが足りません");
  } catch (const std::exception& e) {
    fatal(who + ": 予期しないエラーで止まりました (" + e.what() + ")");
  } catch (...) {
    fatal(who + ": 予期しないエラーで止まりました");
  }
}
