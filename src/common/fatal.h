#pragma once
#include <string>

/// Ends the whole process at once: stops the children still running and removes the files held
/// as half-written (see runner.h), flushes the standard output, writes `msg` and a line end to
/// the error stream and exits with status 1. The one place where a run dies of an error.
[[noreturn]] void fatal(const std::string& msg);
