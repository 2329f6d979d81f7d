// Loaded into the program by the tests (LD_PRELOAD): writes every fsync and rename, in order, as
// one line each to the file named by QXM_SYNC_LOG ("fsync PATH", "rename FROM TO"), then does
// the call itself. With QXM_RENAME_DELAY_MS, a rename that worked writes "renamed TO" and
// returns only that many milliseconds later: the moment right after a movie took its name.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

void note(const char* what, const char* a, const char* b) {
  const char* log = getenv("QXM_SYNC_LOG");
  if (!log) return;
  char line[3 * PATH_MAX];
  const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  note("fsync", path, nullptr);
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  char a[PATH_MAX];
  note("rename", realpath(from, a) ? a : from, to);
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  const int rc = real(from, to);
  if (const char* delay = getenv("QXM_RENAME_DELAY_MS"); delay && rc == 0) {
    note("renamed", to, nullptr);
    const long ms = atol(delay);
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  return rc;
}
