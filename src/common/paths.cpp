/*
 * Handles paths partly as plain text and partly through POSIX calls. The text helpers never touch
 * the disk, so they work equally on names that do not exist yet. An empty folder stands for the
 * current one, both when a folder is opened and when names are joined to it. Failures come back as
 * false or as an empty list, and no state is kept between calls.
 */
#include "common/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

namespace paths {

// An empty `b` still gets the separator: "a" and "" give "a/".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty() || (!b.empty() && b[0] == '/')) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string basename(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The root keeps its slash, so "/x" gives "/" and not "", which would mean the current folder. A
// trailing slash counts as a separator: "a/b/" gives "a/b".
std::string dirname(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return "";
  if (s == 0) return "/";
  return p.substr(0, s);
}

std::pair<std::string, std::string> splitext(const std::string& p) {
  size_t sep = p.rfind('/');
  size_t start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = p.rfind('.');
  // A dot before `start` belongs to a folder, as in "a.b/c", which has no extension.
  if (dot == std::string::npos || dot < start) return {p, ""};
  // Only dots before the last dot: a name such as ".movie" has no extension.
  size_t i = start;
  while (i < dot && p[i] == '.') ++i;
  if (i == dot) return {p, ""};
  return {p.substr(0, dot), p.substr(dot)};
}

std::string normalize(const std::string& p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(p);
  std::string c;
  while (std::getline(ss, c, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." removes the part before it, unless that is itself a kept "..". A relative path keeps
      // what climbs above its start ("a/../../b" gives "../b"), while an absolute one drops it
      // ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back("..");
      continue;
    }
    parts.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (out.empty()) return ".";
  return out;
}

// Looks at the entry itself, so a dangling symbolic link exists here, while `is_dir` and `is_file`
// follow links.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool make_dirs(const std::string& p) {
  if (p.empty() || is_dir(p)) return true;
  std::string parent = dirname(p);
  if (!parent.empty() && parent != p && !make_dirs(parent)) return false;
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  // The folder may have appeared since the first test: another process made it, or `p` ends in a
  // slash, where the parent of "a/b/" is "a/b" itself.
  return errno == EEXIST && is_dir(p);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> numbered_names(const std::string& dir, const std::string& prefix,
                                        const std::string& suffix) {
  // The names are the only list kept (a long movie has tens of thousands of frames): the
  // numbers are read from them again where the sort compares two.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The length test keeps prefix and suffix from overlapping and the subtraction in `key` from
    // wrapping below zero.
    if (n == "." || n == ".." || n.size() < prefix.size() + suffix.size()) continue;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    if (n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (is_file(join(dir, n))) out.push_back(std::move(n));
  }
  ::closedir(d);
  struct Key {
    bool numbered;
    unsigned long long num;
  };
  const auto key = [&](const std::string& n) {
    const size_t len = n.size() - prefix.size() - suffix.size();
    // At most 18 digits are taken, so `v` cannot overflow; a longer run sorts as unnumbered. With
    // prefix "f" and suffix ".bin", "f12.bin" leaves two characters and gives 12.
    if (len == 0 || len >= 19) return Key{false, 0};
    unsigned long long v = 0;
    for (size_t i = prefix.size(); i < prefix.size() + len; ++i) {
      if (n[i] < '0' || n[i] > '9') return Key{false, 0};
      v = v * 10 + static_cast<unsigned>(n[i] - '0');
    }
    return Key{true, v};
  };
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    const Key ka = key(a), kb = key(b);
    if (ka.numbered != kb.numbered) return ka.numbered;
    if (ka.num != kb.num) return ka.num < kb.num;
    // Equal numbers ("f1", "f01") and unnumbered names, whose `num` is 0, fall back to the text,
    // so the result does not depend on the order `readdir` gives.
    return a < b;
  });
  return out;
}

std::vector<std::string> numbered_files(const std::string& dir, const std::string& prefix,
                                        const std::string& suffix) {
  std::vector<std::string> files = numbered_names(dir, prefix, suffix);
  for (auto& f : files) f = join(dir, f);
  return files;
}

// With flags 0, `*` and `?` also match a leading dot and a slash.
bool wildcard_match(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

bool read_file(const std::string& p, std::string* out) {
  // Plain reads: a read error (or no memory for the text) is a failure, never a short text.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  bool ok = true;
  try {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal that interrupts the read is no error; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ::close(fd);
  // `out` is touched only on success, so after a failure the caller's text is unchanged.
  if (ok) *out = std::move(data);
  return ok;
}

bool write_file(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered bytes, so a full disk may show only now; the result is therefore
  // tested after it.
  f.close();
  return !f.fail();
}

std::string self_exe() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "QXMCONV";
  // `readlink` adds no terminating zero, so the length must come from `n`.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace paths
