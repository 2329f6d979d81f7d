#pragma once
#include <functional>
#include <string>

/// Ends the whole process at once: stops the children still running and removes the files held
/// as half-written (see stop.h), flushes the standard output, writes `msg` and a line end to
/// the error stream and exits with status 1. The one place where a run dies of an error.
[[noreturn]] void fatal(const std::string& msg);

/// Runs `body`; an exception that escapes it (no memory, a library's error) ends the run through
/// `fatal` as "WHO: ..." with status 1 instead of an abort. The entry runs every tool under it,
/// and so does every thread of ours.
void guarded(const std::string& who, const std::function<void()>& body);
