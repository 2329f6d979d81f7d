// The work folder, the movie file and stop signals, seen from outside: the built program on
// small clips, started, watched through /proc and the file system, and interrupted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/extract.h"
#include "common/layout_embed.h"
#include "common/paths.h"
#include "common/probe.h"
#include "common/workdir.h"
#include "qxm_files.h"
#include "test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A run of the program in the background, its output going to files (one file for both with
// `merged`), its standard input from `in_fd` when given. The stop signals start with their
// default effect, whatever the test was started with (nohup, a background job).
struct Background {
  pid_t pid = -1;
  std::string out_path, err_path;

  Background(const std::vector<std::string>& args, const std::string& log, bool merged = false,
             int in_fd = -1) {
    out_path = log + ".out";
    err_path = merged ? out_path : log + ".err";
    std::vector<std::string> cmd = {testutil::exe()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (merged)
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&def, s);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }

  bool running() const {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Exit status (128 + signal when killed by one).
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::string out() const {
    std::string s;
    paths::read_file(out_path, &s);
    return s;
  }
  std::string err() const {
    std::string s;
    paths::read_file(err_path, &s);
    return s;
  }
};

// A file of /proc/PID, or "" when the process ended meanwhile (a read then fails with ESRCH).
std::string proc_file(pid_t pid, const char* name) {
  std::string s;
  if (!paths::read_file("/proc/" + std::to_string(pid) + "/" + name, &s)) return "";
  return s;
}

// Parent of a process from /proc/PID/stat, or -1 when it is gone.
pid_t parent_of(pid_t pid) {
  const std::string s = proc_file(pid, "stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int ppid;
  if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return state == 'Z' ? -1 : ppid;  // a zombie has ended
}

std::string cmdline_of(pid_t pid) {
  std::string s = proc_file(pid, "cmdline");
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Every live descendant of `root` (children, grandchildren, ...).
std::set<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p > 0) all.emplace_back(p, parent_of(p));
    }
    closedir(d);
  }
  std::set<pid_t> found = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, pp] : all)
      if (found.count(pp) && found.insert(p).second) grew = true;
  }
  found.erase(root);
  return found;
}

// Polls until `ready()` holds (true) or the run ends or 60 s pass (false).
bool wait_until(const Background& b, const std::function<bool()>& ready) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && b.running()) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool has_temp(const std::string& dir) {
  for (const auto& n : paths::list_dir(dir))
    if (n[0] == '.') return true;
  return false;
}

// Puts a wrapper named ffmpeg in front of the real one on PATH, for the runs started from now on.
// What it does is chosen by the environment of each run:
//   QXMTEST_SLOW         "frames": the frame pass reads its input at its own pace (-re), so that
//                        it runs for as long as the clip lasts; "all": the sound passes too;
//   QXMTEST_BREAK_FRAME  the frame pass writes its second frame spoilt ("last": its last one);
//                        the frames are made aside, then moved in one after the other, as a
//                        quantiser beside the pass would find them;
//   QXMTEST_FAIL_AFTER   the frame pass fails once a sound pass has started (and made that file);
//   QXMTEST_FAIL_MIDWAY  the frame pass writes that many frames, then fails half a second later;
//   QXMTEST_SOUND_AFTER  the mix pass waits until the frame pass has written its frames (and made
//                        that file);
//   QXMTEST_KILL         "mix", "measurement" or "sound": that pass is killed (SIGKILL) as it
//                        starts; "sound-int": the sound pass's ffmpeg gets a SIGINT as it runs.
void use_ffmpeg_wrapper() {
  std::string real;
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin";
  for (size_t at = 0; real.empty() && at <= path.size();) {
    const size_t end = std::min(path.find(':', at), path.size());
    const std::string cand = paths::join(path.substr(at, end - at), "ffmpeg");
    if (access(cand.c_str(), X_OK) == 0 && cand.find("ffmpeg_wrapper") == std::string::npos)
      real = cand;
    at = end + 1;
  }
  ASSERT_FALSE(real.empty());
  // One folder for each test process: tests run side by side.
  const std::string bin = testutil::fresh_dir("ffmpeg_wrapper_" + std::to_string(getpid()));
  ASSERT_TRUE(paths::write_file(
      paths::join(bin, "ffmpeg"),
      "#!/bin/sh\n"
      "real='" + real + "'\n"
      "for last; do :; done\n"
      "case \"$QXMTEST_KILL:${last##*/}:$*\" in\n"
      "  mix:mix.nut:*|sound:img.wav:*|measurement:-:*loudnorm*) kill -KILL $$ ;;\n"
      "  sound-int:img.wav:*) \"$real\" -re \"$@\" & p=$!; sleep 0.3; kill -INT $p; wait $p; exit ;;\n"
      "esac\n"
      "if [ -n \"$QXMTEST_SOUND_AFTER\" ] && [ \"${last##*/}\" = mix.nut ]; then\n"
      "  while [ ! -e \"$QXMTEST_SOUND_AFTER\" ]; do sleep 0.02; done\n"
      "fi\n"
      "case \"$*\" in\n"
      "  *img_%05d.bmp*)\n"
      "    if [ -n \"$QXMTEST_SOUND_AFTER\" ]; then\n"
      "      \"$real\" \"$@\" || exit; : > \"$QXMTEST_SOUND_AFTER\"; exit 0\n"
      "    fi\n"
      "    if [ -n \"$QXMTEST_FAIL_AFTER\" ]; then\n"
      "      while [ ! -e \"$QXMTEST_FAIL_AFTER\" ]; do sleep 0.02; done\n"
      "      sleep 0.1; echo 'frame pass broken' >&2; exit 1\n"
      "    fi\n"
      "    if [ -n \"$QXMTEST_BREAK_FRAME$QXMTEST_FAIL_MIDWAY\" ]; then\n"
      "      n=$#; i=0\n"  // the output ($last), taken off the arguments
      "      for a; do i=$((i+1)); [ $i -eq 1 ] && set --; [ $i -lt $n ] && set -- \"$@\" \"$a\"; done\n"
      "    fi\n"
      "    if [ -n \"$QXMTEST_FAIL_MIDWAY\" ]; then\n"
      "      \"$real\" \"$@\" -frames:v \"$QXMTEST_FAIL_MIDWAY\" \"$last\"\n"
      "      sleep 0.5; echo 'frame pass broken' >&2; exit 1\n"
      "    fi\n"
      "    if [ -n \"$QXMTEST_BREAK_FRAME\" ]; then\n"
      "      aside=$(mktemp -d)\n"
      "      \"$real\" \"$@\" \"$aside/img_%05d.bmp\" || exit\n"
      "      spoilt=img_00002.bmp\n"
      "      [ \"$QXMTEST_BREAK_FRAME\" = last ] && spoilt=$(ls \"$aside\" | tail -n 1)\n"
      "      printf broken > \"$aside/$spoilt\"\n"
      "      for f in \"$aside\"/*.bmp; do mv \"$f\" \"$(dirname \"$last\")/\"; done\n"
      "      rmdir \"$aside\"; exit 0\n"
      "    fi\n"
      "    [ -n \"$QXMTEST_SLOW\" ] && exec \"$real\" -re \"$@\" ;;\n"
      "  *loudnorm*|*pcm_u8*)\n"
      "    [ -n \"$QXMTEST_FAIL_AFTER\" ] && : > \"$QXMTEST_FAIL_AFTER\"\n"
      "    [ \"$QXMTEST_SLOW\" = all ] && exec \"$real\" -re \"$@\" ;;\n"
      "esac\n"
      "exec \"$real\" \"$@\"\n"));
  ASSERT_EQ(chmod(paths::join(bin, "ffmpeg").c_str(), 0755), 0);
  setenv("PATH", (bin + ":" + path).c_str(), 1);
}

// The live children of `b`, and notes every one ever seen in `seen`.
std::set<pid_t> children_of(const Background& b, std::set<pid_t>& seen) {
  const std::set<pid_t> now = descendants(b.pid);
  seen.insert(now.begin(), now.end());
  return now;
}

bool child_runs(const std::set<pid_t>& now, const std::string& part) {
  for (pid_t p : now)
    if (cmdline_of(p).find(part) != std::string::npos) return true;
  return false;
}

// Those of `seen` that still run (not ended, not a zombie).
std::string still_running(const std::set<pid_t>& seen) {
  std::string left;
  for (pid_t p : seen)
    if (parent_of(p) != -1) left += std::to_string(p) + " " + cmdline_of(p) + "\n";
  return left;
}

// A colour clip without sound, `secs` long, big enough that its frame pass takes a moment.
std::string colour_clip(const std::string& dir, const std::string& colour, double secs) {
  const std::string clip = paths::join(dir, colour + ".mkv");
  qxmfiles::make_clip(clip, "color=c=" + colour + ":size=320x240:rate=25", false, secs);
  return clip;
}

// A teal picture (64x48, 10 frames a second) and a 300 Hz tone at 48000 Hz, `secs` long, in
// FFV1 and FLAC: `name`.mkv in `dir`.
std::string tone_clip(const std::string& dir, const std::string& name, int secs) {
  const std::string clip = paths::join(dir, name + ".mkv"), d = std::to_string(secs);
  const auto made = testutil::run_prog(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "color=c=teal:size=64x48:rate=10:duration=" + d, "-f", "lavfi", "-i",
       "sine=frequency=300:sample_rate=48000:duration=" + d, "-c:v", "ffv1", "-c:a", "flac", clip});
  EXPECT_EQ(made.status, 0) << made.err;
  return clip;
}

}  // namespace

// A signal to the program alone while its children run: every child gets SIGTERM, whatever the
// signal (ffmpeg ignores SIGPIPE, and dies of SIGHUP), and all of them are waited for together.
// The program ends within 2 s with 128 + the signal and one line, nothing half-written stays, no
// process it started outlives it, and the same command then runs to the end.
TEST(StopSignal, EndsEveryChildQuicklyAndLeavesNothingHalfWritten) {
  const std::string dir = testutil::fresh_dir("workdir_signal");
  const std::string clip = paths::join(dir, "teal.mkv");
  qxmfiles::make_clip(clip, "color=c=teal:size=320x240:rate=25", true, 8);
  use_ffmpeg_wrapper();
  struct Case {
    std::string key;
    std::vector<std::string> children;  // to be seen at once, by their command lines
    int sig;
    std::string name;
    bool slow;   // the frame pass and the loudness measurement last as long as the clip
    bool again;  // the same command is run again afterwards
  };
  const std::vector<std::string> two = {"img_%05d.bmp", "loudnorm"};
  const Case cases[] = {
      {"qx6", two, SIGTERM, "SIGTERM", true, true},
      {"qx6", two, SIGHUP, "SIGHUP", true, false},
      {"qxm", two, SIGPIPE, "SIGPIPE", true, false},
      {"qx6", {"--run quant64"}, SIGTERM, "SIGTERM", false, true},
      {"qx9", {"--run quant64"}, SIGINT, "SIGINT", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.name + " " + c.children[0]);
    const std::string base = paths::join(dir, "M" + std::to_string(&c - cases));
    const std::vector<std::string> args = {c.key, clip, "-o", base};
    if (c.slow) setenv("QXMTEST_SLOW", "all", 1);
    Background run(args, base);
    unsetenv("QXMTEST_SLOW");
    std::set<pid_t> seen;
    ASSERT_TRUE(wait_until(run, [&] {
      const auto now = children_of(run, seen);
      for (const auto& part : c.children)
        if (!child_runs(now, part)) return false;
      return true;
    })) << "the run ended before its children were seen";
    const auto t0 = Clock::now();
    ASSERT_EQ(kill(run.pid, c.sig), 0);
    EXPECT_EQ(run.wait(), 128 + c.sig);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    const std::string err = run.err();
    EXPECT_NE(err.find("変換を中断しました (" + c.name + ")\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("失敗"), std::string::npos) << err;
    EXPECT_EQ(still_running(seen), "");
    EXPECT_FALSE(paths::exists(base + "." + (c.key == "qx6" ? "QX6" : c.key == "qx9" ? "QX9" : "QXM")));
    EXPECT_FALSE(has_temp(dir));
    // Stopped before the sound pass could end; in the quantiser's step it has ended.
    if (c.slow) {
      EXPECT_FALSE(paths::exists(base + "_work/img/img.wav"));
    }

    if (c.again) {
      auto again = testutil::run_qxm({c.key, clip, "-o", base, "-t", "1"});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_FALSE(paths::exists(base + "_work"));
    }
  }
}

// A run killed outright (SIGKILL: the OOM killer, kill -9) takes its children with it: none is
// left 3 s later, none goes on writing into the work folder, and the same command then makes the
// movie that it makes from scratch.
TEST(StopSignal, KilledRunTakesItsChildrenAlong) {
  const std::string dir = testutil::fresh_dir("workdir_sigkill");
  const std::string clip = paths::join(dir, "plum.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=160x120:rate=25", true, 4);
  use_ffmpeg_wrapper();
  const std::string base = paths::join(dir, "K");
  setenv("QXMTEST_SLOW", "frames", 1);
  Background run({"qxm", clip, "-o", base}, base);
  unsetenv("QXMTEST_SLOW");
  std::set<pid_t> seen;
  ASSERT_TRUE(wait_until(run, [&] { return child_runs(children_of(run, seen), "img_%05d.bmp"); }));
  ASSERT_EQ(kill(run.pid, SIGKILL), 0);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  std::string left;
  for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
    left = still_running(seen);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, "");

  const auto again = testutil::run_qxm({"qxm", clip, "-o", base});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto fresh = testutil::run_qxm({"qxm", clip, "-o", paths::join(dir, "FRESH")});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(qxmfiles::read_all(base + ".QXM"), qxmfiles::read_all(paths::join(dir, "FRESH.QXM")));
}

// Keys pressed during a conversion are not ffmpeg's: a "q" on the standard input during the
// frame pass leaves the movie byte for byte as without it.
TEST(StopSignal, KeysOnTheStandardInputDoNotReachTheFramePass) {
  const std::string dir = testutil::fresh_dir("workdir_stdin");
  const std::string clip = paths::join(dir, "keys.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=160x120:rate=25", true, 3);
  use_ffmpeg_wrapper();
  const auto plain = testutil::run_qxm({"qxm", clip, "-o", paths::join(dir, "PLAIN")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string base = paths::join(dir, "KEYS");
  setenv("QXMTEST_SLOW", "frames", 1);
  Background run({"qxm", clip, "-o", base}, base, false, in[0]);
  unsetenv("QXMTEST_SLOW");
  close(in[0]);
  std::set<pid_t> seen;
  ASSERT_TRUE(wait_until(run, [&] { return child_runs(children_of(run, seen), "img_%05d.bmp"); }));
  ASSERT_EQ(write(in[1], "q\n", 2), 2);
  EXPECT_EQ(run.wait(), 0) << run.err();
  close(in[1]);
  EXPECT_EQ(qxmfiles::read_all(base + ".QXM"), qxmfiles::read_all(paths::join(dir, "PLAIN.QXM")));
}

// The QXM writer interrupted half-way, its progress counter open: the movie of an earlier run
// stays byte for byte. A stop signal removes the temporary file and prints its line on a line of
// its own; a run killed outright leaves the temporary file, which the next run removes (only
// that: not a file of the user's named like it, nor the file of a run that still writes it).
TEST(StopSignal, InterruptedWriterLeavesTheEarlierMovie) {
  const std::string dir = testutil::fresh_dir("workdir_writer_signal");
  const std::string clip = colour_clip(dir, "olive", 20);
  const std::string base = paths::join(dir, "MOVIE"), movie = base + ".QXM";
  ASSERT_EQ(testutil::run_qxm({"qxm", clip, "-o", base, "-t", "1"}).status, 0);
  const auto earlier = qxmfiles::read_all(movie);
  ASSERT_EQ(earlier.size() % 15360, 0u);
  const std::string users[] = {".MOVIE.QXM.backup", ".MOVIE.QXM.qxmconv-old", ".MOVIE.QXM.qxmconv-Abc12345"};
  for (const auto& u : users) ASSERT_TRUE(paths::write_file(paths::join(dir, u), "mine"));
  // A temporary file that a run still writes: it holds the lock.
  const std::string live = paths::join(dir, ".MOVIE.QXM.qxmconv-Live01");
  ASSERT_TRUE(paths::write_file(live, "writing"));
  const int live_fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
  const auto temps = [&] {
    std::vector<std::string> t;
    for (const auto& n : paths::list_dir(dir))
      if (n.rfind(".MOVIE.QXM.qxmconv-", 0) == 0 && n.size() == 25 && n != ".MOVIE.QXM.qxmconv-Live01")
        t.push_back(n);
    return t;
  };

  struct Case {
    int sig;
    const char* line;  // the stop's line, after the counter; none when killed outright
  };
  for (const Case c : {Case{SIGTERM, "変換を中断しました (SIGTERM)\n"}, Case{SIGKILL, nullptr}}) {
    SCOPED_TRACE(c.sig);
    const std::string log = paths::join(dir, "log" + std::to_string(c.sig));
    Background run({"qxm", clip, "-o", base}, log, true);
    // The counter has shown its first count: its line is open.
    ASSERT_TRUE(wait_until(run, [&] {
      std::string out;
      return !temps().empty() && paths::read_file(log + ".out", &out) &&
             out.find("\r  1/") != std::string::npos;
    })) << "the writer was not seen";
    ASSERT_EQ(kill(run.pid, c.sig), 0);
    EXPECT_EQ(run.wait(), 128 + c.sig);
    EXPECT_EQ(qxmfiles::read_all(movie), earlier);
    const std::string out = testutil::read_text(log + ".out");
    if (c.line) {
      EXPECT_TRUE(temps().empty());
      const size_t at = out.find(c.line);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_TRUE(at > 0 && out[at - 1] == '\n') << out.substr(at > 20 ? at - 20 : 0);
    } else {
      EXPECT_EQ(temps().size(), 1u);
    }
  }
  ASSERT_EQ(testutil::run_qxm({"qxm", clip, "-o", base, "-t", "1"}).status, 0);
  EXPECT_TRUE(temps().empty());
  for (const auto& u : users) EXPECT_TRUE(paths::is_file(paths::join(dir, u))) << u;
  EXPECT_TRUE(paths::is_file(live));
  close(live_fd);
}

// Two conversions with the same output at once: the second ends at once naming the folder in
// use, the first ends with its own pictures.
TEST(WorkFolderLock, SecondRunOnAFolderInUseIsRefused) {
  const std::string dir = testutil::fresh_dir("workdir_lock");
  const std::string red = colour_clip(dir, "red", 15), blue = colour_clip(dir, "blue", 2);
  const std::string base = paths::join(dir, "SAME"), work = base + "_work";
  Background first({"qxm8", red, "-o", base, "--dither", "none"}, paths::join(dir, "first"));
  ASSERT_TRUE(wait_until(first, [&] { return paths::exists(work + "/" + convlib::WORK_MARK); }));
  auto second = testutil::run_qxm({"qxm8", blue, "-o", base, "--dither", "none"});
  EXPECT_TRUE(first.running()) << "the first run ended too soon for this test";
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("作業フォルダ " + work + " は別の変換が使っています"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("[1/3]"), std::string::npos);
  ASSERT_EQ(first.wait(), 0) << first.err();
  // Pure red in SCREEN8 is green 0, red 7, blue 0: 7 x 4.
  const auto movie = qxmfiles::read_all(base + ".QXM");
  ASSERT_GT(movie.size(), 2u * 15360);
  const size_t nf = movie.size() / 15360 - 1;
  for (size_t b : {size_t{0}, nf / 2, nf - 1})
    EXPECT_EQ(qxmfiles::block_picture(movie, b, 13392), std::vector<uint8_t>(13392, 28)) << b;
  EXPECT_FALSE(paths::exists(work));
}

// Two runs that start at once on a new work folder: one takes it, the other is told that it is
// in use, never that the folder holds something foreign (the other's mark, made a moment ago).
TEST(WorkFolderLock, RunsStartingTogetherOnANewFolder) {
  const std::string dir = testutil::fresh_dir("workdir_race");
  for (int pair = 0; pair < 100; ++pair) {
    const std::string work = paths::join(dir, "w" + std::to_string(pair) + "/work");
    int go[2], err[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t kids[2];
    for (pid_t& k : kids) {
      k = fork();
      if (k == 0) {
        close(go[1]);
        close(err[0]);
        dup2(err[1], 2);
        char c;
        if (read(go[0], &c, 1) < 0) _exit(3);  // both start when the pipe closes
        convlib::claim_work(work, {"in.mkv", std::nullopt, "out.QXM"});
        usleep(20000);  // the folder stays held a moment
        _exit(0);
      }
    }
    close(go[0]);
    close(err[1]);
    close(go[1]);
    std::string msgs;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) msgs.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int ok = 0;
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      ok += WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    EXPECT_GE(ok, 1) << msgs;
    EXPECT_EQ(msgs.find("このプログラムが作ったものではない"), std::string::npos) << msgs;
    if (ok == 1) {
      EXPECT_NE(msgs.find("は別の変換が使っています"), std::string::npos) << msgs;
    }
  }
}

// An output name that is a folder is refused before step 1, with nothing made.
TEST(OutputName, FolderIsRefusedBeforeStepOne) {
  const std::string dir = testutil::fresh_dir("workdir_outname");
  const std::string clip = colour_clip(dir, "gray", 1);
  ASSERT_TRUE(paths::make_dirs(dir + "/outdir"));
  ASSERT_TRUE(paths::make_dirs(dir + "/TAKEN.QX9"));
  struct Case {
    std::string key, out, msg;
  };
  const Case cases[] = {
      {"qxm", dir + "/newdir/", "出力名 " + dir + "/newdir/ はフォルダです"},
      {"qx9", dir + "/outdir", "出力名 " + dir + "/outdir はフォルダです"},
      {"qx6", dir + "/outdir/", "出力名 " + dir + "/outdir/ はフォルダです"},
      {"qx9", dir + "/TAKEN", "出力ファイル " + dir + "/TAKEN.QX9 と同じ名前のフォルダがあります"},
  };
  for (const auto& c : cases) {
    auto r = testutil::run_qxm({c.key, clip, "-o", c.out});
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[1/"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(paths::exists(dir + "/newdir"));
  EXPECT_TRUE(paths::list_dir(dir + "/outdir").empty());
  EXPECT_FALSE(paths::exists(dir + "/outdir_work"));
}

// An input or --layout file that is the movie file itself (by its name, or another name of the
// same file) is refused before step 1, the file untouched and no work folder made.
TEST(OutputName, InputOrLayoutThatIsTheOutputIsRefusedUntouched) {
  const std::string dir = testutil::fresh_dir("workdir_same_file");
  const std::string clip = colour_clip(dir, "silver", 1);
  std::string video;
  ASSERT_TRUE(paths::read_file(clip, &video));
  for (const char* name : {"clip.QXM", "same.QX6", "other.QXM"})
    ASSERT_TRUE(paths::write_file(paths::join(dir, name), video));
  ASSERT_EQ(link(paths::join(dir, "other.QXM").c_str(), paths::join(dir, "linked.mkv").c_str()), 0);
  ASSERT_TRUE(paths::write_file(paths::join(dir, "lay.QX9"),
                                layout_embed::layout_text(layout_embed::LAYOUTS()["qx9"])));
  struct Case {
    std::vector<std::string> args;
    std::string file, msg;
  };
  const Case cases[] = {
      {{"qxm", "clip.QXM"}, "clip.QXM", "入力ファイル clip.QXM は出力ファイル clip.QXM と同じです"},
      {{"qx6", "same.QX6", "-o", "same"}, "same.QX6", "入力ファイル same.QX6 は出力ファイル same.QX6 と同じです"},
      {{"qxm8", "linked.mkv", "-o", "./other"}, "other.QXM", "入力ファイル linked.mkv は出力ファイル ./other.QXM と同じです"},
      {{"qx9", clip, "-o", "lay", "--layout", "lay.QX9"}, "lay.QX9", "--layout のファイル lay.QX9 は出力ファイル lay.QX9 と同じです"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string before;
    ASSERT_TRUE(paths::read_file(paths::join(dir, c.file), &before));
    const auto r = testutil::run_qxm(c.args, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[1/"), std::string::npos) << r.out;
    std::string after;
    EXPECT_TRUE(paths::read_file(paths::join(dir, c.file), &after) && after == before);
  }
  for (const auto& n : paths::list_dir(dir)) EXPECT_EQ(n.find("_work"), std::string::npos) << n;
}

// What the end of a successful run removes: a folder left by --keep goes; one that holds the
// --layout file the user named stays with that file; behind a symbolic link only what the run
// wrote goes. A folder of the user's with files named like ours is refused untouched.
TEST(WorkFolderRemoval, KeptFoldersUserFilesAndLinks) {
  const std::string dir = testutil::fresh_dir("workdir_removal");
  const std::string clip = colour_clip(dir, "navy", 1);
  const std::string base = paths::join(dir, "KEPT"), work = base + "_work";

  ASSERT_EQ(testutil::run_qxm({"qx9", clip, "-o", base, "--keep"}).status, 0);
  ASSERT_TRUE(paths::is_file(work + "/layout.json"));
  std::string layout;
  ASSERT_TRUE(paths::read_file(work + "/layout.json", &layout));
  auto r = testutil::run_qxm({"qx9", clip, "-o", base, "--layout", work + "/layout.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string still;
  EXPECT_TRUE(paths::read_file(work + "/layout.json", &still));
  EXPECT_EQ(still, layout);
  EXPECT_FALSE(paths::exists(work + "/img"));
  EXPECT_FALSE(paths::exists(work + "/q"));

  // Without the --layout file the same folder is one of ours left behind: the run takes it
  // (its layout.json is a leftover) and removes it.
  r = testutil::run_qxm({"qxm", clip, "-o", base});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(paths::exists(work));

  // A folder of the user's, not marked, holding files with our names.
  const std::string proj = paths::join(dir, "proj");
  ASSERT_TRUE(paths::make_dirs(proj + "/img"));
  ASSERT_TRUE(paths::write_file(proj + "/layout.json", layout));
  ASSERT_TRUE(paths::write_file(proj + "/img/img.wav", "mine"));
  r = testutil::run_qxm({"qx9", clip, "-o", base, "--work", proj, "--layout", proj + "/layout.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("作業フォルダ " + proj + " には、このプログラムが作ったものではないもの"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("[1/4]"), std::string::npos);
  EXPECT_TRUE(paths::read_file(proj + "/layout.json", &still) && still == layout);
  EXPECT_TRUE(paths::read_file(proj + "/img/img.wav", &still) && still == "mine");

  // A link to an empty folder: the link and the folder stay, empty again.
  const std::string target = paths::join(dir, "target"), link = paths::join(dir, "link");
  ASSERT_TRUE(paths::make_dirs(target));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  r = testutil::run_qxm({"qxm", clip, "-o", base, "--work", link});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(paths::is_dir(link));
  EXPECT_TRUE(paths::list_dir(target).empty());
}

// The sound pass's WAV before it is used: one that ffmpeg could not finish, or one far shorter
// than the selection, ends the run.
TEST(SoundCheck, UnfinishedOrShortWavIsAFailure) {
  const std::string dir = testutil::fresh_dir("workdir_wav");
  auto wav = [&](const std::string& name, uint32_t declared, size_t stored) {
    std::string h = "RIFF";
    auto le = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) h += static_cast<char>(v >> (8 * i) & 255);
    };
    le(36 + declared, 4);
    h += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(15700, 4);
    le(15700, 4);
    le(1, 2);
    le(8, 2);
    h += "data";
    le(declared, 4);
    h += std::string(stored, '\x80');
    const std::string p = paths::join(dir, name);
    paths::write_file(p, h);
    return p;
  };
  struct Case {
    std::string path;
    double seconds;
    std::string msg;  // empty: accepted
  };
  const Case cases[] = {
      {wav("whole.wav", 15700, 15700), 1.0, ""},
      {wav("a_bit_short.wav", 12000, 12000), 1.0, ""},
      {wav("unfinished.wav", 0xFFFFFFFF, 4000), 1.0, "が途中で切れています"},
      {wav("cut.wav", 15700, 9000), 1.0, "が途中で切れています (ヘッダでは 15700 バイト、書けたのは 9000 バイト)"},
      {wav("far_short.wav", 20000, 20000), 5.0, "が短すぎます (20000 サンプル、5.0 秒なら約 78500 サンプル)"},
      {paths::join(dir, "missing.wav"), 1.0, "が WAV ファイルになっていません"},
  };
  for (const auto& c : cases) {
    if (c.msg.empty()) {
      convlib::check_wav(c.path, c.seconds, 15700);
    } else {
      std::string re;
      for (char ch : "音声 " + c.path + " " + c.msg) {
        if (std::strchr("()[]{}.*+?^$|\\", ch)) re += '\\';
        re += ch;
      }
      EXPECT_EXIT(convlib::check_wav(c.path, c.seconds, 15700), testing::ExitedWithCode(1), re);
    }
  }
}

// A source whose own sound is much shorter than its picture is no failure: the WAV is as long as
// the sound (in Matroska, whose streams give their length as a tag, and in MP4), while a WAV far
// shorter than the source's sound still is one.
TEST(SoundCheck, SourceWithShortSoundIsConverted) {
  const std::string dir = testutil::fresh_dir("workdir_short_sound");
  for (const std::string ext : {"mkv", "mp4"}) {
    SCOPED_TRACE(ext);
    const std::string clip = paths::join(dir, "short." + ext);
    auto made = testutil::run_prog({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                    "lavfi", "-i", "color=c=maroon:size=64x48:rate=10:duration=6",
                                    "-f", "lavfi", "-i", "sine=frequency=500:duration=1",
                                    "-c:v", ext == "mkv" ? "ffv1" : "mpeg4", "-c:a", "aac", clip});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto r = testutil::run_qxm({"qxm", clip, "-o", paths::join(dir, "S" + ext)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  audio: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(1.0s), video 6.0s"), std::string::npos) << r.out;
    const auto end = convlib::probe(clip).sound_end;
    ASSERT_TRUE(end);
    EXPECT_NEAR(*end, 1.0, 0.1);
  }
  // The source's sound known: a WAV of a tenth of it fails; not known: it is taken.
  const std::string wav = paths::join(dir, "short.wav");
  ASSERT_EQ(testutil::run_prog({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                "-i", "anullsrc=r=15700:cl=mono", "-t", "0.5", "-c:a", "pcm_u8", wav})
                .status,
            0);
  EXPECT_EXIT(convlib::check_wav(wav, 6.0, 15700, [] { return std::optional<double>(5.0); }),
              testing::ExitedWithCode(1), "が短すぎます .7850 サンプル、5.0 秒なら約 78500 サンプル.");
  convlib::check_wav(wav, 6.0, 15700, [] { return std::optional<double>(0.6); });
  convlib::check_wav(wav, 6.0, 15700, [] { return std::optional<double>(); });
}

// A frame pass that fails while the sound is measured or made beside it: the sound's children
// are stopped and waited for, the run ends with the frame pass's message, and neither a sound
// file nor a movie is left. ffmpeg is wrapped so that the frame pass fails only once a sound
// child runs.
TEST(StopOnFailure, FailingFramePassStopsTheSoundPassesBesideIt) {
  const std::string dir = testutil::fresh_dir("workdir_frame_failure");
  const std::string clip = paths::join(dir, "long.mkv");
  auto made = testutil::run_prog({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                  "lavfi", "-i", "color=c=navy:size=64x48:rate=10:duration=2",
                                  "-f", "lavfi", "-i", "sine=frequency=300:duration=600", "-c:v",
                                  "ffv1", "-c:a", "flac", clip});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string mark = paths::join(dir, "sound-running");
  use_ffmpeg_wrapper();
  setenv("QXMTEST_FAIL_AFTER", mark.c_str(), 1);

  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--no-normalize"}}) {
    SCOPED_TRACE(extra.empty() ? "measurement" : "sound pass");
    ::unlink(mark.c_str());
    const std::string base = paths::join(dir, extra.empty() ? "N" : "S");
    std::vector<std::string> args = {"qxm", clip, "-o", base};
    args.insert(args.end(), extra.begin(), extra.end());
    Background run(args, base);
    std::set<pid_t> seen;
    bool sound_seen = false;
    wait_until(run, [&] {
      // Every look reads the command line again: a child caught between its start and its
      // exec still shows ours.
      for (pid_t p : descendants(run.pid)) {
        seen.insert(p);
        const std::string cmd = cmdline_of(p);
        if (cmd.find("loudnorm") != std::string::npos || cmd.find("pcm_u8") != std::string::npos)
          sound_seen = true;
      }
      return false;
    });
    EXPECT_EQ(run.wait(), 1);
    EXPECT_TRUE(sound_seen);
    const std::string err = run.err();
    EXPECT_NE(err.find("frame pass broken\n"), std::string::npos) << err;
    EXPECT_TRUE(err.size() >= 15 && err.compare(err.size() - 15, 15, "失敗: ffmpeg\n") == 0) << err;
    for (pid_t p : seen) EXPECT_EQ(parent_of(p), -1) << "left running: " << p << " " << cmdline_of(p);
    EXPECT_FALSE(paths::exists(base + "_work/img/img.wav"));
    EXPECT_FALSE(paths::exists(base + ".QXM"));
    EXPECT_FALSE(has_temp(dir));
  }
  unsetenv("QXMTEST_FAIL_AFTER");
}

// A quantiser that fails while the passes beside it still run (here on a broken frame) ends the
// run at once, with its own message and the runner's: the frame pass (writing a picture held for
// five minutes of sound) or the sound pass (made at its own pace) is stopped, not waited for.
TEST(StopOnFailure, FailingQuantiserDoesNotWaitForThePassesBesideIt) {
  const struct {
    const char* name;
    const char* picture;  // seconds
    const char* sound;
    const char* spoilt;   // QXMTEST_BREAK_FRAME
    const char* frame;    // the broken frame's name
    bool in_step_2;       // the frames were all there when it failed
  } cases[] = {
      {"during the frames", "3", "300", "2", "img_00002.bmp", false},
      {"during the sound", "20", "20.5", "last", "img_00240.bmp", true},
  };
  const std::string dir = testutil::fresh_dir("workdir_quant_failure");
  use_ffmpeg_wrapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = paths::join(dir, std::string(c.spoilt) + ".mkv");
    auto made = testutil::run_prog(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         std::string("color=c=navy:size=64x48:rate=10:duration=") + c.picture, "-f", "lavfi", "-i",
         std::string("sine=frequency=300:sample_rate=8000:duration=") + c.sound, "-c:v", "ffv1",
         "-c:a", "flac", clip});
    ASSERT_EQ(made.status, 0) << made.err;
    setenv("QXMTEST_SLOW", "all", 1);  // the sound pass takes as long as the sound lasts
    setenv("QXMTEST_BREAK_FRAME", c.spoilt, 1);
    const std::string base = paths::join(dir, std::string("Q") + c.spoilt);
    Background run({"qx6", clip, "-o", base, "--no-normalize"}, base);
    unsetenv("QXMTEST_SLOW");
    unsetenv("QXMTEST_BREAK_FRAME");
    std::set<pid_t> seen;
    bool quant_seen = false;
    auto quant_last = Clock::now();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (run.running() && Clock::now() < give_up) {
      if (child_runs(children_of(run, seen), "--run quant64")) {
        quant_seen = true;
        quant_last = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (run.running()) kill(run.pid, SIGKILL);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_TRUE(quant_seen);
    EXPECT_LT(Clock::now() - quant_last, std::chrono::seconds(3));
    const std::string err = run.err();
    EXPECT_NE(err.find(c.frame), std::string::npos) << err;
    const std::string last = "失敗: " + testutil::exe() + "\n";
    EXPECT_TRUE(err.size() >= last.size() &&
                err.compare(err.size() - last.size(), last.size(), last) == 0)
        << err;
    EXPECT_EQ(still_running(seen), "");
    // Its step line comes first, then its echo, as when it fails in its own step.
    const std::string out = run.out();
    EXPECT_LT(out.find("[3/4] 減色 (quant64 "), out.find("  $ " + testutil::exe() + " --run quant64"))
        << out;
    EXPECT_EQ(out.find("[2/4]") != std::string::npos, c.in_step_2) << out;
    EXPECT_FALSE(paths::exists(base + ".QX6"));
    EXPECT_FALSE(has_temp(dir));
  }
}

// A frame pass that fails midway while the quantiser already works on its first frames: the run
// stops as it would without the quantiser, on ffmpeg's message and the runner's, and takes the
// quantiser with it at once: no step 3, none of its lines, no process left, no movie.
TEST(StopOnFailure, FramePassFailingMidwayEndsTheQuantiserBesideIt) {
  const std::string dir = testutil::fresh_dir("workdir_frames_midway");
  const std::string clip = paths::join(dir, "clip.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=160x120:rate=25", true, 8);
  use_ffmpeg_wrapper();
  setenv("QXMTEST_FAIL_MIDWAY", "40", 1);
  const std::string base = paths::join(dir, "M");
  Background run({"qx6", clip, "-o", base}, base);
  unsetenv("QXMTEST_FAIL_MIDWAY");
  std::set<pid_t> seen;
  bool quant_seen = false;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (run.running() && Clock::now() < give_up) {
    if (child_runs(children_of(run, seen), "--run quant64")) quant_seen = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (run.running()) kill(run.pid, SIGKILL);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_TRUE(quant_seen);
  EXPECT_EQ(still_running(seen), "");
  // It had taken frames of the pass before the pass failed.
  EXPECT_TRUE(paths::exists(base + "_work/q/frames/000000.bin"));
  const std::string err = run.err();
  EXPECT_NE(err.find("frame pass broken\n"), std::string::npos) << err;
  EXPECT_TRUE(err.size() >= 15 && err.compare(err.size() - 15, 15, "失敗: ffmpeg\n") == 0) << err;
  const std::string out = run.out();
  EXPECT_EQ(out.find("[3/4]"), std::string::npos) << out;
  EXPECT_EQ(out.find("--run quant64"), std::string::npos) << out;
  EXPECT_EQ(out.find("/96  cut="), std::string::npos) << out;
  EXPECT_FALSE(paths::exists(base + ".QX6"));
  EXPECT_FALSE(has_temp(dir));
}

// A pass of the sound that fails for a reason of ours ends the run like any failing pass: killed
// by a signal (SIGKILL, or a SIGINT that ffmpeg takes and ends with 255 after), or unable to write
// on a disk that fills while the sound is made. Its message, status 1, the frame pass beside it
// stopped, and the earlier movie of that name left as it was: never a silent movie in its place.
TEST(StopOnFailure, SoundPassFailingForAReasonOfOursEndsTheRun) {
  const std::string dir = testutil::fresh_dir("workdir_sound_failure");
  const std::string clip = tone_clip(dir, "song", 3);
  const std::string base = paths::join(dir, "SONG"), movie = base + ".QXM";
  ASSERT_EQ(testutil::run_qxm({"qxm", clip, "-o", base, "-t", "1"}).status, 0);
  const auto earlier = qxmfiles::read_all(movie);
  use_ffmpeg_wrapper();
  const struct {
    std::string kill, message;
  } killed[] = {
      {"mix", "失敗: ffmpeg (音声の読み込みがシグナル SIGKILL で止まりました)\n"},
      {"measurement", "失敗: ffmpeg (音量の測定がシグナル SIGKILL で止まりました)\n"},
      {"sound", "失敗: ffmpeg (音声の書き出しがシグナル SIGKILL で止まりました)\n"},
      {"sound-int", "失敗: ffmpeg (音声の書き出しがシグナルで止まりました)\n"},
  };
  for (const auto& c : killed) {
    SCOPED_TRACE(c.kill);
    setenv("QXMTEST_KILL", c.kill.c_str(), 1);
    setenv("QXMTEST_SLOW", "frames", 1);  // the frame pass still runs when the sound fails
    Background run({"qxm", clip, "-o", base}, paths::join(dir, c.kill));
    unsetenv("QXMTEST_KILL");
    unsetenv("QXMTEST_SLOW");
    std::set<pid_t> seen;
    wait_until(run, [&] {
      children_of(run, seen);
      return false;
    });
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(), c.message);
    EXPECT_EQ(run.out().find("音声なし"), std::string::npos) << run.out();
    EXPECT_EQ(still_running(seen), "");
    EXPECT_TRUE(qxmfiles::read_all(movie) == earlier) << "the earlier movie changed";
    EXPECT_FALSE(paths::exists(base + "_work/img/img.wav"));
    EXPECT_FALSE(paths::exists(base + "_work/img/mix.nut"));
  }

  // The work folder on a disk of 4500 KiB: the frames (about 3800 KiB) fit, the sound's mix then
  // does not. The disk lives in a mount namespace of the run's own.
  const std::string disk = paths::join(dir, "disk");
  ASSERT_TRUE(paths::make_dirs(disk));
  const std::string long_clip = tone_clip(dir, "long", 8);
  const std::string mark = paths::join(dir, "frames-done");
  setenv("QXMTEST_SOUND_AFTER", mark.c_str(), 1);
  const auto full = testutil::run_prog(
      {"unshare", "-rm", "sh", "-c",
       "mount -t tmpfs -o size=4500k qxmtest \"$1\" || exit 99; shift; exec \"$@\"", "sh", disk,
       testutil::exe(), "qxm", long_clip, "-o", base, "--work", disk + "/W"});
  unsetenv("QXMTEST_SOUND_AFTER");
  if (full.status == 99) GTEST_SKIP() << "no tmpfs to fill: " << full.err;
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_EQ(full.err, "音声 " + disk + "/W/img/mix.nut を書き込めません (No space left on device)。"
                      "ディスクの空きを確かめてください\n");
  EXPECT_EQ(full.out.find("音声なし"), std::string::npos) << full.out;
  EXPECT_TRUE(qxmfiles::read_all(movie) == earlier) << "the earlier movie changed";
}

// A finished movie is on the disk before it takes its name, and the name too once the run says
// "完成": the program's fsync and rename calls, seen in order, for the writer of the QXM commands
// and for the packer child of the paletted ones.
TEST(MovieFile, IsSyncedBeforeItsRenameAndItsFolderAfter) {
  const std::string dir = testutil::fresh_dir("workdir_sync");
  const std::string clip = colour_clip(dir, "khaki", 1);
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(dir.c_str(), real));
  for (const std::string key : {"qxm", "qx9"}) {
    SCOPED_TRACE(key);
    const std::string log = paths::join(dir, key + ".sync"), out = paths::join(dir, "S" + key);
    setenv("LD_PRELOAD", QXM_SYNC_LOG_LIB, 1);
    setenv("QXM_SYNC_LOG", log.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);  // a sanitizer build takes it too
    const auto r = testutil::run_qxm({key, clip, "-o", out});
    unsetenv("LD_PRELOAD");
    unsetenv("QXM_SYNC_LOG");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string movie = out + (key == "qxm" ? ".QXM" : ".QX9");
    std::vector<std::string> lines;
    const std::string text = testutil::read_text(log);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    size_t renamed = lines.size();
    std::string tmp;
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t sp = lines[i].rfind(' ');
      if (lines[i].rfind("rename ", 0) == 0 && lines[i].substr(sp + 1) == movie) {
        renamed = i;
        tmp = lines[i].substr(7, sp - 7);
      }
    }
    ASSERT_LT(renamed, lines.size()) << text;
    const auto at_rename = lines.begin() + static_cast<long>(renamed);
    EXPECT_NE(std::find(lines.begin(), at_rename, "fsync " + tmp), at_rename) << text;
    EXPECT_NE(std::find(at_rename, lines.end(), "fsync " + std::string(real)), lines.end()) << text;
  }
}

// A reader of the lines that goes away (`QXMCONV ... | head`) stops the run like a stop signal:
// status 128 + SIGPIPE and no child left behind, rather than children orphaned and still writing.
TEST(StopSignal, ReaderGoingAwayStopsTheRunAndItsChildren) {
  const std::string dir = testutil::fresh_dir("workdir_sigpipe");
  const std::string clip = colour_clip(dir, "coral", 8);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string exe = testutil::exe(), base = paths::join(dir, "P");
  std::vector<std::string> cmd = {exe, "qx6", clip, "-o", base};
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  // Read up to the frame pass's echo, note the children, then stop reading.
  std::string got;
  char c;
  while (got.find("img_%05d.bmp") == std::string::npos && read(fds[0], &c, 1) == 1) got += c;
  // The frame pass starts right after its echo.
  std::set<pid_t> seen;
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    seen = descendants(pid);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGPIPE) << st;
  EXPECT_FALSE(seen.empty());
  for (pid_t p : seen) EXPECT_EQ(parent_of(p), -1) << "left running: " << p << " " << cmdline_of(p);
  EXPECT_FALSE(has_temp(dir));
}

// No child takes the terminal: after a conversion on a terminal its line editing and echo are
// as they were (ffmpegs that share it put back each other's raw mode, and one that dies of
// SIGHUP puts back nothing), also after a conversion stopped by SIGHUP in its frame pass.
TEST(StopSignal, TerminalIsLeftAsItWas) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  const std::string dir = testutil::fresh_dir("workdir_terminal");
  qxmfiles::make_clip(paths::join(dir, "tty.mkv"), "testsrc2=size=160x120:rate=25", true, 4);
  use_ffmpeg_wrapper();
  for (int round = 0; round < 4; ++round) {
    const std::string run = "'" + testutil::exe() + "' qx9 tty.mkv -o T" + std::to_string(round) +
                            " </dev/tty >/dev/null 2>&1";
    const std::string line =
        round < 3 ? run + "; stty -a"
                  : "QXMTEST_SLOW=frames " + run + " & p=$!; while kill -0 $p && [ ! -e T3_work/img/img_00002.bmp ]; "
                    "do sleep 0.02; done; kill -HUP $p; wait $p; echo status=$?; stty -a";
    auto r = testutil::run_prog({"/usr/bin/script", "-qc", line, "/dev/null"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("-icanon"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("-echo "), std::string::npos) << r.out;
    if (round == 3) {
      EXPECT_NE(r.out.find("status=129"), std::string::npos) << r.out;
    }
  }
}
