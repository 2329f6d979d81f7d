#include "common/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/fatal.h"
#include "common/paths.h"
#include "common/shellword.h"

extern char** environ;

namespace convlib {

namespace {

// Starts `cmd` with the given file actions; returns 0 and the child's id, or the errno of a
// program that could not be started.
int spawn(const std::vector<std::string>& cmd, const posix_spawn_file_actions_t* fa, pid_t* pid) {
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return posix_spawnp(pid, argv[0], fa, nullptr, argv.data(), environ);
}

// Waits for the child; its exit status, or 128 + the signal that killed it.
int wait_child(pid_t pid) {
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

void run(const std::vector<std::string>& cmd) {
  std::cout << echo_line(cmd) << '\n';
  std::cout.flush();
  std::fflush(stdout);
  pid_t pid;
  int rc = spawn(cmd, nullptr, &pid);
  if (rc != 0) cannot_start(cmd.at(0), rc);
  if (wait_child(pid) != 0) fatal("失敗: " + cmd.at(0));
}

std::vector<std::string> script(const std::string& path) {
  return {paths::self_exe(), "--run", paths::splitext(paths::basename(path)).first};
}

Captured capture(const std::vector<std::string>& cmd) {
  Captured r;
  int out_p[2], err_p[2];
  if (pipe2(out_p, O_CLOEXEC) != 0) return r;
  if (pipe2(err_p, O_CLOEXEC) != 0) {
    close(out_p[0]);
    close(out_p[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  std::cout.flush();
  std::fflush(stdout);
  pid_t pid;
  int rc = spawn(cmd, &fa, &pid);
  posix_spawn_file_actions_destroy(&fa);
  close(out_p[1]);
  close(err_p[1]);
  if (rc != 0) {
    close(out_p[0]);
    close(err_p[0]);
    return r;
  }
  r.started = true;
  // Both streams are drained together, so a child that fills one pipe never blocks.
  std::string raw[2];
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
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
      } else {
        raw[i].append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  r.status = wait_child(pid);
  r.out = utf8_replace(raw[0]);
  r.err = utf8_replace(raw[1]);
  return r;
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
