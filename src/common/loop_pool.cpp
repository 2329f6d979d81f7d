#include "common/loop_pool.h"

#include "common/fatal.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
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

// How long a thread that waits (a worker for the next job, the caller for the last ranges) watches
// before it sleeps. Between a frame's parallel loops lies serial work of the caller's, mostly
// some tens to hundreds of microseconds: watching through it burns a processor per worker,
// taken from the passes beside the quantiser (on 8 threads a quarter more processor time than
// on one), while a wake-up costs a few microseconds. So the watch covers only loops that follow
// each other at once; measured on the QX6 settings, 3 µs gives the least processor time and
// the shortest run alike.
constexpr auto kWatch = std::chrono::microseconds(3);

// Sleeps while the 32-bit word `w` holds `v` (or until a wake-up); returns at once when it
// holds something else.
void sleep_while(std::atomic<uint32_t>& w, uint32_t v) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
}

// Wakes at most `count` of the threads asleep on `w`.
void wake(std::atomic<uint32_t>& w, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
          0);
}

// Watches, for at most kWatch, until `changed()` holds; false when it still does not.
template <typename F>
bool watch(F changed) {
  const auto until = Clock::now() + kWatch;
  for (unsigned spins = 1;; ++spins) {
    if (changed()) return true;
    cpu_relax();
    if (spins % 32 == 0 && Clock::now() > until) return changed();
  }
}

// The pool runs one job at a time and the caller takes part in it. The job's number, its
// number of ranges and its next unclaimed range share one atomic word: whoever draws a range
// below the count from it runs that range of that job, whose fields were set before the word
// was and stay until all its ranges are done. A draw at or past the count (a late worker) runs
// nothing. The caller waits until every range is done, so nobody waits for a worker that comes
// late and no lock is taken on the way.
// A thread that has watched long enough sleeps on a futex word: the workers on `posted`, the
// number of the last job posted, the caller on `done`. Whoever changes the word wakes the
// sleepers, which say so first (`sleepers`, `caller_sleeps`); both sides work in sequentially
// consistent order, so either the sleeper sees the change or the changer sees the sleeper.
// Never destroyed: the process may end (also by a fatal error) at any time.
struct Pool {
  alignas(64) std::atomic<uint64_t> state{0};  // job << 32 | ranges << 16 | next range
  alignas(64) std::atomic<uint32_t> posted{0};  // the last job posted (or a halt)
  std::atomic<uint32_t> sleepers{0};           // workers asleep on `posted`, or about to be
  alignas(64) std::atomic<uint32_t> done{0};    // ranges of the current job finished
  std::atomic<uint32_t> caller_sleeps{0};      // the caller sleeps on `done`, or is about to
  alignas(64) std::atomic<const Fn*> fn{nullptr};
  std::atomic<size_t> n{0}, grain{1};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Draws and runs ranges of the current job until none is left.
  void run() {
    for (;;) {
      const uint64_t s = state.fetch_add(1, std::memory_order_acq_rel);
      const size_t c = s & 0xFFFF, all = (s >> 16) & 0xFFFF;
      if (c >= all) return;
      const size_t g = grain.load(std::memory_order_relaxed), nn = n.load(std::memory_order_relaxed);
      const size_t b = c * g, e = b + g < nn ? b + g : nn;
      (*fn.load(std::memory_order_relaxed))(b, e);
      if (done.fetch_add(1) + 1 == all && caller_sleeps.load()) wake(done, 1);
    }
  }

  // `seen` is the job that was current when the worker was made: a job posted while the thread
  // starts up is one it takes part in.
  void worker(uint32_t seen) {
    t_inside = true;
    for (;;) {
      const auto posted_since = [&] { return posted.load() != seen || stop.load(); };
      while (!watch(posted_since)) {
        sleepers.fetch_add(1);
        if (!posted_since()) sleep_while(posted, seen);
        sleepers.fetch_sub(1);
      }
      if (stop.load()) return;
      seen = posted.load();
      run();
    }
  }

  // The caller's wait for the ranges that workers still run.
  void wait_done(uint32_t all) {
    const auto finished = [&] { return done.load() == all; };
    if (watch(finished)) return;
    for (;;) {
      caller_sleeps.store(1);
      const uint32_t d = done.load();
      if (d != all) sleep_while(done, d);
      caller_sleeps.store(0);
      if (finished()) return;
    }
  }

  // Makes the job whose state word was just stored known to the workers, and wakes as many
  // of those asleep as it has ranges for (the caller takes one).
  void post(uint32_t job, size_t ranges) {
    posted.store(job);
    if (sleepers.load() > 0) wake(posted, ranges > INT_MAX ? INT_MAX : static_cast<int>(ranges) - 1);
  }

  void start(int workers) {
    const uint32_t seen = posted.load();
    for (int i = 0; i < workers; ++i)
      threads.emplace_back([this, seen] { guarded("quant64", [this, seen] { worker(seen); }); });
  }

  void halt() {
    stop.store(true);
    post(posted.load() + 1, INT_MAX);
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
  const uint32_t job = p.posted.load() + 1;
  p.state.store(static_cast<uint64_t>(job) << 32 | static_cast<uint64_t>(chunks) << 16,
                std::memory_order_release);
  p.post(job, chunks);
  t_inside = true;
  p.run();
  t_inside = false;
  p.wait_done(static_cast<uint32_t>(chunks));
}

void set_serial_on_this_thread(bool on) { t_inside = on; }

}  // namespace loop_pool
