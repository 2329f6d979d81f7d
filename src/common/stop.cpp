#include "common/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace convlib {

namespace {

// SIGPIPE too: a reader of our output that went away (`QXMCONV ... | head`) ends the run the
// same way, rather than killing the program and leaving its children behind.
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// How long the children of a stopped run have to end after SIGTERM before they are killed.
constexpr long GRACE_MS = 1000;

// What a stop must see, under one lock. A stop takes the lock and never gives it back (the
// process ends), so whatever takes the lock (starting a child, the end of a wait, the rename of a
// finished file) happens either whole before the stop or not at all.
struct Registry {
  std::mutex m;
  std::vector<pid_t> children;
  std::vector<std::string> partial;  // half-written files; "" marks a free slot
};
Registry* const g_reg = new Registry;  // never destroyed: a thread may stop the run at exit

// How long a stop may spend on its last output (what is buffered for stdout, its line): a
// stream that nobody reads must not hold the run, nor the work folder it keeps locked.
constexpr long LAST_WORDS_MS = 500;

bool g_announce = false;
sigset_t g_taken;                 // the stop signals this process takes (not ignored at start)
std::atomic<int> g_signal{0};     // the stop signal taken, once one came
bool g_line_open = false;         // a progress line is open; under the lock of stdout

// The thread that takes the stop signals and starts every child. A child's parent-death signal
// belongs to the thread that started it, so they are all started by this one, which lives as
// long as the process.
struct Request {
  const ChildSpec* spec;
  pid_t pid = -1;
  int rc = 0;
  bool done = false;
};
struct Keeper {
  pid_t owner = -1;  // the process it belongs to (a forked copy has no such thread)
  int sig_fd = -1;   // the stop signals
  int wake_fd = -1;  // a request is waiting
  std::vector<int> outputs;  // our standard streams that are pipes: watched for their reader
  std::mutex m;
  std::condition_variable cv;
  std::deque<Request*> queue;
};
Keeper* g_keeper = nullptr;  // set once, before any other thread exists

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    default: return "SIGHUP";
  }
}

void nap_ms(long ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A stop signal that has reached the process, taken or still waiting; 0 when none.
int stop_signal_seen() {
  if (const int s = g_signal.load()) return s;
  if (!g_keeper) return 0;
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int s : STOP_SIGNALS)
    if (sigismember(&g_taken, s) && sigismember(&pending, s)) return s;
  return 0;
}

// SIGTERM to every child, whatever stopped the run; then a moment for all of them together to
// end, and SIGKILL for the rest. Every child is reaped. Called with the registry's lock held.
void stop_children(std::vector<pid_t> left) {
  for (pid_t pid : left) kill(pid, SIGTERM);
  for (long waited = 0;; waited += 10) {
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](pid_t pid) {
                                const pid_t r = waitpid(pid, nullptr, WNOHANG);
                                return r == pid || (r < 0 && errno == ECHILD);
                              }),
               left.end());
    if (left.empty() || waited >= GRACE_MS) break;
    nap_ms(10);
  }
  for (pid_t pid : left) kill(pid, SIGKILL);
  for (pid_t pid : left)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The movie of the run, watched so that a stop after its rename tells that it is made: its
// path and what stood at that path before (nothing, or an earlier file).
struct Movie {
  std::string path;
  bool had = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
Movie* g_movie = nullptr;  // under the registry's lock

// True when a file other than the one seen at the start stands at the movie's name now: only
// the rename of the finished, flushed movie puts one there.
bool movie_made() {
  if (!g_movie) return false;
  struct stat st;
  if (stat(g_movie->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !g_movie->had || st.st_dev != g_movie->dev || st.st_ino != g_movie->ino;
}

// What a stop leaves on our streams: the buffered output, the end of an open progress line and
// `msg`. A thread does the writing and is given LAST_WORDS_MS: a stream that nobody reads (a
// full pipe) blocks it, and the process ends without it.
void last_words(const std::string& msg) {
  struct Words {
    std::string msg;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto* w = new Words;  // left to the process's end: the thread may still be writing
  w->msg = msg;
  const auto write_them = [w] {
    // A thread in the middle of a write keeps stdout: then it is left alone rather than
    // waited for.
    if (ftrylockfile(stdout) == 0) {
      fflush(stdout);
      if (g_line_open) {
        fputc('\n', stdout);
        fflush(stdout);
      }
    }
    if (!w->msg.empty()) write_all(2, w->msg.data(), w->msg.size());
    std::lock_guard<std::mutex> lock(w->m);
    w->done = true;
    w->cv.notify_all();
  };
  try {
    std::thread(write_them).detach();
  } catch (const std::system_error&) {
    return;  // no thread to spare: nothing is said rather than the stop held
  }
  std::unique_lock<std::mutex> lock(w->m);
  w->cv.wait_for(lock, std::chrono::milliseconds(LAST_WORDS_MS), [w] { return w->done; });
}

[[noreturn]] void stop_by_signal(int sig) {
  g_signal.store(sig);
  end_run(128 + sig, "");
}

// Where execvp would find `prog`: 0 and the path, or the errno of a program found nowhere.
int find_program(const std::string& prog, std::string* path) {
  if (prog.empty()) return ENOENT;
  if (prog.find('/') != std::string::npos) {
    *path = prog;
    return 0;
  }
  const char* env = std::getenv("PATH");
  const std::string dirs = env ? env : "/bin:/usr/bin";
  int err = ENOENT;
  for (size_t at = 0;;) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    const std::string cand = dir + "/" + prog;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(cand.c_str(), X_OK) == 0) {
        *path = cand;
        return 0;
      }
      err = EACCES;
    }
    if (end >= dirs.size()) return err;
    at = end + 1;
  }
}

// `fd` itself, or a copy of it above the standard streams (*made set), so that putting the
// child's streams in place cannot overwrite one of them.
int above_streams(int fd, bool* made) {
  *made = false;
  if (fd < 0 || fd > 2) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  *made = high >= 0;
  return high;
}

// Starts the child from the calling thread and registers it.
int fork_child(const ChildSpec& spec, pid_t* pid_out) {
  std::string path;
  if (const int err = find_program(spec.cmd.empty() ? "" : spec.cmd[0], &path)) return err;
  std::vector<char*> argv;
  for (const auto& a : spec.cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const int null_raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_raw < 0) return errno;
  bool made_null, made_out, made_err;
  const int null_fd = above_streams(null_raw, &made_null);
  if (made_null) close(null_raw);
  const int out_fd = above_streams(spec.out_fd, &made_out);
  const int err_fd = above_streams(spec.err_fd, &made_err);
  int fail[2] = {-1, -1};
  int rc = null_fd < 0 || (spec.out_fd >= 0 && out_fd < 0) || (spec.err_fd >= 0 && err_fd < 0)
               ? EMFILE
               : 0;
  if (rc == 0 && pipe2(fail, O_CLOEXEC) != 0) rc = errno;

  // The child gets the stop signals open, whatever this thread blocks.
  sigset_t child_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &child_mask);
  for (int s : STOP_SIGNALS) sigdelset(&child_mask, s);
  const int nice_to = spec.nicer ? getpriority(PRIO_PROCESS, 0) + spec.nicer : 0;
  const pid_t parent = getpid();

  pid_t pid = -1;
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(g_reg->m);
    pid = fork();
    if (pid == 0) {
      // The child, a copy of one thread of a process with several: only plain system calls
      // until exec. It ends with the thread that started it, and so with the process; should
      // the process have ended already, it ends now.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(null_fd, 0);
      if (out_fd >= 0) dup2(out_fd, 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) {
        const int e = errno;
        const ssize_t w = write(fail[1], &e, sizeof e);
        (void)w;
        _exit(127);
      }
      // The priority of the child's first thread; the threads it starts take it with them. A
      // priority that cannot be changed is no reason to stop.
      if (spec.nicer) setpriority(PRIO_PROCESS, 0, nice_to);
      sigprocmask(SIG_SETMASK, &child_mask, nullptr);
      execve(path.c_str(), argv.data(), environ);
      const int e = errno;
      const ssize_t w = write(fail[1], &e, sizeof e);
      (void)w;
      _exit(127);
    }
    if (pid < 0) {
      rc = errno;
    } else {
      close(fail[1]);
      fail[1] = -1;
      // Nothing comes through the pipe when the exec worked: it closes with the exec.
      int child_err = 0;
      ssize_t n;
      while ((n = read(fail[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(sizeof child_err)) {
        rc = child_err;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      } else {
        g_reg->children.push_back(pid);
        *pid_out = pid;
      }
    }
  }
  for (int fd : {fail[0], fail[1]})
    if (fd >= 0) close(fd);
  if (null_fd >= 0) close(null_fd);
  if (made_out) close(out_fd);
  if (made_err) close(err_fd);
  return rc;
}

void keeper_loop(Keeper* k) {
  std::vector<pollfd> fds = {{k->sig_fd, POLLIN, 0}, {k->wake_fd, POLLIN, 0}};
  for (int fd : k->outputs) fds.push_back({fd, 0, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) nap_ms(10);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(k->sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        stop_by_signal(static_cast<int>(si.ssi_signo));
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // The reader of this stream went away: what the kernel tells a writer with SIGPIPE.
      if (fds[i].revents & POLLERR) stop_by_signal(SIGPIPE);
      if (fds[i].revents & POLLNVAL) fds[i].fd = -1;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      const ssize_t r = read(k->wake_fd, &n, sizeof n);
      (void)r;
      std::deque<Request*> todo;
      {
        std::lock_guard<std::mutex> lock(k->m);
        todo.swap(k->queue);
      }
      for (Request* q : todo) {
        pid_t pid = -1;
        const int rc = fork_child(*q->spec, &pid);
        std::lock_guard<std::mutex> lock(k->m);
        q->pid = pid;
        q->rc = rc;
        q->done = true;
      }
      k->cv.notify_all();
    }
  }
}

}  // namespace

void start_stop_handling(bool announce) {
  g_announce = announce;
  sigset_t all;
  sigemptyset(&all);
  sigemptyset(&g_taken);
  for (int s : STOP_SIGNALS) {
    sigaddset(&all, s);
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup, &
    sigaddset(&g_taken, s);
  }
  Keeper* k = new Keeper;  // lives as long as the process
  k->owner = getpid();
  k->sig_fd = signalfd(-1, &g_taken, SFD_CLOEXEC);
  k->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (sigismember(&g_taken, SIGPIPE))
    for (int fd : {1, 2}) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) k->outputs.push_back(fd);
    }
  if (k->sig_fd < 0 || k->wake_fd < 0) return;  // the signals keep their default effect
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  try {
    std::thread(keeper_loop, k).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    return;
  }
  g_keeper = k;
}

void end_run(int status, const std::string& message) {
  g_reg->m.lock();  // never given back: the process ends below
  std::string msg = message;
  if (const int sig = stop_signal_seen()) {
    // A stop signal is the cause, also of a child's failure that it brought about meanwhile.
    status = 128 + sig;
    msg = g_announce ? std::string("変換を中断しました (") + signal_name(sig) + ")" : "";
  }
  stop_children(g_reg->children);
  for (const auto& p : g_reg->partial)
    if (!p.empty()) unlink(p.c_str());
  // A movie that has taken its name is whole: the stop came while the run was tidying up.
  if (const int sig = stop_signal_seen(); sig && g_announce && movie_made())
    msg = "完成: " + g_movie->path + " (動画はできています。後片付けの途中で中断しました (" +
          signal_name(sig) + "))";
  // What we printed goes out first, and a progress line still open is ended, so that the last
  // line stands on a line of its own.
  if (!msg.empty()) msg += '\n';
  last_words(msg);
  _exit(status);
}

void watch_movie(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_reg->m);
  auto* m = new Movie;  // lives as long as the process
  m->path = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    m->had = true;
    m->dev = st.st_dev;
    m->ino = st.st_ino;
  }
  g_movie = m;
}

int start_child(const ChildSpec& spec, pid_t* pid) {
  Keeper* k = g_keeper;
  if (!k || k->owner != getpid()) return fork_child(spec, pid);
  Request r{&spec};
  {
    std::lock_guard<std::mutex> lock(k->m);
    k->queue.push_back(&r);
  }
  const uint64_t one = 1;
  const ssize_t w = write(k->wake_fd, &one, sizeof one);
  (void)w;
  std::unique_lock<std::mutex> lock(k->m);
  k->cv.wait(lock, [&] { return r.done; });
  *pid = r.pid;
  return r.rc;
}

int wait_child(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The child stays a zombie (its id cannot be reused) until it has left the registry.
  std::lock_guard<std::mutex> lock(g_reg->m);
  auto& c = g_reg->children;
  c.erase(std::remove(c.begin(), c.end(), pid), c.end());
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 127;
}

int hold_partial(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_reg->m);
  auto& p = g_reg->partial;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i].empty()) {
      p[i] = path;
      return static_cast<int>(i);
    }
  p.push_back(path);
  return static_cast<int>(p.size() - 1);
}

void release_partial(int slot) {
  commit_partial(slot, [] { return 0; });
}

int commit_partial(int slot, const std::function<int()>& step) {
  std::lock_guard<std::mutex> lock(g_reg->m);
  const int rc = step();
  if (rc == 0 && slot >= 0 && static_cast<size_t>(slot) < g_reg->partial.size())
    g_reg->partial[static_cast<size_t>(slot)].clear();
  return rc;
}

void show_progress(const std::string& text) {
  flockfile(stdout);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  g_line_open = true;
  funlockfile(stdout);
}

void end_progress() {
  flockfile(stdout);
  if (g_line_open) fputc('\n', stdout);
  g_line_open = false;
  funlockfile(stdout);
}

}  // namespace convlib
