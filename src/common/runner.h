#pragma once
// Child processes: started from an argument list, never through a shell, with /dev/null as
// their standard input (the terminal stays ours). Stopping them is the stop module's (stop.h).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/stop.h"

namespace convlib {

/// How a child shares the processors with the passes beside it. A pass that others wait for
/// less (the frames and the quantiser, while the sound is measured and made) yields: it runs a
/// little nicer than the program, so that the longest chain of passes is not slowed by it. On an
/// idle processor a yielding child runs as fast as any.
enum class Priority { Normal, Yielding };

/// Echoes "  $ cmd..." (shell-quoted), flushes, runs the command with our standard output and
/// error and waits.
/// Returns only when the child ended with status 0; otherwise fatal "失敗: " + cmd[0]. A program
/// that cannot be started at all is fatal too, with a message naming it.
void run(const std::vector<std::string>& cmd, Priority prio = Priority::Normal);

/// `run` without the verdict: echoes, runs and waits the same way, and returns the child's exit
/// status (128 + the signal when killed) for the caller to judge. A program that cannot be
/// started is fatal as in `run`.
int run_status(const std::vector<std::string>& cmd, Priority prio = Priority::Normal);
/// `run_status` that stops waiting once `give_up()` holds (asked at once, and again whenever the
/// child of a job ends or `notify_waiters` is called): it returns -1 then, with the child still
/// running, for the stop that the caller makes next.
int run_status_unless(const std::vector<std::string>& cmd, Priority prio,
                      const std::function<bool()>& give_up);

/// Fatal "PROG を起動できません (errno text)" for a program that could not be started; a
/// program looked for on PATH and not found there (ENOENT) adds "。PATH にありますか?".
[[noreturn]] void cannot_start(const std::string& prog, int err);

/// Command prefix that starts one of the program's own sub-tools: {own executable, "--run",
/// stem of the last component of `path`}.
std::vector<std::string> script(const std::string& path);

/// Outcome of a child whose output is captured.
struct Captured {
  bool started = false;  ///< false when the program could not be started at all
  int error = 0;         ///< why it could not be started (an errno)
  int status = -1;       ///< exit status (128 + signal when killed)
  std::string out;       ///< standard output, UTF-8 with undecodable bytes replaced
  std::string err;       ///< standard error, the same
};

/// A child started without waiting for it, so that passes that do not need each other run side
/// by side. Its standard output and error go into pipes that a thread of the job drains (the
/// child never blocks on a full pipe) and are kept: for the caller (`wait`), or, once released,
/// for our own streams, in their place. A thread of the job also waits for the child as soon as
/// it ends. A job is always waited for, at the latest when it is destroyed; a stop stops it.
class Job {
 public:
  /// `dir`: the folder the child starts in (relative paths of its arguments are taken from
  /// there); empty: ours.
  explicit Job(std::vector<std::string> cmd, Priority prio = Priority::Normal,
               const std::string& dir = "");
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// False when the program could not be started at all.
  bool started() const;
  const std::vector<std::string>& cmd() const;
  /// Writes what the child has printed so far to our standard output and error, and from then
  /// on passes on what it prints as it comes.
  void release();
  /// Waits for the child's end (once; later calls give the same record).
  Captured wait();
  /// True once the child has ended with a status other than 0 (without waiting).
  bool failed() const;

  struct State;

 private:
  friend void run_held(Job& job);
  std::unique_ptr<State> s_;
};

/// `run` for a job started earlier and not yet released: echoes its command, shows what it has
/// printed meanwhile and what it prints from now on, waits, and is fatal the way `run` is.
void run_held(Job& job);

/// Waits until `ready()` holds. It is asked at once, and again whenever the child of a job has
/// ended or `notify_waiters` is called.
void wait_until(const std::function<bool()>& ready);
/// Has `wait_until` ask again (after a change that its callers wait for).
void notify_waiters();

/// Runs the command with stdout and stderr captured in full, in the folder `dir` (empty: ours).
/// No echo.
Captured capture(const std::vector<std::string>& cmd, const std::string& dir = "");

/// Replaces every byte sequence that is not valid UTF-8 by U+FFFD (one per maximal invalid
/// piece, as the Unicode standard recommends).
std::string utf8_replace(const std::string& bytes);

/// The line that `run` prints before it starts a command: "  $ " + the shell-quoted words.
std::string echo_line(const std::vector<std::string>& cmd);

/// A path as it goes into the argument list of ffmpeg or ffprobe: a relative path that begins
/// with '-' gets "./" in front so that it cannot be read as an option, and so does one that reads
/// like a protocol name and a ':' ("Re:Zero.mp4") when its first component exists on disk.
/// Anything else ("file:clip.mkv", a URL) goes as given.
std::string child_path(const std::string& path);

}  // namespace convlib
