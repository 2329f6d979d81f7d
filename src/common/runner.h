#pragma once
// Child processes: started from an argument list, never through a shell.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace convlib {

/// Ends the run cleanly on SIGINT, SIGTERM, SIGHUP and SIGPIPE (a signal ignored at start stays
/// ignored): the signal is passed on to every child still running, the handler waits for them,
/// removes the files held as half-written, writes one line saying that the conversion was
/// interrupted to the error stream when `announce` is set, and ends the process with status
/// 128 + the signal number. Called once at start, before any child or file.
void install_signal_handlers(bool announce);

/// What a fatal error does before its message: stops every child still running (SIGTERM, then
/// SIGKILL after a few seconds) and removes the files held as half-written.
void abandon_run();

/// Holds `path` as half-written until `release_partial`: a signal or a fatal error removes it.
/// Returns the slot to release. Fatal when every slot is taken.
int hold_partial(const std::string& path);
/// Forgets the file of `slot` (-1 is ignored); the file itself is left alone.
void release_partial(int slot);

/// Keeps the stop signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) waiting in this thread while it
/// lives: a step that must not be cut in two (rename a finished file, then forget it) runs
/// whole, and a thread of ours that lives on it leaves the stops to the main thread.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

/// How a child shares the processors with the passes beside it. A pass that others wait for
/// less (the frames and the quantiser, while the sound is measured and made) yields: it runs a
/// little nicer than the program, so that the longest chain of passes is not slowed by it. On an
/// idle processor a yielding child runs as fast as any.
enum class Priority { Normal, Yielding };

/// Echoes "  $ cmd..." (shell-quoted), flushes, runs the command with shared streams and waits.
/// Returns only when the child ended with status 0; otherwise fatal "失敗: " + cmd[0]. A program
/// that cannot be started at all is fatal too, with a message naming it.
void run(const std::vector<std::string>& cmd, Priority prio = Priority::Normal);

/// Command prefix that starts one of the program's own sub-tools: {own executable, "--run",
/// stem of the last component of `path`}.
std::vector<std::string> script(const std::string& path);

/// Outcome of a child whose output is captured.
struct Captured {
  bool started = false;  ///< false when the program could not be started at all
  int status = -1;       ///< exit status (128 + signal when killed)
  std::string out;       ///< standard output, UTF-8 with undecodable bytes replaced
  std::string err;       ///< standard error, the same
};

/// A child started without waiting for it, so that passes that do not need each other run side
/// by side. Its standard output and error go into pipes that a thread of the job drains (the
/// child never blocks on a full pipe) and are kept: for the caller (`wait`), or, once released,
/// for our own streams, in their place. Its standard input is /dev/null. A job is always waited
/// for, at the latest when it is destroyed; a stop signal or a fatal error stops it.
class Job {
 public:
  explicit Job(std::vector<std::string> cmd, Priority prio = Priority::Normal);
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

  struct State;

 private:
  friend void run_held(Job& job);
  std::unique_ptr<State> s_;
};

/// `run` for a job started earlier and not yet released: echoes its command, shows what it has
/// printed meanwhile and what it prints from now on, waits, and is fatal the way `run` is.
void run_held(Job& job);

/// Runs the command with stdout and stderr captured in full; stdin is /dev/null. No echo.
Captured capture(const std::vector<std::string>& cmd);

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
