#include "common/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "common/paths.h"

namespace convlib {

namespace {

// What may stand in a folder of ours: files by wildcard, and sub-folders by name.
struct Shape {
  const char* folder;                    // relative to the work folder, "" for itself
  std::vector<const char*> files;        // wildcards of our files
  std::vector<const char*> subfolders;   // names of our sub-folders
};

const Shape SHAPES[] = {
    {"", {"layout.json"}, {"img", "q"}},
    {"img", {"img_*.bmp", "img.wav"}, {}},
    {"q", {"size.txt", "stats.csv"}, {"frames", "preview"}},
    {"q/frames", {"*.bin"}, {}},
    {"q/preview", {"*.png"}, {}},
};

// Folders that prepare_work created in this process, parents first.
struct WorkRecord {
  std::string work;
  std::vector<std::string> created;
};
WorkRecord g_record;

bool is_real_dir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_file(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ours(const Shape& s, const std::string& name, bool* is_folder) {
  for (const char* f : s.subfolders)
    if (name == f) {
      *is_folder = true;
      return true;
    }
  for (const char* f : s.files)
    if (paths::wildcard_match(f, name)) {
      *is_folder = false;
      return true;
    }
  return false;
}

std::string strip_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Deletes our files in every folder of ours, deepest first; then the sub-folders that are
// empty afterwards when `drop_folders` is set.
void remove_ours(const std::string& work, bool drop_folders) {
  for (auto s = std::rbegin(SHAPES); s != std::rend(SHAPES); ++s) {
    std::string dir = paths::join(work, s->folder);
    if (!is_real_dir(dir)) continue;
    for (const auto& n : paths::list_dir(dir)) {
      bool folder = false;
      std::string p = paths::join(dir, n);
      if (!ours(*s, n, &folder)) continue;
      if (folder && drop_folders && is_real_dir(p))
        ::rmdir(p.c_str());
      else if (!folder && is_real_file(p))
        ::unlink(p.c_str());
    }
  }
}

}  // namespace

std::vector<std::string> foreign_entries(const std::string& work) {
  std::vector<std::string> bad;
  for (const auto& s : SHAPES) {
    std::string dir = paths::join(work, s.folder);
    if (!paths::exists(dir)) continue;
    for (const auto& n : paths::list_dir(dir)) {
      bool folder = false;
      std::string p = paths::join(dir, n);
      bool ok = ours(s, n, &folder) && (folder ? is_real_dir(p) : is_real_file(p));
      if (!ok) bad.push_back(paths::join(s.folder, n));
    }
  }
  return bad;
}

void check_work(const std::string& work_in) {
  const std::string work = strip_slashes(work_in);
  if (paths::exists(work) && !paths::is_dir(work))
    fatal("作業フォルダを作れません (同じ名前のファイルがあります): " + work_in);
  if (!paths::is_dir(work)) return;
  std::vector<std::string> bad = foreign_entries(work);
  if (!bad.empty())
    fatal("作業フォルダ " + work_in + " には、このプログラムが作ったものではないものがあります (" +
          bad[0] + ")。何も消していません。中身を確かめるか、--work で別のフォルダを指定してください");
}

void prepare_work(const std::string& work_in, const std::string& img) {
  const std::string work = strip_slashes(work_in);
  check_work(work_in);
  if (paths::is_dir(work)) {
    remove_ours(work, true);
    // Anything still there could not be removed (permissions): img must start empty.
    if (!foreign_entries(work).empty() || paths::exists(img))
      fatal("作業フォルダ " + work_in + " の前回の残りを消せません");
  }
  // Missing folders from the outermost down to img, each remembered as ours.
  std::vector<std::string> missing;
  for (std::string p = strip_slashes(img); !p.empty() && !paths::exists(p);
       p = paths::dirname(p)) {
    missing.insert(missing.begin(), p);
    if (p == "/" || p == ".") break;
  }
  g_record = {work, {}};
  for (const auto& p : missing) {
    if (::mkdir(p.c_str(), 0777) != 0) {
      if (errno == EEXIST && paths::is_dir(p)) continue;  // reached through ".."
      fatal("フォルダ " + img + " を作れません (" + p + ": " + std::strerror(errno) + ")");
    }
    g_record.created.push_back(p);
  }
  if (!paths::is_dir(img)) fatal("フォルダ " + img + " を作れません (同じ名前のファイルがあります)");
  if (::access(img.c_str(), W_OK | X_OK) != 0)
    fatal("フォルダ " + img + " に書き込めません (" + std::strerror(errno) + ")");
}

void remove_work(const std::string& work_in) {
  const std::string work = strip_slashes(work_in);
  if (!is_real_dir(work)) return;
  // Our own sub-folders were made by this run (prepare_work leaves none behind), so they go
  // when empty; the work folder and its parents only when this process created them.
  remove_ours(work, true);
  if (g_record.work != work) return;
  for (auto p = g_record.created.rbegin(); p != g_record.created.rend(); ++p) {
    if (!paths::exists(*p)) continue;     // img, already removed above
    if (::rmdir(p->c_str()) != 0) break;  // not empty: something foreign is in it
  }
}

}  // namespace convlib
