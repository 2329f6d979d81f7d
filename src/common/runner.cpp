#include "common/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/shellword.h"

namespace convlib {

namespace {

// How much nicer than the program a yielding child runs.
constexpr int YIELD_NICE = 5;

int nicer(Priority prio) { return prio == Priority::Yielding ? YIELD_NICE : 0; }

// What `wait_until` waits on.
std::mutex g_wait_m;
std::condition_variable g_wait_cv;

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

void cannot_start(const std::string& prog, int err) {
  std::string why = std::strerror(err);
  // Only a program looked for on PATH and found nowhere is a question of PATH.
  if (err == ENOENT && prog.find('/') == std::string::npos) why += "。PATH にありますか?";
  fatal(prog + " を起動できません (" + why + ")");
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

int run_status(const std::vector<std::string>& cmd, Priority prio) {
  return run_status_unless(cmd, prio, nullptr);
}

int run_status_unless(const std::vector<std::string>& cmd, Priority prio,
                      const std::function<bool()>& give_up) {
  std::cout << echo_line(cmd) << '\n';
  std::cout.flush();
  std::fflush(stdout);
  ChildSpec spec;
  spec.cmd = cmd;
  spec.nicer = nicer(prio);
  pid_t pid;
  const int rc = start_child(spec, &pid);
  if (rc != 0) cannot_start(cmd.at(0), rc);
  if (!give_up) return wait_child(pid);
  // A thread waits for the child, so that this one can also hear `give_up`. It may outlive the
  // call (the caller then stops the run), so what it shares is its own.
  struct Ending {
    std::mutex m;
    bool ended = false;
    int status = -1;
  };
  const auto e = std::make_shared<Ending>();
  std::thread([e, pid] {
    const int status = wait_child(pid);
    {
      std::lock_guard<std::mutex> lock(e->m);
      e->ended = true;
      e->status = status;
    }
    notify_waiters();
  }).detach();
  wait_until([&] {
    std::lock_guard<std::mutex> lock(e->m);
    return e->ended || give_up();
  });
  std::lock_guard<std::mutex> lock(e->m);
  return e->ended ? e->status : -1;
}

void run(const std::vector<std::string>& cmd, Priority prio) {
  if (run_status(cmd, prio) != 0) fatal("失敗: " + cmd.at(0));
}

std::vector<std::string> script(const std::string& path) {
  return {paths::self_exe(), "--run", paths::splitext(paths::basename(path)).first};
}

struct Job::State {
  std::vector<std::string> cmd;
  pid_t pid = -1;
  bool started = false;
  int start_error = ENOENT;  // why it could not be started
  bool joined = false;
  std::thread drain;
  mutable std::mutex m;
  bool released = false;  // from now on the child's output goes straight out
  bool ended = false;     // the child has ended and was waited for
  int status = -1;
  std::string raw[2];     // standard output and error as the child wrote them
  Captured result;
};

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Our own stream is gone. The SIGPIPE of the write stays with this thread, so the process
    // is told again, which stops the run.
    if (w < 0 && errno == EPIPE) kill(getpid(), SIGPIPE);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads both pipes together until the child has closed them, so that a child that fills one
// pipe never blocks; then waits for the child, so that one that failed is known (and gone) at
// once.
void drain_pipes(Job::State* s, int out_fd, int err_fd) {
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
  const int status = wait_child(s->pid);
  {
    std::lock_guard<std::mutex> lock(s->m);
    s->status = status;
    s->ended = true;
  }
  notify_waiters();
}

}  // namespace

Job::Job(std::vector<std::string> cmd, Priority prio, const std::string& dir)
    : s_(std::make_unique<State>()) {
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
  ChildSpec spec;
  spec.cmd = s_->cmd;
  spec.out_fd = out_p[1];
  spec.err_fd = err_p[1];
  spec.nicer = nicer(prio);
  spec.dir = dir;
  std::cout.flush();
  std::fflush(stdout);
  const int rc = start_child(spec, &s_->pid);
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
  if (!s_->joined) {
    s_->joined = true;
    s_->result.started = s_->started;
    if (!s_->started) s_->result.error = s_->start_error;
    if (s_->started) {
      s_->drain.join();
      s_->result.status = s_->status;
      s_->result.out = utf8_replace(s_->raw[0]);
      s_->result.err = utf8_replace(s_->raw[1]);
    }
  }
  return s_->result;
}

bool Job::failed() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->ended && s_->status != 0;
}

void wait_until(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(g_wait_m);
  g_wait_cv.wait(lock, ready);
}

void notify_waiters() {
  // Taken and given back, so that a waiter between its question and its sleep hears this.
  { std::lock_guard<std::mutex> lock(g_wait_m); }
  g_wait_cv.notify_all();
}

Captured capture(const std::vector<std::string>& cmd, const std::string& dir) {
  return Job(cmd, Priority::Normal, dir).wait();
}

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
