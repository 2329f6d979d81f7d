/*
 * Keeps the "still filling" state in a file's presence together with an flock on it. The
 * descriptor from the begin call carries the lock, so it must stay open until the end call; the
 * kernel drops the lock when its holder dies.
 */
#include "common/frames_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/writefail.h"

namespace convlib {

const char* const FRAMES_COMING = ".frames-coming";

int begin_frames_coming(const std::string& dir) {
  const std::string mark = paths::join(dir, FRAMES_COMING);
  const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) fatal(write_failure(mark, errno));
  if (::flock(fd, LOCK_EX) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(mark.c_str());
    fatal(write_failure(mark, err));
  }
  return fd;
}

void end_frames_coming(const std::string& dir, int fd) {
  if (fd < 0) return;
  // Removed first: a reader that finds the mark gone knows that every frame is there.
  ::unlink(paths::join(dir, FRAMES_COMING).c_str());
  ::close(fd);
}

bool frames_coming(const std::string& dir) {
  const int fd = ::open(paths::join(dir, FRAMES_COMING).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared request lets several readers probe at once without taking each other for the writer.
  const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

}  // namespace convlib
