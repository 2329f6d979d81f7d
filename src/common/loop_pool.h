#pragma once
// The pool of threads for parallel loops, shared by the quantiser (the loops over one frame's
// pixels and colours) and the QXM writer (its batches of frames): work whose result cannot
// depend on how it is split, every index of a range handled on its own and writing only what
// belongs to it. Reductions stay with the caller, in a fixed order.
#include <cstddef>
#include <functional>

namespace loop_pool {

/// Threads that parallel_for uses: the processors this process may run on (at most 8), unless
/// set.
int thread_count();
/// Sets the thread count for later parallel_for calls; n < 1 goes back to the default.
/// (Used by tests and benchmarks to compare thread counts; the results never change.)
void set_thread_count(int n);
/// Calls fn(begin, end) on disjoint ranges that cover [0, n), each at most `grain` long, spread
/// over the threads, and returns once all are done. Inside a running fn it runs serially.
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

/// Makes parallel_for run serially on the calling thread while `on` is set: for threads that
/// are themselves workers of another pool (the dither workers), so they never wait for each other.
void set_serial_on_this_thread(bool on);

}  // namespace loop_pool
