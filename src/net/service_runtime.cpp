#include "net/service_runtime.h"

#include <system_error>

namespace pt::net {

void Permit::release() {
  if (semaphore_ == nullptr) return;
  semaphore_->available_.fetch_add(1, std::memory_order_acq_rel);
  semaphore_.reset();
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::make_shared<Semaphore>(permits);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::size_t free = available_.load(std::memory_order_acquire);
  while (free != 0) {
    if (available_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

ServiceRuntime::ServiceRuntime(WorkerSharing sharing) {
  // The io_context's concurrency hint of 1 keeps what a handler posts on its
  // own thread's queue; it is a hint only, and the context stays safe for
  // every worker thread.
  io_.emplace(sharing == WorkerSharing::own_first ? 1 : static_cast<int>(SERVICE_WORKER_THREADS));
  work_.emplace(io_->get_executor());
  blocking_.emplace(SERVICE_BLOCKING_THREADS);
}

Status ServiceRuntime::start() {
  try {
    for (std::size_t i = 0; i < SERVICE_WORKER_THREADS; ++i) {
      workers_.emplace_back([this] { io_->run(); });
    }
  } catch (const std::system_error& e) {
    return Error::os(e.code().value());
  }
  return {};
}

ServiceRuntime::~ServiceRuntime() {
  shutdown();
  io_.reset();
}

void ServiceRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_->stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  // A running job ends first; jobs not started are destroyed unrun, which
  // posts their cancellation to the (stopped) io_context.
  blocking_->stop();
  blocking_->join();
  blocking_.reset();
  // Destroys every task that has not ended, and what it holds.
  io_->shutdown();
}

Result<std::unique_ptr<ServiceRuntime>> build_service_runtime(WorkerSharing sharing) {
  std::unique_ptr<ServiceRuntime> runtime;
  try {
    runtime.reset(new ServiceRuntime(sharing));
  } catch (const std::system_error& e) {
    return Error::os(e.code().value());
  }
  PT_TRY(runtime->start());
  return runtime;
}

}  // namespace pt::net
