#include "common/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/stop.h"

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

// The six characters that mkstemp puts in place of "XXXXXX".
bool temp_suffix(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The longest file name that `folder` takes (255 where the system does not say).
size_t name_max(const std::string& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// The name of a temporary file of `out` in `folder` up to the six characters that mkstemp draws.
// The word in it keeps the name apart from a user's own hidden copies (".MOVIE.QXM.backup").
// When the output's name is so long that the temporary one would not fit, the output's name in
// it is cut (between whole UTF-8 letters) until it fits: a name that fits the folder always gets
// a temporary file there.
std::string temp_prefix(const std::string& folder, const std::string& out) {
  static const std::string word = ".qxmconv-";
  std::string name = paths::basename(out);
  const size_t limit = name_max(folder);
  const size_t room = limit > word.size() + 7 ? limit - word.size() - 7 : 1;
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + word;
}

// Removes the temporary files of `out` that a run killed before it could remove them left in
// `dir`: exactly the names open_out makes, regular files of ours, and only those that no run
// holds. A run holds the lock of its temporary file while it writes it, so a file whose lock we
// get belongs to a run that has ended.
void remove_dead_temps(const std::string& dir, const std::string& out) {
  const std::string prefix = temp_prefix(dir, out);
  for (const std::string& name : paths::list_dir(dir)) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !temp_suffix(name.substr(prefix.size())))
      continue;
    const std::string path = paths::join(dir, name);
    struct stat before, held, now;
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != ::geteuid())
      continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // Still the same file under the same name once it is locked: a run that finished meanwhile
    // renamed it to its movie.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && same_file(before, held) &&
        ::lstat(path.c_str(), &now) == 0 && same_file(held, now))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

namespace {

std::string out_folder(const std::string& out) {
  const std::string dir = paths::dirname(out);
  return dir.empty() ? "." : dir;
}

[[noreturn]] void cannot_create(const std::string& out, int err) {
  fatal(out + ": 出力ファイルを作れません (" + std::strerror(err) + ")");
}

}  // namespace

void check_out(const std::string& out) {
  const std::string folder = out_folder(out);
  // The name itself, which only the rename at the end would try.
  if (paths::basename(out).size() > name_max(folder)) cannot_create(out, ENAMETOOLONG);
  std::string tmp = paths::join(folder, temp_prefix(folder, out) + "XXXXXX");
  const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) cannot_create(out, errno);
  const int slot = hold_partial(tmp);  // a stop meanwhile takes it away
  ::close(fd);
  ::unlink(tmp.c_str());
  release_partial(slot);
}

OutFile open_out(const std::string& out) {
  OutFile f;
  f.out = out;
  const std::string folder = out_folder(out);
  remove_dead_temps(folder, out);
  for (;;) {
    f.tmp = paths::join(folder, temp_prefix(folder, out) + "XXXXXX");
    f.fd = ::mkostemp(&f.tmp[0], O_CLOEXEC);
    if (f.fd < 0) cannot_create(out, errno);
    // Held before a stop can miss it, so that it never stays behind.
    f.slot = hold_partial(f.tmp);
    // Locked for as long as it is written. Another run that cleans up may have taken the new file
    // for a dead one in the moment before: then it is gone, and another name is drawn. Where
    // files cannot be locked, nobody removes them either.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(f.fd);
      release_partial(f.slot);
      continue;
    }
    struct stat held, now;
    if (::fstat(f.fd, &held) == 0 && ::lstat(f.tmp.c_str(), &now) == 0 && same_file(held, now))
      break;
    ::close(f.fd);
    release_partial(f.slot);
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
  // On the disk before it takes the name: a crash right after the rename must find the whole
  // movie there, not an empty or partial one in place of the old.
  if (::fsync(f.fd) != 0) cannot_write(f, errno);
  // Renamed and forgotten in one piece, before the lock goes with the file's close.
  const int err = commit_partial(f.slot, [&] {
    return ::rename(f.tmp.c_str(), f.out.c_str()) == 0 ? 0 : errno;
  });
  if (err != 0) cannot_write(f, err);
  f.slot = -1;
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) cannot_write(f, errno);
  // The new name is on the disk too once its folder is. A file system that cannot sync a folder
  // says so with EINVAL.
  const std::string dir = paths::dirname(f.out);
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) cannot_write(f, errno);
  if (::fsync(dfd) != 0 && errno != EINVAL) {
    const int e = errno;
    ::close(dfd);
    cannot_write(f, e);
  }
  ::close(dfd);
}

}  // namespace convlib
