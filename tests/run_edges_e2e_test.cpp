// The edges of a run, seen from outside: what is refused before step 1, a stop whatever the
// standard streams do, closed streams, small limits, a full disk, lost output. Each case runs
// the built program once, set up by its data only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <glob.h>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "qxm_files.h"
#include "test_util.h"

// Runs each row of a case table as a forked child and judges it by its exit status, its streams
// and the files it leaves. The parent prepares the arguments, environment and, where needed, a
// nearly full pipe before the fork. The child then sets up its mounts, limits, signals and
// streams, and execs the program. For a stop case the parent polls until the run reaches a chosen
// moment, sends SIGTERM and allows 2.5 s for the end; otherwise it simply waits. The checks after
// that are shared by all cases and are steered by the row's fields.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

enum class Mount { None, ReadOnlyOut, SmallDisk };  // what the run's folder `m` is
// Where stdout and stderr go. With FullDevice only stdout is the failing device; stderr still goes
// to a file, so the message about the loss can be checked. FullPipe puts both on one pipe.
enum class Streams { Files, Closed, FullDevice, FullPipe };
// The moment at which SIGTERM is sent. DuringFrames looks for a file inside the work folder, so
// such a case must also set `work_left`.
enum class Stop { None, DuringFrames, AfterRename, OnceBlocked };

struct Case {
  // Serves as the gtest parameter name and as part of the folder name, so it must be unique and
  // made of letters and digits.
  const char* name;
  const char* clip;               // "av": picture and sound; "still": picture only; "tone": sound only
  std::vector<std::string> args;  // after the clip; "@" stands for the case's folder
  Mount mount;
  Streams streams;
  rlim_t open_files;              // RLIMIT_NOFILE of the run, 0 to keep ours
  Stop stop;
  // Exit code, or 128 plus the signal number if a signal ended the run. Both forms look alike
  // here: 128 + SIGTERM is 143 either way.
  int status;
  const char* err;                // a regex that the error stream must match (Files, FullDevice)
  bool step1;                     // the run gets as far as step 1
  const char* movie;              // expected complete afterwards ("" for none), relative to "@"
  const char* work_left;          // work folder expected to remain ("" for none)
};

std::string ascii_name() { return std::string(240, 'A'); }
// 80 characters of 3 UTF-8 bytes each give 240 bytes, the same length as the ASCII name. File name
// limits count bytes, not characters.
std::string japanese_name() {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "動";
  return s;
}

// Must stay above CASES: objects in one source file are initialised in the order of their
// definitions, and the table copies these strings while it is being built.
const std::string A240 = ascii_name(), J80 = japanese_name();

const Case CASES[] = {
    {"ReadOnlyOutputFolder", "av", {"qxm", "-o", "@/m/OUT", "--work", "@/w"}, Mount::ReadOnlyOut,
     Streams::Files, 0, Stop::None, 1,
     "^[^\n]*/m/OUT\\.QXM: 出力ファイルを作れません \\(Read-only file system\\)\n$", false, "", ""},
    {"AsciiNameOf240Letters", "av", {"qxm", "-o", "@/" + A240}, Mount::None, Streams::Files, 0,
     Stop::None, 0, "^$", true, "", ""},
    {"JapaneseNameOf80Letters", "av", {"qx6", "-o", "@/" + J80}, Mount::None, Streams::Files, 0,
     Stop::None, 0, "^$", true, "", ""},
    {"OutputNameTooLongForTheFolder", "av", {"qxm", "-o", "@/" + std::string(252, 'A')},
     Mount::None, Streams::Files, 0, Stop::None, 1,
     "^[^\n]*/A+\\.QXM: 出力ファイルを作れません \\(File name too long\\)\n$", false, "", ""},
    {"QuantiserColoursOutOfRange", "av", {"qx6", "-o", "@/Q", "--quant-args", "--colors 300"},
     Mount::None, Streams::Files, 0, Stop::None, 1,
     "^quant64: --colors は 1 から 256 までにしてください \\(指定値 300\\)\n$", false, "", ""},
    {"QuantiserWidthNotThePictures", "av", {"qx9", "-o", "@/Q", "--quant-args", "--width 10"},
     Mount::None, Streams::Files, 0, Stop::None, 1,
     "^減色データのサイズ 10x108 が 124x108 と違います[^\n]*\n$", false, "", ""},
    {"QuantiserWidthNotTheCroppedPictures", "av",
     {"qx9", "-o", "@/Q", "--autocrop", "--quant-args", "--width 10"}, Mount::None,
     Streams::Files, 0, Stop::None, 1, "^減色データのサイズ 10x108 が 124x108 と違います[^\n]*\n$",
     false, "", ""},
    {"QuantiserItemMalformed", "av", {"qx6", "-o", "@/Q", "--quant-args", "--iters many"},
     Mount::None, Streams::Files, 0, Stop::None, 1,
     "^quant64: error: argument --iters: invalid int value: 'many'\n$", false, "", ""},
    {"StopWhileNobodyReadsAFullPipe", "long", {"qxm", "-o", "@/P"}, Mount::None,
     Streams::FullPipe, 0, Stop::OnceBlocked, 128 + SIGTERM, "", true, "", "P_work"},
    {"StopRightAfterTheRename", "av", {"qxm", "-o", "@/R"}, Mount::None, Streams::Files, 0,
     Stop::AfterRename, 128 + SIGTERM,
     "^完成: [^\n]*/R\\.QXM \\(動画はできています。後片付けの途中で中断しました \\(SIGTERM\\)\\)\n$",
     true, "R.QXM", "R_work"},
    {"StopWithStandardStreamsClosed", "long", {"qxm", "-o", "@/C"}, Mount::None, Streams::Closed,
     0, Stop::DuringFrames, 128 + SIGTERM, "", true, "", "C_work"},
    {"TooFewOpenFiles", "av", {"qxm", "-o", "@/N"}, Mount::None, Streams::Files, 12, Stop::None, 1,
     "^[a-z]+ を起動できません \\(Too many open files\\)\n$", false, "", ""},
    {"OwnOutputLost", "av", {"qx6", "-o", "@/X"}, Mount::None, Streams::FullDevice, 0, Stop::None,
     1, "^標準出力 を書き込めません \\(No space left on device\\)。ディスクの空きを確かめてください\n$",
     true, "X.QX6", ""},
    {"FullDiskInTheFramePass", "still", {"qxm", "-o", "@/F", "--work", "@/m/w"}, Mount::SmallDisk,
     Streams::Files, 0, Stop::None, 1,
     "映像のフレーム [^\n]*/m/w/img を書き込めません \\(No space left on device\\)。"
     "ディスクの空きを確かめてください\n$",
     true, "", ""},
    {"SoundWithoutPicture", "tone", {"qxm", "-o", "@/T"}, Mount::None, Streams::Files, 0,
     Stop::None, 1, "^[^\n]*/tone\\.wav: 映像のストリームがありません\n$", false, "", ""},
};

// The clips, made once for all cases.
std::string clip_of(const std::string& kind) {
  // Created on the first call and kept for the life of the process. The pid in the name gives test
  // processes that run side by side separate folders.
  static const std::string dir = testutil::fresh_dir("run_edges_clips_" + std::to_string(getpid()));
  const std::string path = paths::join(dir, kind + (kind == "tone" ? ".wav" : ".mkv"));
  if (paths::exists(path)) return path;
  if (kind == "av") qxmfiles::make_clip(path, "testsrc2=size=160x120:rate=25", true, 0.5);
  if (kind == "still") qxmfiles::make_clip(path, "testsrc2=size=320x240:rate=25", false, 3);
  if (kind == "long") qxmfiles::make_clip(path, "testsrc2=size=320x240:rate=25", true, 8);
  if (kind == "tone") {
    const testutil::Result r = testutil::run_prog(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", path});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return path;
}

// Replaces every "@" by `dir`: "@/m/OUT" becomes "<dir>/m/OUT". Each search starts again at the
// front, so `dir` itself must hold no "@", or the loop would not end.
std::string with_dir(const std::string& s, const std::string& dir) {
  std::string out = s;
  for (size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, dir);
  return out;
}

// True once a thread of `pid` is in a write to its stdout or stderr (waiting on the pipe).
bool writing_to_streams(pid_t pid) {
  // The kernel shows a blocked thread's system call as its number followed by the arguments in
  // hex. On x86-64 write is number 1, so "1 0x1 " is a write to stdout and "1 0x2 " one to stderr.
  // A thread that is running shows no number and does not match.
  glob_t g;
  const std::string pattern = "/proc/" + std::to_string(pid) + "/task/*/syscall";
  bool found = false;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && !found; ++i) {
      std::string s;
      if (paths::read_file(g.gl_pathv[i], &s))
        found = s.rfind("1 0x1 ", 0) == 0 || s.rfind("1 0x2 ", 0) == 0;
    }
    globfree(&g);
  }
  return found;
}

// Writes into the pipe through `fd` (non-blocking) until it is full.
void fill(int fd) {
  // Single bytes use up the very last free byte, where a larger write could be refused with some
  // room left. The loop ends on the error for a full pipe; on a blocking descriptor it would hang
  // instead.
  const char x = 'x';
  while (::write(fd, &x, 1) == 1) {
  }
}

// Polls without blocking. Success also reaps the child, so a later call for the same pid returns
// false and leaves `status` alone.
bool exited(pid_t pid, int* status) {
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) != pid) return false;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// Waits up to `limit` for `ready()`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto end = Clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero.
  while (!ready()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Cases go by their names in the test list.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunEdges : public testing::TestWithParam<Case> {};

TEST_P(RunEdges, AsTheCaseSays) {
  const Case& c = GetParam();
  // A mount namespace of one's own needs privileges, so these cases are skipped for ordinary
  // users, not failed.
  if (c.mount != Mount::None && geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const std::string dir = testutil::fresh_dir(std::string("run_edges_") + c.name);
  const std::string m = paths::join(dir, "m"), log = paths::join(dir, "sync.log");
  ASSERT_TRUE(paths::make_dirs(m));
  const std::string out_path = paths::join(dir, "run.out"), err_path = paths::join(dir, "run.err");

  // The subcommand comes first, then the clip, then the remaining arguments: {"qxm", "-o", "@/R"}
  // runs as `qxm <clip> -o <dir>/R`.
  std::vector<std::string> cmd = {testutil::exe(), with_dir(c.args.at(0), dir), clip_of(c.clip)};
  for (size_t i = 1; i < c.args.size(); ++i) cmd.push_back(with_dir(c.args[i], dir));
  // The pointers refer into the strings of `cmd`, which must not change from here on. Building
  // both arrays before the fork spares the child any allocation.
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.push_back(*e);
  // The preloaded library logs "renamed" and then holds the rename call for 1500 ms. That gives
  // the parent time to see the line and send the signal before the program goes on.
  if (c.stop == Stop::AfterRename)
    for (const std::string& e : {std::string("LD_PRELOAD=") + QXM_SYNC_LOG_LIB,
                                 "QXM_SYNC_LOG=" + log, std::string("QXM_RENAME_DELAY_MS=1500")})
      env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A pipe that the run fills at once: one page free, and of that only room for the banner.
  int pipe_fd[2] = {-1, -1}, filler = -1;
  if (c.streams == Streams::FullPipe) {
    ASSERT_EQ(pipe(pipe_fd), 0);
    // Opening the pipe anew through /proc gives a separate file description, so O_NONBLOCK holds
    // for `filler` only. The run's own end keeps blocking, which the case depends on.
    filler = ::open(("/proc/self/fd/" + std::to_string(pipe_fd[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    fill(filler);
    char page[4096];
    ASSERT_EQ(::read(pipe_fd[0], page, sizeof page), 4096);
    // Puts back 3696 of the 4096 bytes just read, which leaves room for 400.
    const std::string most(4096 - 400, 'y');
    ASSERT_EQ(::write(filler, most.data(), most.size()), static_cast<ssize_t>(most.size()));
  }
  const std::string ro_dir = m;

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Plain system calls only, up to the exec.
    if (c.mount != Mount::None) {
      // Making every mount private keeps the mounts below from spreading to the system's
      // namespace; they vanish with the run. The exit codes 120 to 122, and 127 for a failed exec,
      // match no expected status, so a failed setup shows up as a wrong status.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        _exit(120);
      // Two calls are needed, because the first bind ignores the read-only flag; only the remount
      // applies it.
      if (c.mount == Mount::ReadOnlyOut &&
          (mount(ro_dir.c_str(), ro_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           mount(nullptr, ro_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
        _exit(121);
      if (c.mount == Mount::SmallDisk &&
          mount("tmpfs", ro_dir.c_str(), "tmpfs", 0, "size=256k") != 0)
        _exit(122);
    }
    if (c.open_files) {
      const rlimit lim = {c.open_files, c.open_files};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Blocked and ignored signals survive an exec. Without this reset, a test started with SIGTERM
    // ignored would pass that on to the run.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    // The copies made by dup2 lose the close-on-exec flag while the originals keep it, so the
    // program inherits these files only as its standard streams.
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int out_fd = -1;
    switch (c.streams) {
      case Streams::Files:
        out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
      case Streams::FullDevice: out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC); break;
      case Streams::FullPipe: out_fd = pipe_fd[1]; break;
      case Streams::Closed: break;
    }
    // With 0 to 2 free, the next files the program opens would get those numbers, and text meant
    // for a stream could land in them. The check of the mark file at the end looks for that.
    if (c.streams == Streams::Closed) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    } else {
      dup2(out_fd, 1);
      dup2(c.streams == Streams::FullPipe ? pipe_fd[1] : err_fd, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  if (pipe_fd[1] >= 0) ::close(pipe_fd[1]);

  int status = -1;
  const std::string work = c.work_left[0] ? paths::join(dir, c.work_left) : "";
  switch (c.stop) {
    case Stop::None: break;
    case Stop::DuringFrames:
      ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return paths::is_file(paths::join(work, "img/img_00001.bmp"));
      }));
      break;
    case Stop::AfterRename:
      ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        std::string s;
        return paths::read_file(log, &s) && s.find("renamed ") != std::string::npos;
      }));
      break;
    case Stop::OnceBlocked:
      // Once it waits on the pipe, the pipe is filled to the brim.
      ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return writing_to_streams(pid); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // A pipe write of up to 4096 bytes goes in whole or not at all, so the waiting one may have
      // left part of the 400 bytes free. Taking them makes even a short message block.
      fill(filler);
      break;
  }
  if (c.stop != Stop::None) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // A stop ends within about 2 s, whatever its streams do.
    const bool ended = within(std::chrono::milliseconds(2500), [&] { return exited(pid, &status); });
    // Kill and reap come before the assertion, which leaves the test at once and would otherwise
    // leave the process running.
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "still running 2.5 s after SIGTERM";
  } else {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Kept open until the run has ended: with a read end open, writing to the full pipe blocks
  // instead of failing with EPIPE.
  if (filler >= 0) ::close(filler);
  if (pipe_fd[0] >= 0) ::close(pipe_fd[0]);

  std::string out, err;
  paths::read_file(out_path, &out);
  paths::read_file(err_path, &err);
  EXPECT_EQ(status, c.status) << err;
  if (c.streams == Streams::Files || c.streams == Streams::FullDevice) {
    EXPECT_TRUE(std::regex_search(err, std::regex(c.err))) << err;
  }
  if (c.streams == Streams::Files) {
    EXPECT_EQ(out.find("[1/") != std::string::npos, c.step1) << out;
  }

  // What is left: the movie whole or none, no temporary file, the work folder as expected.
  for (const std::string& folder : {dir, m}) {
    // Looks only at the top level of each folder, so the mark file ".qxmconv-work" inside a
    // remaining work folder does not count as a temporary file.
    for (const std::string& n : paths::list_dir(folder)) {
      EXPECT_EQ(n.find(".qxmconv-"), std::string::npos) << folder << "/" << n;
    }
  }
  if (c.movie[0]) {
    const std::vector<uint8_t> movie = qxmfiles::read_all(paths::join(dir, c.movie));
    EXPECT_GT(movie.size(), 0u);
    EXPECT_EQ(movie.size() % 15360, 0u);
  }
  if (c.status == 0) {
    // Drops the leading "@/" of the third argument, so a case that expects status 0 must begin
    // with subcommand, "-o", "@/NAME". Subcommands other than qx6 are expected to make a .QXM
    // file.
    const std::string base = c.args.at(2).substr(2);
    EXPECT_TRUE(paths::is_file(paths::join(dir, base + (c.args[0] == "qx6" ? ".QX6" : ".QXM"))));
    EXPECT_FALSE(paths::exists(paths::join(dir, base + "_work")));
  }
  if (!c.step1) {  // refused before anything was made: no work folder
    for (const std::string& n : paths::list_dir(dir)) {
      EXPECT_TRUE(n == "m" || !paths::is_dir(paths::join(dir, n))) << n;
    }
  }
  if (work.size()) {
    EXPECT_TRUE(paths::is_dir(work));
    // Closed streams took no file of ours: the work folder's mark holds its own text only.
    std::string mark;
    EXPECT_TRUE(paths::read_file(paths::join(work, ".qxmconv-work"), &mark));
    EXPECT_EQ(mark.find("中断"), std::string::npos) << mark;
    EXPECT_EQ(mark.find("ffmpeg"), std::string::npos) << mark;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunEdges, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
