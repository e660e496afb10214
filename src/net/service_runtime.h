// The runtime of the long-running services (the HTTP ingress and the relay
// commands): one io_context run by exactly SERVICE_WORKER_THREADS threads, a
// separate pool of exactly SERVICE_BLOCKING_THREADS thread for blocking jobs
// (the group actions), non-waiting permits, and block_on for the main thread.
//
// Life of a service:
//
//   PT_ASSIGN_OR_RETURN(auto runtime, net::build_service_runtime());
//   std::string failure = runtime->block_on(serve(*runtime, ...));
//   runtime->shutdown();   // tasks cancelled, threads joined
//   ... release locks, print the failure ...
//
// Inside a task on the workers:
//
//   auto permit = slot->try_acquire();          // never waits
//   if (!permit) co_return busy();
//   auto outcome = co_await runtime.run_blocking(
//       [permit = std::move(*permit), ...]() mutable { ...; permit.release(); return value; });
//   if (!outcome) ... outcome.error().text() ...   // the job threw or never ran
//
// A job is never interrupted: when the task awaiting it is cancelled or
// destroyed, the job still runs to its end on the blocking thread and its
// value is dropped. A permit moved into the job therefore comes back when the
// job ends (or when the job is destroyed unrun at shutdown), whatever happens
// to the task that started it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace pt::net {

// Fixed counts; no environment variable or processor count changes them.
inline constexpr std::size_t SERVICE_WORKER_THREADS = 2;
inline constexpr std::size_t SERVICE_BLOCKING_THREADS = 1;

class Semaphore;

// One permit of a Semaphore. It keeps the semaphore alive and gives its slot
// back when released or destroyed, whichever comes first; a moved-from
// permit holds nothing.
class Permit {
 public:
  Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the slot back now; later calls do nothing.
  void release();
  bool held() const { return semaphore_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<Semaphore> semaphore_;
};

// A counting semaphore whose permits are only ever taken without waiting.
// Shared by reference count; safe to use from any thread.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  // One permit, or nothing when every permit is held.
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }

  explicit Semaphore(std::size_t permits) : available_(permits) {}

 private:
  friend class Permit;
  std::atomic<std::size_t> available_;
};

// What the worker threads do with the work a task hands on (a completion it
// posts, a task it starts). Either way both workers run tasks and the
// endpoint's or the listener's I/O.
enum class WorkerSharing {
  // Another worker is woken for it at once: for a service whose tasks may
  // block their worker (relay deliver runs its group actions on its task).
  eager,
  // It waits on the worker that handed it on until that one is free, rather
  // than waking the other for it: for a service whose tasks never block (its
  // group actions run on the blocking thread), where a request's steps then
  // stay on one thread instead of going back and forth between the two.
  own_first,
};

// A blocking job's value, or why it gave none: it threw, or it was dropped
// unrun because the runtime shut down. That error never leaves the process.
template <class T>
using JobResult = Result<T>;

class ServiceRuntime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;
  ~ServiceRuntime();

  // The worker threads' io_context, for sockets, timers, strands and
  // co_spawn.
  boost::asio::io_context& io_context() { return *io_; }
  executor_type executor() { return io_->get_executor(); }

  // Runs `job` (a callable taking no argument and returning a non-void
  // value) on the blocking thread and completes, on the awaiting task's
  // executor, with its value or why it gave none. Jobs run one at a time,
  // in the order they were started.
  template <class F>
  boost::asio::awaitable<JobResult<std::invoke_result_t<F&>>> run_blocking(F job);

  // Runs `task` on the worker threads and blocks the calling thread until it
  // has ended; gives its value or rethrows its exception. Call it from the
  // main thread, never from a worker; shutdown() only after it returned.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Stops the workers and waits for them, then waits for a running job to
  // end (jobs not yet started are dropped unrun) and destroys the tasks that
  // remain. Idempotent. Whatever a task still holds (sockets, permits) is
  // released when this returns. I/O objects made on io_context() and held
  // outside the tasks may still be destroyed afterwards, until the runtime
  // itself is destroyed.
  void shutdown();

 private:
  // An io_context whose services can be shut down (every pending operation
  // and task destroyed) before the object itself goes.
  class Context : public boost::asio::io_context {
   public:
    explicit Context(int concurrency_hint) : boost::asio::io_context(concurrency_hint) {}
    using boost::asio::io_context::shutdown;
  };

  friend Result<std::unique_ptr<ServiceRuntime>> build_service_runtime(WorkerSharing sharing);
  explicit ServiceRuntime(WorkerSharing sharing);
  Status start();

  std::optional<Context> io_;
  bool stopped_ = false;
  std::optional<boost::asio::executor_work_guard<executor_type>> work_;
  std::optional<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> workers_;
};

// The runtime with its worker threads started, or the system's error when a
// thread cannot be started.
Result<std::unique_ptr<ServiceRuntime>> build_service_runtime(WorkerSharing sharing = WorkerSharing::eager);

// ---------------------------------------------------------------------------

namespace detail {

// Sends the job's outcome to the awaiting task exactly once; when the job is
// destroyed without having run, it sends the cancellation instead.
template <class T>
class JobCompletion {
 public:
  // The outcome travels in an optional: the channel default-constructs its
  // values when it completes a receive with an error.
  using Channel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::optional<JobResult<T>>)>;

  explicit JobCompletion(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  JobCompletion(JobCompletion&&) noexcept = default;
  JobCompletion& operator=(JobCompletion&&) = delete;
  ~JobCompletion() {
    if (channel_) send(JobResult<T>(Err{Error::other("job cancelled")}));
  }

  void send(JobResult<T> outcome) {
    auto channel = std::exchange(channel_, nullptr);
    channel->try_send(boost::system::error_code{}, std::optional<JobResult<T>>(std::move(outcome)));
  }

 private:
  std::shared_ptr<Channel> channel_;
};

template <class T, class F>
JobResult<T> run_job(F& job) {
  try {
    return JobResult<T>(job());
  } catch (const std::exception& e) {
    return JobResult<T>(Err{Error::other(std::string("job panicked: ") + e.what())});
  } catch (...) {
    return JobResult<T>(Err{Error::other("job panicked")});
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<JobResult<std::invoke_result_t<F&>>> ServiceRuntime::run_blocking(F job) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a blocking job returns a value");
  using Completion = detail::JobCompletion<T>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Capacity 1: a job that ends after its task has gone leaves its outcome
  // in the channel, which then dies with the job.
  auto channel = std::make_shared<typename Completion::Channel>(executor, 1);
  boost::asio::post(*blocking_,
                    [completion = Completion(channel), job = std::move(job)]() mutable {
                      completion.send(detail::run_job<T>(job));
                    });
  std::optional<JobResult<T>> outcome = co_await channel->async_receive(boost::asio::use_awaitable);
  co_return std::move(*outcome);
}

template <class T>
T ServiceRuntime::block_on(boost::asio::awaitable<T> task) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  boost::asio::co_spawn(
      *io_,
      [](boost::asio::awaitable<T> body, std::promise<T>& done) -> boost::asio::awaitable<void> {
        try {
          done.set_value(co_await std::move(body));
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      }(std::move(task), done),
      boost::asio::detached);
  return result.get();
}

}  // namespace pt::net
