/*
 * Tests for_each_index and parallel_threads. Every index must run exactly once. Counts below
 * PARALLEL_MIN_ITEMS run in order on the calling thread, and larger counts may spread over at most
 * parallel_threads() threads. Each call must leave no extra threads behind, counted from
 * /proc/self/task. A second test pins the process to one CPU and expects parallel_threads() to
 * drop to 1 and all work to run on the caller.
 */
#include "common/parallel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pt {
namespace {

// The threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  // On Linux each thread of the process has one entry in /proc/self/task.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// How often each index was called and by which threads.
struct Calls {
  // Per-index counts are atomics updated outside the lock; the thread set and the call order share
  // the mutex.
  explicit Calls(std::size_t n) : count(std::make_unique<std::atomic<int>[]>(n)) {}

  void record(std::size_t i) {
    count[i].fetch_add(1);
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    order.push_back(i);
  }

  std::unique_ptr<std::atomic<int>[]> count;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::size_t> order;
};

TEST(ForEachIndex, EveryIndexOnceAndNoThreadLeftBehind) {
  const std::size_t before = thread_count();
  // Counts straddle PARALLEL_MIN_ITEMS and pass three times PARALLEL_MAX_THREADS, plus zero and
  // one.
  const std::size_t counts[] = {0,
                                1,
                                2,
                                PARALLEL_MIN_ITEMS - 1,
                                PARALLEL_MIN_ITEMS,
                                PARALLEL_MIN_ITEMS + 1,
                                3 * PARALLEL_MAX_THREADS + 1,
                                1000};
  for (const std::size_t n : counts) {
    Calls calls(n);
    for_each_index(n, [&](std::size_t i) {
      // Long enough that threads started for the call find work left.
      if (n >= PARALLEL_MIN_ITEMS && n < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      calls.record(i);
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(calls.count[i].load(), 1) << i << " of " << n;
    EXPECT_EQ(calls.order.size(), n);
    EXPECT_LE(calls.threads.size(), parallel_threads()) << n;
    if (n < PARALLEL_MIN_ITEMS) {
      // Too little to share: the calling thread alone, in order.
      EXPECT_LE(calls.threads.size(), 1u) << n;
      for (std::size_t i = 0; i < calls.order.size(); ++i) EXPECT_EQ(calls.order[i], i);
      if (n > 0) {
        EXPECT_TRUE(calls.threads.contains(std::this_thread::get_id()));
      }
    } else if (parallel_threads() > 1 && n < 100) {
      EXPECT_GT(calls.threads.size(), 1u) << n;
    }
    // Worker threads must be joined before for_each_index returns, or the task count would stay
    // raised.
    EXPECT_EQ(thread_count(), before) << n;
  }
}

TEST(ForEachIndex, AsManyThreadsAsTheProcessMayUseUpToTheLimit) {
  const unsigned threads = parallel_threads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, PARALLEL_MAX_THREADS);

  // On one processor the calling thread does everything.
  cpu_set_t all;
  // Pins the process to the first CPU it may use, so parallel_threads() sees one processor.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = parallel_threads();
  Calls calls(64);
  for_each_index(64, [&](std::size_t i) { calls.record(i); });
  // Restores the full affinity before any expectation is checked, so later tests run unpinned even
  // when one of these fails.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(calls.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(calls.count[i].load(), 1) << i;
  EXPECT_EQ(parallel_threads(), threads);
}

}  // namespace
}  // namespace pt
