// A time limit on an asynchronous operation: the operation raced against a
// timer. When the timer wins, the operation is cancelled where it stands and
// the result is the timeout error "deadline has elapsed".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace pt::p2p {

inline constexpr std::string_view DEADLINE_ELAPSED = "deadline has elapsed";

inline Error deadline_elapsed() { return Error::timed_out(std::string(DEADLINE_ELAPSED)); }

// T is a Result or a Status.
template <class T>
boost::asio::awaitable<T> with_deadline(std::chrono::steady_clock::duration limit,
                                        boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Boxed: the racing machinery needs default-constructible results.
  auto boxed = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (boxed(std::move(operation)) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(*std::get<0>(outcome));
  co_return deadline_elapsed();
}

}  // namespace pt::p2p
