#include "common/loop_pool.h"

#include "common/fatal.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace loop_pool {

namespace {

// One thread per processor this process may run on, at most 8: the loops split one frame of
// about 13000 pixels, which more threads cannot share out well.
int default_threads() {
  constexpr int kMaxDefault = 8;
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  return n < kMaxDefault ? n : kMaxDefault;
}

thread_local bool t_inside = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

using Fn = std::function<void(size_t, size_t)>;
using Clock = std::chrono::steady_clock;

// How long the workers and the caller watch before they sleep. The jobs of a run follow each
// other within milliseconds, and waking a sleeping thread costs far more than watching (on
// virtual machines in particular); while they watch they offer the processor to others now
// and then.
constexpr auto kWatch = std::chrono::microseconds(20000);

// The pool runs one job at a time and the caller takes part in it. The job's number, its
// number of ranges and its next unclaimed range share one atomic word: whoever draws a range
// below the count from it runs that range of that job, whose fields were set before the word
// was and stay until all its ranges are done. A draw at or past the count (a late worker) runs
// nothing. The caller waits until every range is done, so nobody waits for a worker that comes
// late and no lock is taken on the way.
// Never destroyed: the process may end (also by a fatal error) at any time.
struct Pool {
  alignas(64) std::atomic<uint64_t> state{0};  // job << 32 | ranges << 16 | next range
  alignas(64) std::atomic<size_t> done{0};     // ranges finished
  alignas(64) std::atomic<const Fn*> fn{nullptr};
  std::atomic<size_t> n{0}, grain{1};
  std::atomic<bool> caller_waits{false};
  std::atomic<int> sleeping{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable wake, finished;
  std::vector<std::thread> threads;

  static uint32_t job_of(uint64_t s) { return static_cast<uint32_t>(s >> 32); }

  // Draws and runs ranges of the current job until none is left.
  void run() {
    for (;;) {
      const uint64_t s = state.fetch_add(1, std::memory_order_acq_rel);
      const size_t c = s & 0xFFFF, all = (s >> 16) & 0xFFFF;
      if (c >= all) return;
      const size_t g = grain.load(std::memory_order_relaxed), nn = n.load(std::memory_order_relaxed);
      const size_t b = c * g, e = b + g < nn ? b + g : nn;
      (*fn.load(std::memory_order_relaxed))(b, e);
      if (done.fetch_add(1) + 1 == all && caller_waits.load()) {
        std::lock_guard<std::mutex> lk(mu);
        finished.notify_all();
      }
    }
  }

  // `seen` is the job that was current when the worker was made: a job posted while the thread
  // starts up is one it takes part in.
  void worker(uint32_t seen) {
    t_inside = true;
    for (;;) {
      const auto until = Clock::now() + kWatch;
      unsigned spins = 0;
      while (job_of(state.load(std::memory_order_acquire)) == seen) {
        if (stop.load(std::memory_order_relaxed)) return;
        cpu_relax();
        if (++spins % 4096 == 0) std::this_thread::yield();  // let others run now and then
        if (spins % 128 == 0 && Clock::now() > until) {
          std::unique_lock<std::mutex> lk(mu);
          sleeping.fetch_add(1);
          wake.wait(lk, [&] { return stop.load() || job_of(state.load()) != seen; });
          sleeping.fetch_sub(1);
        }
      }
      if (stop.load()) return;
      seen = job_of(state.load(std::memory_order_acquire));
      run();
    }
  }

  // The caller's wait for the ranges that workers still run.
  void wait_done(size_t all) {
    const auto until = Clock::now() + kWatch;
    unsigned spins = 0;
    while (done.load(std::memory_order_acquire) != all) {
      cpu_relax();
      if (++spins % 4096 == 0) std::this_thread::yield();
      if (spins % 128 == 0 && Clock::now() > until) {
        std::unique_lock<std::mutex> lk(mu);
        caller_waits.store(true);
        finished.wait(lk, [&] { return done.load() == all; });
        caller_waits.store(false);
        return;
      }
    }
  }

  void start(int workers) {
    const uint32_t seen = job_of(state.load());
    for (int i = 0; i < workers; ++i)
      threads.emplace_back([this, seen] { guarded("quant64", [this, seen] { worker(seen); }); });
  }

  void halt() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop.store(true);
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
    stop.store(false);
  }
};

std::mutex g_mu;  // one parallel_for at a time from outside the pool
Pool* g_pool = nullptr;
int g_threads = 0;

}  // namespace

int thread_count() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_threads < 1) g_threads = default_threads();
  return g_threads;
}

void set_thread_count(int n) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_threads = n < 1 ? default_threads() : (n > 1024 ? 1024 : n);
}

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  if (grain < 1) grain = 1;
  if (t_inside || n <= grain) {
    fn(0, n);
    return;
  }
  std::lock_guard<std::mutex> outer(g_mu);
  if (g_threads < 1) g_threads = default_threads();
  if (g_threads == 1) {
    fn(0, n);
    return;
  }
  if (!g_pool) g_pool = new Pool;
  Pool& p = *g_pool;
  if (static_cast<int>(p.threads.size()) != g_threads - 1) {
    p.halt();
    p.start(g_threads - 1);
  }
  // Some eight ranges per thread: enough to even out, few enough to keep the hand-out cheap (and
  // far below the 16 bits the count has in the pool's word).
  const size_t want = static_cast<size_t>(g_threads) * 8;
  if ((n + grain - 1) / grain > want) grain = (n + want - 1) / want;
  const size_t chunks = (n + grain - 1) / grain;
  p.fn.store(&fn, std::memory_order_relaxed);
  p.n.store(n, std::memory_order_relaxed);
  p.grain.store(grain, std::memory_order_relaxed);
  p.done.store(0, std::memory_order_relaxed);
  const uint32_t job = Pool::job_of(p.state.load()) + 1;
  {
    std::lock_guard<std::mutex> lk(p.mu);  // so that no worker falling asleep misses the job
    p.state.store(static_cast<uint64_t>(job) << 32 | static_cast<uint64_t>(chunks) << 16,
                  std::memory_order_release);
  }
  if (p.sleeping.load() > 0) p.wake.notify_all();
  t_inside = true;
  p.run();
  t_inside = false;
  p.wait_done(chunks);
}

void set_serial_on_this_thread(bool on) { t_inside = on; }

}  // namespace loop_pool
