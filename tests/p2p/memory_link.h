// Test fixtures for the endpoint: an in-memory relay whose links pass
// datagrams between endpoint ids on an executor, and a way to run
// coroutines to their end from a test.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/datagram_link.h"

namespace pt::p2p::testing {

class MemoryRelay : public std::enable_shared_from_this<MemoryRelay> {
 public:
  // Sees every datagram passed on: (from, to, packet). Set before use.
  using Observer = std::function<void(const EndpointId&, const EndpointId&, ByteView)>;

  static std::shared_ptr<MemoryRelay> create(boost::asio::any_io_executor executor, Observer observer = {}) {
    return std::shared_ptr<MemoryRelay>(new MemoryRelay(std::move(executor), std::move(observer)));
  }

  // A link for `id`; online at once unless `online` is false.
  std::shared_ptr<DatagramLink> link(const EndpointId& id, bool online = true) {
    auto l = std::make_shared<Link>(shared_from_this(), id, online);
    std::lock_guard lock(mutex_);
    links_[id] = l;
    return l;
  }

  // Drops every datagram while set.
  std::atomic<bool> blackhole{false};

 private:
  class Link : public DatagramLink, public std::enable_shared_from_this<Link> {
   public:
    Link(std::shared_ptr<MemoryRelay> relay, EndpointId id, bool online)
        : relay_(std::move(relay)), strand_(boost::asio::make_strand(relay_->executor_)), id_(id), online_(online) {}
    void send(const EndpointId& to, ByteView packet) override {
      if (!closed_ && online_) relay_->pass(id_, to, packet);
    }
    void set_receiver(Receiver receiver) override {
      std::lock_guard lock(mutex_);
      receiver_ = std::move(receiver);
    }
    bool online() const override { return online_ && !closed_; }
    void on_online(std::function<void()> handler) override {
      if (online()) boost::asio::post(strand_, std::move(handler));
    }
    void close() override { closed_ = true; }

    void post_delivery(const EndpointId& from, Bytes packet) {
      boost::asio::post(strand_, [self = shared_from_this(), from,
                                  bytes = std::move(packet)]() mutable { self->deliver(from, std::move(bytes)); });
    }

    void deliver(const EndpointId& from, Bytes packet) {
      if (closed_) return;
      Receiver receiver;
      {
        std::lock_guard lock(mutex_);
        receiver = receiver_;
      }
      if (receiver) receiver(from, packet);
    }

   private:
    std::shared_ptr<MemoryRelay> relay_;
    // Delivers in the order sent, as a relay connection does.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    EndpointId id_;
    std::atomic<bool> online_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    Receiver receiver_;
  };

  MemoryRelay(boost::asio::any_io_executor executor, Observer observer)
      : executor_(std::move(executor)), observer_(std::move(observer)) {}

  void pass(const EndpointId& from, const EndpointId& to, ByteView packet) {
    if (blackhole) return;
    if (observer_) observer_(from, to, packet);
    std::shared_ptr<Link> target;
    {
      std::lock_guard lock(mutex_);
      auto it = links_.find(to);
      if (it == links_.end()) return;
      target = it->second.lock();
    }
    if (!target) return;
    target->post_delivery(from, to_bytes(packet));
  }

  boost::asio::any_io_executor executor_;
  Observer observer_;
  std::mutex mutex_;
  std::map<EndpointId, std::weak_ptr<Link>> links_;
};

// An io_context run by two threads, like the service runtime.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task` on the workers at once; the future gives its value.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(t);
              p->set_value();
            } else {
              p->set_value(co_await std::move(t));
            }
          } catch (...) {
            p->set_exception(std::current_exception());
          }
        }(std::move(task), promise),
        boost::asio::detached);
    return future;
  }

  // Runs `task` on the workers and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace pt::p2p::testing
