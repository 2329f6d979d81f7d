#pragma once
// How a run ends early. Whatever ends it (a stop signal, a reader of our output going away, a
// fatal error in any thread) takes the same one path: the children still running get SIGTERM,
// are waited for together for a moment and then killed, the files held as half-written are
// removed, one line says why, and the process ends with the status of the cause. The children
// and the half-written files are registered here, and every child is started here, so that a
// stop sees each of them and none of them outlives the run.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace convlib {

/// Takes the stop signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) for the whole process: blocks them
/// in the calling thread, which must be the only thread so far (every thread made later inherits
/// the block), and starts the one thread that waits for them and starts the children. A signal
/// ignored at start stays ignored. With `announce`, a stop by a signal prints
/// "変換を中断しました (SIG...)". Called once at start, before any child, file or thread.
void start_stop_handling(bool announce);

/// Ends the run at once the way described above, writing `message` (when not empty) and a line
/// end to the error stream, and exits with `status`. A stop signal that reached the process
/// meanwhile takes the place of a fatal error. The output still buffered and the line get at
/// most half a second, so that a stream nobody reads cannot hold the run. Never returns; a second caller (another thread
/// failing meanwhile) waits until the first has ended the process.
[[noreturn]] void end_run(int status, const std::string& message);

/// The movie file that this run makes at `path` (what stands there now is the earlier one). A
/// stop by a signal after the finished movie has taken that name says so in its line,
/// "完成: PATH (...)", instead of "変換を中断しました"; the exit status stays 128 + the signal.
void watch_movie(const std::string& path);

/// A child to start: standard input /dev/null; standard output and error ours, or `out_fd` and
/// `err_fd` when they are given; `nicer` added to our priority.
struct ChildSpec {
  std::vector<std::string> cmd;
  int out_fd = -1;
  int err_fd = -1;
  int nicer = 0;
  std::string dir;  ///< folder the child starts in; empty: ours
};

/// Starts the child (the program found on PATH when it names no folder) and registers it.
/// Returns 0 with the child's id, or the errno of a program that could not be started. The
/// child ends when the process does, even when the process is killed (SIGKILL).
int start_child(const ChildSpec& spec, pid_t* pid);

/// Waits for a registered child and removes it from the registry: its exit status, or 128 + the
/// signal that killed it. While a stop runs, the wait lasts until the process has ended.
int wait_child(pid_t pid);

/// Holds `path` as half-written until `release_partial`: a stop removes it. Returns the slot.
int hold_partial(const std::string& path);
/// Forgets the file of `slot` (-1 is ignored); the file itself is left alone.
void release_partial(int slot);
/// Runs `step` (which gives 0 or an errno) and, when it succeeds, forgets the file of `slot`, in
/// one piece with respect to a stop: a stop either comes first and removes the file, or after.
int commit_partial(int slot, const std::function<int()>& step);

/// Prints `text` on the standard output without a line end and flushes it: a counter that
/// redraws its line. The line stays open until `end_progress`; a stop or a fatal error meanwhile
/// ends it before its own line.
void show_progress(const std::string& text);
/// Ends the open progress line with a line end (nothing when none is open).
void end_progress();

}  // namespace convlib
