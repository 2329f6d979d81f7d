#include "common/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/runner.h"

namespace convlib {

namespace {

[[noreturn]] void cannot_write(const OutFile& f, int err) {
  // fatal removes the temporary file with the other half-written ones.
  fatal(f.out + ": 出力ファイルを書き込めません (" + std::strerror(err) + ")");
}

// The process's umask, read once before main while only one thread runs (reading it means
// setting it for a moment).
const mode_t PROCESS_UMASK = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

}  // namespace

OutFile open_out(const std::string& out) {
  OutFile f;
  f.out = out;
  const std::string dir = paths::dirname(out);
  f.tmp = paths::join(dir.empty() ? "." : dir, "." + paths::basename(out) + ".XXXXXX");
  {
    // Held before a signal can see the file, so that it never stays behind.
    const SignalBlock hold;
    f.fd = ::mkostemp(&f.tmp[0], O_CLOEXEC);
    if (f.fd < 0) {
      const int err = errno;
      fatal(out + ": 出力ファイルを作れません (" + std::strerror(err) + ")");
    }
    f.slot = hold_partial(f.tmp);
  }
  ::fchmod(f.fd, 0666 & ~PROCESS_UMASK);
  return f;
}

void write_out(OutFile& f, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(f.fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) cannot_write(f, w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void commit_out(OutFile& f) {
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) cannot_write(f, errno);
  const SignalBlock hold;  // renamed and forgotten in one piece
  if (::rename(f.tmp.c_str(), f.out.c_str()) != 0) cannot_write(f, errno);
  release_partial(f.slot);
  f.slot = -1;
}

}  // namespace convlib
