#include "common/runner.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/shellword.h"

extern char** environ;

namespace convlib {

namespace {

// What a signal handler may read: the children still running and the half-written files. Fixed
// arrays of lock-free atomics, so that the handler never meets a half-made entry.
constexpr int MAX_CHILDREN = 16;
constexpr int MAX_PARTIAL = 8;
// SIGPIPE too: a reader of our output that went away (`QXMCONV ... | head`) ends the run the
// same way, rather than killing the program and leaving its children behind.
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<pid_t> g_children[MAX_CHILDREN];

struct PartialSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds `path`
  char path[PATH_MAX];
};
PartialSlot g_partial[MAX_PARTIAL];

volatile sig_atomic_t g_announce = 0;

// How much nicer than the program a yielding child runs.
constexpr int YIELD_NICE = 5;

// A child being started in one thread while a stop runs in another must either be seen by the
// stop or not be started at all: a stop first closes the door, then waits for the starts that
// are already through it to register their children.
std::atomic<int> g_spawning{0};
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_stopped{false};  // the first stop has stopped every child

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : STOP_SIGNALS) sigaddset(&set, s);
  return set;
}

void nap_ms(long ms) {
  timespec ts = {0, ms * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Waits for one child (only async-signal-safe calls): a few seconds to end on its own after the
// signal, then SIGKILL.
void reap(pid_t pid) {
  int st = 0;
  for (int i = 0; i < 500; ++i) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    nap_ms(10);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void stop_children(int sig) {
  // One stop at a time: a second one (a signal while a fatal error stops the run in another
  // thread) waits until the first has ended every child, so that neither returns early.
  if (g_stopping.exchange(true)) {
    while (!g_stopped.load()) nap_ms(1);
    return;
  }
  while (g_spawning.load() > 0) nap_ms(1);
  for (auto& c : g_children) {
    const pid_t pid = c.load();
    if (pid > 0) kill(pid, sig);
  }
  for (auto& c : g_children) {
    const pid_t pid = c.exchange(0);
    if (pid > 0) reap(pid);
  }
  g_stopped.store(true);
}

void remove_partials() {
  for (auto& p : g_partial)
    if (p.state.load() == 2) {
      unlink(p.path);
      p.state.store(0);
    }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    default: return "SIGHUP";
  }
}

void on_stop_signal(int sig) {
  const int saved = errno;
  stop_children(sig);
  remove_partials();
  if (g_announce) {
    const char* parts[] = {"変換を中断しました (", signal_name(sig), ")\n"};
    for (const char* p : parts) {
      ssize_t w = write(2, p, strlen(p));
      (void)w;
    }
  }
  errno = saved;
  _exit(128 + sig);
}

bool add_child(pid_t pid) {
  for (auto& c : g_children) {
    pid_t free_slot = 0;
    if (c.compare_exchange_strong(free_slot, pid)) return true;
  }
  // Cannot happen with the few children a conversion runs; a child the handler cannot see
  // must not run.
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

void forget_child(pid_t pid) {
  for (auto& c : g_children) {
    pid_t mine = pid;
    if (c.compare_exchange_strong(mine, 0)) return;
  }
}

// Starts `cmd` with the given file actions and holds the child in the registry; returns 0 and
// the child's id, or the errno of a program that could not be started. The stop signals wait
// until the child is registered; the child itself starts with them open.
int spawn(const std::vector<std::string>& cmd, const posix_spawn_file_actions_t* fa, pid_t* pid,
          Priority prio = Priority::Normal) {
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SignalBlock hold;
  sigset_t open_set;
  pthread_sigmask(SIG_SETMASK, nullptr, &open_set);
  for (int s : STOP_SIGNALS) sigdelset(&open_set, s);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &open_set);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  g_spawning.fetch_add(1);
  int rc = ECANCELED;  // the run is being stopped: nothing new starts
  bool held = true;
  if (!g_stopping.load()) {
    rc = posix_spawnp(pid, argv[0], fa, &attr, argv.data(), environ);
    if (rc == 0) held = add_child(*pid);
    // The priority belongs to the child's first thread; the threads it starts later take it
    // with them (one started in the moment before this keeps the normal one). A priority that
    // cannot be changed is no reason to stop.
    if (rc == 0 && prio == Priority::Yielding)
      setpriority(PRIO_PROCESS, static_cast<id_t>(*pid), getpriority(PRIO_PROCESS, 0) + YIELD_NICE);
  }
  g_spawning.fetch_sub(1);
  posix_spawnattr_destroy(&attr);
  if (!held) fatal("子プロセスが多すぎます");
  return rc;
}

// Waits for the child; its exit status, or 128 + the signal that killed it. The child stays a
// zombie (its id cannot be reused) until it has left the registry.
int wait_child(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  SignalBlock hold;
  forget_child(pid);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 127;
}

[[noreturn]] void cannot_start(const std::string& prog, int err) {
  if (prog.find('/') == std::string::npos)
    fatal(prog + " を起動できません (PATH にありますか?)");
  fatal(prog + " を起動できません: " + std::strerror(err));
}

// Length of the valid UTF-8 sequence at s[i], or 0 with *bad set to the length of the maximal
// invalid piece to replace.
size_t utf8_seq(const std::string& s, size_t i, size_t* bad) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

}  // namespace

SignalBlock::SignalBlock() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void install_signal_handlers(bool announce) {
  g_announce = announce ? 1 : 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sa.sa_mask = stop_set();  // one stop at a time
  for (int s : STOP_SIGNALS) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup, &
    sigaction(s, &sa, nullptr);
  }
}

void abandon_run() {
  SignalBlock hold;
  stop_children(SIGTERM);
  remove_partials();
}

int hold_partial(const std::string& path) {
  if (path.size() >= PATH_MAX) fatal(path + ": パスが長すぎます");
  for (int i = 0; i < MAX_PARTIAL; ++i) {
    int free_slot = 0;
    if (!g_partial[i].state.compare_exchange_strong(free_slot, 1)) continue;
    std::memcpy(g_partial[i].path, path.c_str(), path.size() + 1);
    g_partial[i].state.store(2);
    return i;
  }
  fatal("作りかけのファイルが多すぎます: " + path);
}

void release_partial(int slot) {
  // Once a stop has begun, a child that ended was stopped by it: its file stays held, so that the
  // stop removes it (another thread may be releasing while the stop runs).
  if (g_stopping.load()) return;
  if (slot >= 0 && slot < MAX_PARTIAL) g_partial[slot].state.store(0);
}

std::string echo_line(const std::vector<std::string>& cmd) { return "  $ " + shell_join(cmd); }

std::string child_path(const std::string& path) {
  if (!path.empty() && path[0] == '-') return "./" + path;
  // ffmpeg takes letters, digits, '+', '-' and '.' up to a ':' as a protocol name ("file:",
  // "https:", and "Re" of "Re:Zero.mp4"; "subfile," names a protocol of its own). Such a name is
  // a protocol unless the first component of the path is there on disk: then "./" in front
  // keeps it a file name.
  const size_t scheme = path.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  const bool protocol = (scheme != std::string::npos && path[scheme] == ':') ||
                        path.rfind("subfile,", 0) == 0;
  if (protocol && paths::exists(path.substr(0, path.find('/')))) return "./" + path;
  return path;
}

void run(const std::vector<std::string>& cmd, Priority prio) {
  std::cout << echo_line(cmd) << '\n';
  std::cout.flush();
  std::fflush(stdout);
  pid_t pid;
  int rc = spawn(cmd, nullptr, &pid, prio);
  if (rc != 0) cannot_start(cmd.at(0), rc);
  if (wait_child(pid) != 0) fatal("失敗: " + cmd.at(0));
}

std::vector<std::string> script(const std::string& path) {
  return {paths::self_exe(), "--run", paths::splitext(paths::basename(path)).first};
}

struct Job::State {
  std::vector<std::string> cmd;
  pid_t pid = -1;
  bool started = false;
  int start_error = ENOENT;  // why it could not be started
  bool waited = false;
  std::thread drain;
  std::mutex m;
  bool released = false;  // from now on the child's output goes straight out
  std::string raw[2];     // standard output and error as the child wrote them
  Captured result;
};

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Our own stream is gone. This thread keeps the stop signals waiting, so the SIGPIPE of a
    // reader that went away is passed to the process, which stops the run.
    if (w < 0 && errno == EPIPE) kill(getpid(), SIGPIPE);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads both pipes together until the child has closed them, so that a child that fills one
// pipe never blocks. The stop signals are left to the other threads.
void drain_pipes(Job::State* s, int out_fd, int err_fd) {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_n = 2;
  char buf[65536];
  while (open_n > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_n;
        continue;
      }
      std::lock_guard<std::mutex> lock(s->m);
      if (s->released)
        write_all(i + 1, buf, static_cast<size_t>(n));
      else
        s->raw[i].append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
}

}  // namespace

Job::Job(std::vector<std::string> cmd, Priority prio) : s_(std::make_unique<State>()) {
  s_->cmd = std::move(cmd);
  int out_p[2], err_p[2];
  if (pipe2(out_p, O_CLOEXEC) != 0) {
    s_->start_error = errno;
    return;
  }
  if (pipe2(err_p, O_CLOEXEC) != 0) {
    s_->start_error = errno;
    close(out_p[0]);
    close(out_p[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Jobs run beside each other and beside the frame pass: none of them may take the terminal
  // (ffmpeg sets a terminal on its input to raw mode and puts back what it found, which with
  // two at once is the other one's raw mode).
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  std::cout.flush();
  std::fflush(stdout);
  const int rc = spawn(s_->cmd, &fa, &s_->pid, prio);
  posix_spawn_file_actions_destroy(&fa);
  close(out_p[1]);
  close(err_p[1]);
  if (rc != 0) {
    s_->start_error = rc;
    close(out_p[0]);
    close(err_p[0]);
    return;
  }
  s_->started = true;
  State* st = s_.get();
  const int out_fd = out_p[0], err_fd = err_p[0];
  s_->drain = std::thread([st, out_fd, err_fd] {
    guarded(st->cmd.at(0), [&] { drain_pipes(st, out_fd, err_fd); });
  });
}

Job::~Job() {
  if (s_) wait();
}

bool Job::started() const { return s_->started; }

const std::vector<std::string>& Job::cmd() const { return s_->cmd; }

void Job::release() {
  std::cout.flush();
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(s_->m);
  if (s_->released) return;
  for (int i = 0; i < 2; ++i) {
    write_all(i + 1, s_->raw[i].data(), s_->raw[i].size());
    s_->raw[i].clear();
  }
  s_->released = true;
}

Captured Job::wait() {
  if (!s_->waited) {
    s_->waited = true;
    s_->result.started = s_->started;
    if (s_->started) {
      s_->drain.join();
      s_->result.status = wait_child(s_->pid);
      s_->result.out = utf8_replace(s_->raw[0]);
      s_->result.err = utf8_replace(s_->raw[1]);
    }
  }
  return s_->result;
}

Captured capture(const std::vector<std::string>& cmd) { return Job(cmd).wait(); }

void run_held(Job& job) {
  std::cout << echo_line(job.cmd()) << '\n';
  if (!job.started()) cannot_start(job.cmd().at(0), job.s_->start_error);
  job.release();
  if (job.wait().status != 0) fatal("失敗: " + job.cmd().at(0));
}

std::string utf8_replace(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = utf8_seq(bytes, i, &bad);
    if (n) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace convlib
