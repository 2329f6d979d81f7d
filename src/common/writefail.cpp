#include "common/writefail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/paths.h"
#include "common/stop.h"

namespace convlib {

int cannot_write_in(const std::string& dir) {
  const std::string probe = paths::join(dir.empty() ? "." : dir, ".qxmconv-space-XXXXXX");
  std::string name = probe;
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  const int slot = hold_partial(name);  // a stop meanwhile takes it away
  // As much as one frame file or one piece of sound takes: a disk that refused the pass's
  // last write refuses this too.
  static const std::string block(256 * 1024, '\0');
  int err = 0;
  size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  ::unlink(name.c_str());
  release_partial(slot);
  return err;
}

std::string write_failure(const std::string& what, int err) {
  std::string m = what + " を書き込めません (" + std::strerror(err) + ")";
  if (err == ENOSPC || err == EDQUOT) m += "。ディスクの空きを確かめてください";
  return m;
}

}  // namespace convlib
