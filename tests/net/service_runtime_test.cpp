#include "net/service_runtime.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "net/socket_client.h"

namespace pt::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using pt::testing::eventually;

std::unique_ptr<ServiceRuntime> runtime_or_fail(WorkerSharing sharing) {
  auto runtime = build_service_runtime(sharing);
  EXPECT_TRUE(runtime) << runtime.error().text();
  return runtime ? std::move(runtime).take() : nullptr;
}

// Every runtime test holds for either way the workers share what a task
// hands on: the same threads, jobs, permits and shutdown.
class ServiceRuntimeTest : public ::testing::TestWithParam<WorkerSharing> {
 protected:
  std::unique_ptr<ServiceRuntime> runtime_or_fail() { return net::runtime_or_fail(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(EitherSharing, ServiceRuntimeTest,
                         ::testing::Values(WorkerSharing::eager, WorkerSharing::own_first),
                         [](const ::testing::TestParamInfo<WorkerSharing>& info) {
                           return info.param == WorkerSharing::eager ? "Eager" : "OwnFirst";
                         });

TEST(Semaphore, PermitsAreTakenWithoutWaitingAndComeBackWhenDropped) {
  auto slots = Semaphore::create(2);
  std::optional<Permit> first = slots->try_acquire();
  std::optional<Permit> second = slots->try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots->try_acquire());
  EXPECT_EQ(slots->available(), 0u);

  first->release();
  first->release();  // a second release gives nothing more back
  EXPECT_EQ(slots->available(), 1u);

  Permit moved = std::move(*second);
  second.reset();  // the moved-from permit holds nothing
  EXPECT_EQ(slots->available(), 1u);
  {
    Permit gone = std::move(moved);
  }
  EXPECT_EQ(slots->available(), 2u);
}

TEST(Semaphore, PermitKeepsItsSemaphoreAlive) {
  std::optional<Permit> permit = Semaphore::create(1)->try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_TRUE(permit->held());
  permit.reset();  // no use after free when the last owner is the permit
}

TEST_P(ServiceRuntimeTest, BlockOnGivesTheTaskValueOrRethrows) {
  auto runtime = runtime_or_fail();
  ASSERT_TRUE(runtime);
  const auto main_thread = std::this_thread::get_id();
  const std::thread::id worker = runtime->block_on([]() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(worker, main_thread);
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST_P(ServiceRuntimeTest, BlockingJobsRunOneAtATimeOffTheWorkers) {
  auto runtime = runtime_or_fail();
  ASSERT_TRUE(runtime);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::set<std::thread::id> job_threads;
  auto job = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(mutex);
      job_threads.insert(std::this_thread::get_id());
    }
    --running;
    return 7;
  };
  auto two_jobs = [&]() -> asio::awaitable<std::thread::id> {
    auto [a, b] = co_await (runtime->run_blocking(job) && runtime->run_blocking(job));
    EXPECT_TRUE(a && b);
    if (a && b) {
      EXPECT_EQ(*a, 7);
      EXPECT_EQ(*b, 7);
    }
    co_return std::this_thread::get_id();
  };
  const std::thread::id worker = runtime->block_on(two_jobs());
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(job_threads.size(), 1u);
  EXPECT_NE(*job_threads.begin(), worker);
  EXPECT_NE(*job_threads.begin(), std::this_thread::get_id());
}

// Many tasks on the io_context and many blocking jobs started at once: the
// tasks run on exactly two threads, the jobs on exactly one other.
TEST_P(ServiceRuntimeTest, TwoWorkerThreadsAndOneBlockingThread) {
  auto runtime = runtime_or_fail();
  ASSERT_TRUE(runtime);
  constexpr int TASKS = 64;
  constexpr int JOBS = 16;
  std::mutex mutex;
  std::set<std::thread::id> task_threads;
  std::set<std::thread::id> job_threads;
  std::atomic<int> tasks_done{0};
  std::atomic<int> jobs_done{0};
  auto record = [&](std::set<std::thread::id>& into) {
    std::lock_guard lock(mutex);
    into.insert(std::this_thread::get_id());
    return into.size();
  };
  for (int i = 0; i < TASKS; ++i) {
    asio::post(runtime->executor(), [&] {
      // Each task holds its thread until a second one has run a task too
      // (or a while has passed), so every worker that exists takes some.
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (record(task_threads) < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(1ms);
      ++tasks_done;
    });
  }
  for (int i = 0; i < JOBS; ++i) {
    asio::co_spawn(runtime->executor(), [&]() -> asio::awaitable<void> {
      auto ran = co_await runtime->run_blocking([&] {
        record(job_threads);
        std::this_thread::sleep_for(1ms);
        return 0;
      });
      EXPECT_TRUE(ran);
      ++jobs_done;
    }, asio::detached);
  }
  const bool finished = eventually([&] { return tasks_done == TASKS && jobs_done == JOBS; });
  runtime->shutdown();
  ASSERT_TRUE(finished);
  EXPECT_EQ(task_threads.size(), 2u);
  ASSERT_EQ(job_threads.size(), 1u);
  EXPECT_EQ(task_threads.count(*job_threads.begin()), 0u);
  EXPECT_EQ(task_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_NE(*job_threads.begin(), std::this_thread::get_id());
}

TEST_P(ServiceRuntimeTest, AThrowingJobGivesAJobError) {
  auto runtime = runtime_or_fail();
  ASSERT_TRUE(runtime);
  auto outcome = runtime->block_on([&]() -> asio::awaitable<JobResult<int>> {
    co_return co_await runtime->run_blocking([]() -> int { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().text().empty());
}

// The awaiting task gives up (its time limit wins the race); the job still
// runs to its end and the permit it owns comes back only then.
TEST_P(ServiceRuntimeTest, AJobOutlivesItsTaskAndReturnsItsPermitWhenItEnds) {
  auto runtime = runtime_or_fail();
  ASSERT_TRUE(runtime);
  auto slot = Semaphore::create(1);
  std::atomic<bool> release_job{false};
  std::atomic<bool> job_ended{false};
  const bool timed_out = runtime->block_on([&]() -> asio::awaitable<bool> {
    std::optional<Permit> permit = slot->try_acquire();
    EXPECT_TRUE(permit);
    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
    auto job = [&, permit = std::move(*permit)]() mutable {
      while (!release_job) std::this_thread::sleep_for(1ms);
      permit.release();
      job_ended = true;
      return 1;
    };
    auto winner = co_await (runtime->run_blocking(std::move(job)) ||
                            limit.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(job_ended);
  EXPECT_FALSE(slot->try_acquire());  // the job still holds the slot
  release_job = true;
  EXPECT_TRUE(eventually([&] { return job_ended.load(); }));
  EXPECT_TRUE(eventually([&] { return slot->available() == 1; }));
}

// Jobs still queued at shutdown are dropped unrun; what they own is released
// before shutdown returns.
TEST_P(ServiceRuntimeTest, ShutdownDropsQueuedJobsAndTheirPermits) {
  auto runtime = runtime_or_fail();
  ASSERT_TRUE(runtime);
  auto slot = Semaphore::create(1);
  std::atomic<bool> first_started{false};
  std::atomic<bool> second_ran{false};
  runtime->block_on([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    // The jobs' awaiting tasks; they never see an outcome.
    auto await_job = [](asio::awaitable<JobResult<int>> job) -> asio::awaitable<void> {
      (void)co_await std::move(job);
    };
    asio::co_spawn(executor, await_job(runtime->run_blocking([&] {
      first_started = true;
      std::this_thread::sleep_for(100ms);
      return 0;
    })), asio::detached);
    std::optional<Permit> permit = slot->try_acquire();
    asio::co_spawn(executor, await_job(runtime->run_blocking([&, permit = std::move(*permit)] {
      second_ran = true;
      return 0;
    })), asio::detached);
    co_return 0;
  }());
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  EXPECT_EQ(slot->available(), 0u);
  runtime->shutdown();
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(slot->available(), 1u);
  runtime->shutdown();  // idempotent
}

}  // namespace
}  // namespace pt::net
