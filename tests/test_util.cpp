/*
 * Runs programs for the tests and hands back their exit status and captured output. run_prog does
 * the spawning and collecting; run_qxm puts the built program's path in front of the arguments,
 * and fresh_dir uses run_prog for its shell-free rm and mkdir. Nothing is shared between calls
 * except the folders on disk.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/paths.h"

extern char** environ;

namespace testutil {

std::string exe() { return QXMCONV_EXE; }

std::string read_text(const std::string& path) {
  std::string s;
  EXPECT_TRUE(paths::read_file(path, &s)) << path;
  return s;
}

Result run_prog(const std::vector<std::string>& cmd, const std::string& cwd) {
  int out_p[2], err_p[2];
  if (pipe(out_p) || pipe(err_p)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_p[0]);
  posix_spawn_file_actions_addclose(&fa, err_p[0]);
  // The folder changes in the child only, so the test process keeps its own.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never reach end of file.
  close(out_p[1]);
  close(err_p[1]);
  Result r;
  if (rc != 0) {
    close(out_p[0]);
    close(err_p[0]);
    // 127 is also what a shell gives for a command it cannot find; out and err stay empty.
    r.status = 127;
    return r;
  }
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  int open_n = 2;
  char buf[65536];
  // Both pipes are drained together before waitpid, since a child blocked on a full pipe would
  // never exit.
  while (open_n > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_n;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Exit code 3 gives 3; death by SIGTERM (15) gives 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Result run_qxm(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> cmd = {exe()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_prog(cmd, cwd);
}

std::string fresh_dir(const std::string& name) {
  std::string d = std::string(QXM_TEST_TMP) + "/" + name;
  run_prog({"rm", "-rf", d});
  run_prog({"mkdir", "-p", d});
  return d;
}

}  // namespace testutil
