#include "common/fatal.h"

#include <exception>
#include <new>

#include "common/stop.h"

void fatal(const std::string& msg) {
  // The one way a run ends early (stop.h): its children stopped, its half-written files removed,
  // this message the one line, status 1. The process ends without running static destructors,
  // which would pull shared tables away from the threads that may still run.
  convlib::end_run(1, msg);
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
