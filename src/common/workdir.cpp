#include "common/workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "common/frames_mark.h"
#include "common/paths.h"

namespace convlib {

const char* const WORK_MARK = ".qxmconv-work";

namespace {

const char MARK_TEXT[] =
    "QXMCONV の作業フォルダです。変換が終わると消えます (--keep のときは残ります)\n";

// What may stand in a folder of ours: files by wildcard, and sub-folders by name.
struct Shape {
  const char* folder;                    // relative to the work folder, "" for itself
  std::vector<const char*> files;        // wildcards of our files
  std::vector<const char*> subfolders;   // names of our sub-folders
};

const Shape SHAPES[] = {
    {"", {"layout.json"}, {"img", "q"}},
    {"img", {"img_*.bmp", "img.wav", "mix.nut", FRAMES_COMING}, {}},
    {"q", {"size.txt", "stats.csv"}, {"frames", "preview"}},
    {"q/frames", {"*.bin"}, {}},
    {"q/preview", {"*.png"}, {}},
};

bool is_real_dir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string strip_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// How an entry of one of our folders stands.
enum class Entry { Ours, OurFolder, Named, Foreign };

struct Walker {
  const WorkFolder& wf;

  bool named(const struct stat& st) const {
    return S_ISREG(st.st_mode) &&
           std::find(wf.named.begin(), wf.named.end(), std::make_pair(st.st_dev, st.st_ino)) !=
               wf.named.end();
  }

  // A user's file that lies where the run writes its own; `*clash` when the run would
  // overwrite it (only the --layout file may stand as the work folder's layout.json).
  Entry judge(const Shape& s, const std::string& rel, const std::string& name,
              const std::string& path, bool* clash = nullptr) const {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Entry::Foreign;
    if (!*s.folder && name == WORK_MARK && S_ISREG(st.st_mode)) return Entry::Ours;
    const bool is_named = named(st);
    for (const char* f : s.subfolders)
      if (name == f) return S_ISDIR(st.st_mode) ? Entry::OurFolder : Entry::Foreign;
    for (const char* f : s.files)
      if (paths::wildcard_match(f, name)) {
        if (is_named) {
          if (clash) *clash = rel != wf.layout_entry;
          return Entry::Named;
        }
        return S_ISREG(st.st_mode) ? Entry::Ours : Entry::Foreign;
      }
    return is_named ? Entry::Named : Entry::Foreign;
  }

  // Calls `f(shape, relative path, name, path)` for every entry of every folder of ours that
  // exists, in the order of SHAPES (deepest last).
  template <typename F>
  void each(F f) const {
    for (const auto& s : SHAPES) {
      const std::string dir = paths::join(wf.dir, s.folder);
      if (*s.folder ? !is_real_dir(dir) : !paths::is_dir(dir)) continue;
      std::vector<std::string> names = paths::list_dir(dir);
      std::sort(names.begin(), names.end());
      for (const auto& n : names) f(s, paths::join(s.folder, n), n, paths::join(dir, n));
    }
  }

  // Deletes our files, deepest folder first, then our sub-folders that are empty afterwards.
  // Returns the first thing of ours that could not be deleted and why, or "".
  std::string remove_ours() const {
    std::string stuck;
    for (auto s = std::rbegin(SHAPES); s != std::rend(SHAPES); ++s) {
      const std::string dir = paths::join(wf.dir, s->folder);
      if (*s->folder ? !is_real_dir(dir) : !paths::is_dir(dir)) continue;
      for (const auto& n : paths::list_dir(dir)) {
        const std::string p = paths::join(dir, n);
        const Entry e = judge(*s, paths::join(s->folder, n), n, p);
        if (e == Entry::Ours && n != WORK_MARK && ::unlink(p.c_str()) != 0 && stuck.empty())
          stuck = paths::join(s->folder, n) + ": " + std::strerror(errno);
        if (e == Entry::OurFolder) ::rmdir(p.c_str());  // kept when not empty
      }
    }
    return stuck;
  }
};

[[noreturn]] void foreign(const std::string& work, const std::string& entry) {
  fatal("作業フォルダ " + work + " には、このプログラムが作ったものではないものがあります (" +
        entry + ")。何も消していません。中身を確かめるか、--work で別のフォルダを指定してください");
}

[[noreturn]] void in_use(const std::string& work) {
  fatal("作業フォルダ " + work +
        " は別の変換が使っています。終わるのを待つか、--work で別のフォルダを指定してください");
}

// Locks the mark `fd`, which must still be the mark of `dir`; fatal when another run holds it.
void lock_mark(int fd, const WorkFolder& wf) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) in_use(wf.path);
    fatal(paths::join(wf.path, WORK_MARK) + ": 作業フォルダを確保できません (" +
          std::strerror(errno) + ")");
  }
  // A run that ended meanwhile may have removed this mark with its folder.
  struct stat held, now;
  const std::string mark = paths::join(wf.dir, WORK_MARK);
  if (::fstat(fd, &held) != 0 || ::lstat(mark.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
      held.st_dev != now.st_dev)
    in_use(wf.path);
  // The children of the run hold the lock with it: the folder is not free while one of them
  // lives, even when the run itself was killed.
  ::fcntl(fd, F_SETFD, 0);
}

// Writes a new mark into `dir` and locks it.
int new_mark(const WorkFolder& wf) {
  const std::string mark = paths::join(wf.dir, WORK_MARK);
  const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    if (errno == EEXIST) in_use(wf.path);  // another run adopted the folder just now
    fatal(mark + ": 作業フォルダに書き込めません (" + std::strerror(errno) + ")");
  }
  lock_mark(fd, wf);
  const ssize_t n = ::write(fd, MARK_TEXT, sizeof MARK_TEXT - 1);
  if (n != static_cast<ssize_t>(sizeof MARK_TEXT - 1))
    fatal(mark + ": 作業フォルダに書き込めません (" + std::strerror(n < 0 ? errno : ENOSPC) + ")");
  return fd;
}

// Creates the missing folders down to `dir`, outermost first; false when `dir` already exists
// (also when another run made it just now).
bool make_missing(WorkFolder& wf) {
  std::vector<std::string> missing;
  for (std::string p = wf.dir; !p.empty() && !paths::exists(p); p = paths::dirname(p)) {
    missing.insert(missing.begin(), p);
    if (p == "/" || p == ".") break;
  }
  if (missing.empty()) return false;
  for (const auto& p : missing) {
    if (::mkdir(p.c_str(), 0777) != 0) {
      if (errno == EEXIST && paths::is_dir(p)) {
        if (p == wf.dir) return false;
        continue;  // reached through "..", or made by another run
      }
      fatal("フォルダ " + paths::join(wf.path, "img") + " を作れません (" + p + ": " +
            std::strerror(errno) + ")");
    }
    wf.created.push_back(p);
  }
  return true;
}

}  // namespace

WorkFolder claim_work(const std::string& work, const UserFiles& user) {
  WorkFolder wf;
  wf.path = work;
  wf.dir = strip_slashes(work);
  for (const std::optional<std::string>& p :
       {std::optional<std::string>(user.input), user.layout, std::optional<std::string>(user.out)}) {
    struct stat st;
    if (p && !p->empty() && ::stat(p->c_str(), &st) == 0) wf.named.emplace_back(st.st_dev, st.st_ino);
  }
  if (user.layout && paths::normalize(*user.layout) ==
                         paths::normalize(paths::join(wf.dir, "layout.json")))
    wf.layout_entry = "layout.json";

  struct stat st;
  if (::lstat(wf.dir.c_str(), &st) == 0) {
    wf.link = S_ISLNK(st.st_mode);
    if (!paths::is_dir(wf.dir)) fatal("作業フォルダを作れません (同じ名前のファイルがあります): " + work);
  }
  if (make_missing(wf)) {
    wf.lock_fd = new_mark(wf);
    return wf;
  }

  const std::string mark = paths::join(wf.dir, WORK_MARK);
  int fd = ::open(mark.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No mark: only an empty folder may become ours.
    std::vector<std::string> names = paths::list_dir(wf.dir);
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      wf.lock_fd = new_mark(wf);
      return wf;
    }
    // Another run that made the folder just now has marked it since: the folder is in use, or,
    // once that run has ended, marked like any other.
    if (std::find(names.begin(), names.end(), WORK_MARK) == names.end()) foreign(work, names[0]);
    fd = ::open(mark.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) in_use(work);
  }
  lock_mark(fd, wf);
  wf.lock_fd = fd;
  const Walker w{wf};
  w.each([&](const Shape& s, const std::string& rel, const std::string& name,
             const std::string& path) {
    bool clash = false;
    const Entry e = w.judge(s, rel, name, path, &clash);
    if (e == Entry::Foreign) foreign(work, rel);
    if (clash)
      fatal("作業フォルダ " + work + " の " + rel +
            " はコマンドラインで指定されたファイルです。変換で上書きされるので、作業フォルダの"
            "外に置くか、--work で別のフォルダを指定してください");
  });
  return wf;
}

void prepare_work(const WorkFolder& wf, const std::string& img) {
  const Walker w{wf};
  const std::string stuck = w.remove_ours();
  if (!stuck.empty()) fatal("作業フォルダ " + wf.path + " の前回の残りを消せません (" + stuck + ")");
  // img must start without frames or sound of an earlier run.
  w.each([&](const Shape& s, const std::string& rel, const std::string& name,
             const std::string& path) {
    if (w.judge(s, rel, name, path) == Entry::Ours && name != WORK_MARK)
      fatal("作業フォルダ " + wf.path + " の前回の残りを消せません (" + rel + ")");
  });
  if (::mkdir(img.c_str(), 0777) != 0 && errno != EEXIST)
    fatal("フォルダ " + img + " を作れません (" + std::strerror(errno) + ")");
  if (!is_real_dir(img)) fatal("フォルダ " + img + " を作れません (同じ名前のファイルがあります)");
  if (::access(img.c_str(), W_OK | X_OK) != 0)
    fatal("フォルダ " + img + " に書き込めません (" + std::strerror(errno) + ")");
}

void remove_work(const WorkFolder& wf) {
  if (wf.lock_fd < 0) return;
  const Walker w{wf};
  w.remove_ours();
  const std::vector<std::string> left = paths::list_dir(wf.dir);
  if (left.size() == 1 && left[0] == WORK_MARK) {
    ::unlink(paths::join(wf.dir, WORK_MARK).c_str());
    if (!wf.link) ::rmdir(wf.dir.c_str());
    // Parents this run made, innermost first, as long as they are empty.
    for (auto p = wf.created.rbegin(); p != wf.created.rend(); ++p) {
      if (*p == wf.dir) continue;
      if (::rmdir(p->c_str()) != 0) break;
    }
  }
  release_work(wf);
}

void release_work(const WorkFolder& wf) {
  if (wf.lock_fd >= 0) ::close(wf.lock_fd);
}

}  // namespace convlib
