/*
 * Runs numbered jobs on worker threads and hands their results to the calling thread in index
 * order. Workers claim chunks from one shared state under its mutex, run the jobs outside the lock
 * and mark each as done or failed. The calling thread sleeps on the condition variable until the
 * next index is settled, then delivers it or ends the run. With one worker or fewer no thread is
 * started.
 */
#include "common/quant64/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/loop_pool.h"

namespace quant64 {

namespace {

std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "ディザ処理のジョブが失敗しました";
  }
}

// What the workers and the calling thread share. Every field is guarded by `m`.
struct PoolState {
  std::mutex m;
  std::condition_variable cv;
  size_t count = 0;
  size_t next = 0;                    // first job not yet handed out
  std::vector<char> done;             // done[i]: job i has finished
  size_t failed = SIZE_MAX;           // lowest job that threw
  std::exception_ptr error;           // its exception
  bool stop = false;                  // hand out no more work
};

void worker_loop(PoolState& st, const std::function<void(size_t)>& work) {
  loop_pool::set_serial_on_this_thread(true);
  for (;;) {
    size_t begin, end;
    {
      std::lock_guard<std::mutex> lk(st.m);
      if (st.stop || st.next >= st.count) return;
      begin = st.next;
      end = std::min(st.count, begin + POOL_CHUNK);
      st.next = end;
    }
    for (size_t j = begin; j < end; ++j) {
      {
        std::lock_guard<std::mutex> lk(st.m);
        // Jobs before the failed one still run, since the caller delivers them first: with chunk
        // 0-3 in hand and job 5 failed, all four are finished.
        if (st.stop && j > st.failed) return;  // nothing after a failed job is needed
      }
      std::exception_ptr err;
      try {
        work(j);
      } catch (...) {
        err = std::current_exception();
      }
      std::lock_guard<std::mutex> lk(st.m);
      if (err) {
        // Two workers can fail at about the same time; keeping the lowest index gives the error
        // the caller meets first. If job 6 throws and then job 2, job 2's exception stays.
        if (j < st.failed) {
          st.failed = j;
          st.error = err;
        }
        st.stop = true;
        st.cv.notify_all();
        return;
      }
      st.done[j] = 1;
      st.cv.notify_all();
    }
  }
}

}  // namespace

void run_jobs_in_order(int nj, size_t count, const std::function<void(size_t)>& work,
                       const std::function<void(size_t)>& deliver) {
  if (nj <= 1) {
    for (size_t i = 0; i < count; ++i) {
      loop_pool::set_serial_on_this_thread(true);
      try {
        work(i);
      } catch (...) {
        fatal(message_of(std::current_exception()));
      }
      loop_pool::set_serial_on_this_thread(false);
      deliver(i);
    }
    return;
  }

  PoolState st;
  st.count = count;
  st.done.assign(count, 0);
  std::vector<std::thread> workers;
  auto stop_and_join = [&] {
    {
      std::lock_guard<std::mutex> lk(st.m);
      st.stop = true;
    }
    for (std::thread& t : workers) t.join();
    // Emptied so that a further call has nothing to join; joining a thread twice throws.
    workers.clear();
  };

  // More threads than chunks would only idle.
  const size_t chunks = (count + POOL_CHUNK - 1) / POOL_CHUNK;
  const size_t nthreads = std::min(static_cast<size_t>(nj), chunks);
  try {
    for (size_t t = 0; t < nthreads; ++t) workers.emplace_back(worker_loop, std::ref(st), std::cref(work));
  } catch (const std::system_error& e) {
    stop_and_join();
    fatal(std::string("ディザ処理のワーカーを起動できません: ") + e.what());
  }

  try {
    for (size_t i = 0; i < count; ++i) {
      {
        std::unique_lock<std::mutex> lk(st.m);
        st.cv.wait(lk, [&] { return st.done[i] || st.failed <= i; });
        if (!st.done[i]) {
          std::exception_ptr err = st.error;
          // stop_and_join locks the same mutex, so holding it here would deadlock.
          lk.unlock();
          stop_and_join();
          fatal(message_of(err));
        }
      }
      deliver(i);
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
  // The threads hold references to st and work, so they must be joined before this function
  // returns.
  stop_and_join();
}

}  // namespace quant64
