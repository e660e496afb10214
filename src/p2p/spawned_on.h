// A coroutine spawned on another executor (a strand, as a rule) and awaited
// from the caller's, the caller resuming on its own executor.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pt::p2p {

// Awaits the coroutine `f` makes, spawned on `executor`. The caller's
// cancellation reaches the coroutine through a signal that every forwarding
// step owns a share of: asio's own forwarding to another executor posts a
// bare pointer to a signal that the caller's completion may free before the
// posted cancellation runs. R is void or default-constructible.
template <class R, class Executor, class F>
boost::asio::awaitable<R> spawned_on(Executor executor, F f) {
  namespace asio = boost::asio;
  auto forward = std::make_shared<asio::cancellation_signal>();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([executor, forward](asio::cancellation_type type) {
      asio::dispatch(executor, [forward, type] { forward->emit(type); });
    });
  }
  auto task = asio::co_spawn(executor, std::move(f),
                             asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace pt::p2p
