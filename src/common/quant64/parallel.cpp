/*
 * Splits an index range into chunks and runs a callback on them across a lazily created pool of
 * persistent threads. The calling thread publishes the job under the pool's mutex, wakes the
 * workers and takes chunks alongside them from one shared atomic counter. Nested calls, small
 * ranges and a thread count of 1 run the callback directly on the caller.
 */
#include "common/quant64/parallel.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quant64 {

namespace {

// Counts the CPUs in the affinity mask first, so a process confined to 2 of 16 gets 2;
// hardware_concurrency may return 0, hence the final 1.
int default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// While true, parallel_for runs inline on this thread; a nested call from the job's caller would
// otherwise lock g_mu a second time.
thread_local bool t_inside = false;

// One job at a time; the caller takes part in it. Never destroyed: the process may end (also
// through a fatal error) while the workers wait.
struct Pool {
  std::mutex mu;
  std::condition_variable wake, done;
  std::vector<std::thread> threads;
  unsigned long long generation = 0;
  bool stop = false;
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t n = 0, grain = 1;
  std::atomic<size_t> next{0};
  int busy = 0;

  void run_chunks() {
    for (;;) {
      // With n = 10 and grain = 4 the claims are [0,4), [4,8) and [8,10); the next claim reads 12
      // and ends the loop.
      size_t b = next.fetch_add(grain);
      if (b >= n) break;
      size_t e = b + grain < n ? b + grain : n;
      (*fn)(b, e);
    }
  }

  void worker() {
    t_inside = true;
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return stop || generation != seen; });
      if (stop) return;
      seen = generation;
      lk.unlock();
      run_chunks();
      lk.lock();
      if (--busy == 0) done.notify_all();
    }
  }

  void resize(int workers) {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
    stop = false;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { worker(); });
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

// Only stores the number; the pool is resized by the next parallel_for that needs it.
void set_thread_count(int n) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_threads = n < 1 ? default_threads() : n;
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
  // One thread fewer than the setting, because the caller works too.
  if (static_cast<int>(p.threads.size()) != g_threads - 1) p.resize(g_threads - 1);
  {
    std::lock_guard<std::mutex> lk(p.mu);
    p.fn = &fn;
    p.n = n;
    p.grain = grain;
    p.next.store(0);
    p.busy = static_cast<int>(p.threads.size());
    ++p.generation;
  }
  p.wake.notify_all();
  t_inside = true;
  p.run_chunks();
  t_inside = false;
  std::unique_lock<std::mutex> lk(p.mu);
  p.done.wait(lk, [&] { return p.busy == 0; });
}

void set_serial_on_this_thread(bool on) { t_inside = on; }

}  // namespace quant64
