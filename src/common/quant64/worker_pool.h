#pragma once
// The pool of parallel workers of the dither pass: jobs run on several threads, their results
// come back on the calling thread in list order.
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace quant64 {

/// Size of the runs of consecutive jobs that a worker takes at a time.
constexpr size_t POOL_CHUNK = 4;

/// Runs `work`(0) … `work`(count − 1) and calls `deliver`(i) on the calling thread for i = 0, 1, …
/// as soon as job i and every job before it are done. With `nj` ≤ 1 each job runs on the calling
/// thread right before its delivery; otherwise `nj` worker threads take the jobs in list order in
/// chunks of POOL_CHUNK. Every job runs on one thread alone (the quantiser's in-frame parallel
/// loops run serially inside it), so `nj` is the whole parallelism. A job that throws ends the
/// run (status 1) with the exception's message once the jobs before it are delivered; the
/// workers are stopped and joined first.
void run_jobs_in_order(int nj, size_t count, const std::function<void(size_t)>& work,
                       const std::function<void(size_t)>& deliver);

/// `fn`(jobs[i]) for every job over `nj` workers; `deliver`(i, result) in list order on the calling
/// thread. Each job sees only its own record; results are kept until they are delivered.
template <class Result, class Job, class Fn, class Deliver>
void pool_map(int nj, const std::vector<Job>& jobs, Fn fn, Deliver deliver) {
  std::vector<Result> results(jobs.size());
  run_jobs_in_order(
      nj, jobs.size(), [&](size_t i) { results[i] = fn(jobs[i]); },
      [&](size_t i) {
        Result r = std::move(results[i]);
        results[i] = Result();
        deliver(i, r);
      });
}

}  // namespace quant64
