// The worker pool of the dither pass: order of results, hand-out in chunks, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "common/fatal.h"
#include "common/loop_pool.h"
#include "common/quant64/worker_pool.h"

using quant64::pool_map;
using quant64::run_jobs_in_order;

TEST(WorkerPool, DeliversEveryResultOnceInListOrder) {
  for (int nj : {1, 2, 3, 8, 16}) {
    for (size_t count : {0, 1, 3, 4, 5, 17, 100}) {
      std::vector<size_t> jobs(count);
      for (size_t i = 0; i < count; ++i) jobs[i] = i * 7 + 1;
      std::vector<std::atomic<int>> runs(count);
      std::vector<size_t> order, values;
      const auto caller = std::this_thread::get_id();
      bool delivered_on_caller = true;
      pool_map<size_t>(
          nj, jobs,
          [&](const size_t& v) {
            // Uneven job times so that later jobs often finish first.
            std::this_thread::sleep_for(std::chrono::microseconds((v * 37) % 300));
            ++runs[(v - 1) / 7];
            return v * 2;
          },
          [&](size_t i, size_t r) {
            delivered_on_caller = delivered_on_caller && std::this_thread::get_id() == caller;
            order.push_back(i);
            values.push_back(r);
          });
      ASSERT_EQ(order.size(), count) << nj;
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(values[i], jobs[i] * 2);
        EXPECT_EQ(runs[i].load(), 1);
      }
      EXPECT_TRUE(delivered_on_caller);
    }
  }
}

TEST(WorkerPool, HandsOutChunksOfFourConsecutiveJobs) {
  std::mutex m;
  std::map<size_t, std::thread::id> ran_on;
  run_jobs_in_order(
      3, 30,
      [&](size_t i) {
        std::lock_guard<std::mutex> lk(m);
        ran_on[i] = std::this_thread::get_id();
      },
      [](size_t) {});
  ASSERT_EQ(ran_on.size(), 30u);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(ran_on[i], ran_on[i - i % 4]) << i;
}

TEST(WorkerPool, DeliversEachResultBeforeLaterJobsFinish) {
  // The second chunk waits until the first chunk's last result has been delivered; a pool that
  // delivered only at the end would never let it finish.
  std::atomic<bool> first_chunk_delivered{false}, timed_out{false};
  run_jobs_in_order(
      2, 8,
      [&](size_t i) {
        if (i < 4) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!first_chunk_delivered && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!first_chunk_delivered) timed_out = true;
      },
      [&](size_t i) {
        if (i == 3) first_chunk_delivered = true;
      });
  EXPECT_FALSE(timed_out);
}

TEST(WorkerPool, ThreadedRunsUseSeveralWorkers) {
  std::mutex m;
  std::map<std::thread::id, int> threads;
  run_jobs_in_order(
      4, 64,
      [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lk(m);
        ++threads[std::this_thread::get_id()];
      },
      [](size_t) {});
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "the caller only collects results";
}

TEST(WorkerPool, OneWorkerRunsOnTheCallingThreadJustBeforeDelivery) {
  std::vector<std::string> events;
  const auto caller = std::this_thread::get_id();
  bool on_caller = true;
  run_jobs_in_order(
      1, 3,
      [&](size_t i) {
        on_caller = on_caller && std::this_thread::get_id() == caller;
        events.push_back("run" + std::to_string(i));
      },
      [&](size_t i) { events.push_back("got" + std::to_string(i)); });
  EXPECT_TRUE(on_caller);
  EXPECT_EQ(events, (std::vector<std::string>{"run0", "got0", "run1", "got1", "run2", "got2"}));
}

namespace {
// A run whose job 7 fails, by an exception or by ending the process itself; with an exception
// the deliveries go to the error stream so that the death test sees them before the message.
void failing_run(int nj, bool by_fatal) {
  run_jobs_in_order(
      nj, 40,
      [&](size_t i) {
        if (i != 7) return;
        if (by_fatal) fatal("frame 7: cannot be read");
        throw std::runtime_error("frame 7: cannot be read");
      },
      [&](size_t i) {
        if (!by_fatal) std::cerr << "delivered " << i << "\n";
      });
}
}  // namespace

TEST(WorkerPoolDeathTest, FailingJobEndsTheRunWithStatusOne) {
  for (int nj : {1, 4}) {
    // The results before the failed job are delivered, none after it.
    EXPECT_EXIT(failing_run(nj, false), testing::ExitedWithCode(1),
                "delivered 6\nframe 7: cannot be read\n$")
        << nj;
    // A job that ends the process itself from a worker thread: its message, status 1.
    EXPECT_EXIT(failing_run(nj, true), testing::ExitedWithCode(1), "^frame 7: cannot be read\n$")
        << nj;
  }
}

// An exception out of a loop body (no memory, say) on any thread of the in-frame pool ends the
// run as a message with status 1, never as an abort.
TEST(WorkerPoolDeathTest, EscapedExceptionOnALoopThreadIsAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(guarded("quant64",
                      [&] {
                        const auto caller = std::this_thread::get_id();
                        loop_pool::set_thread_count(4);
                        for (int round = 0; round < 10; ++round)
                          loop_pool::parallel_for(64, 1, [&](size_t, size_t) {
                            // The caller's ranges leave time for the workers to take theirs.
                            if (std::this_thread::get_id() == caller)
                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            else
                              throw std::bad_alloc();
                          });
                      }),
              testing::ExitedWithCode(1), "^quant64: メモリが足りません\n$");
}
