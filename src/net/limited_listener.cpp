/*
 * Implements the admitted connection and the listener that admits it. A connection's socket,
 * deadline timer, fire flag and slot permit live in one shared State. Each awaiting method copies
 * that pointer before it suspends, so close() can drop the stream's own reference while an
 * operation is pending. The timer's handler holds only a weak pointer, so it never keeps a closed
 * connection alive. accept() calls accept4 directly, adopts the descriptor onto a new strand and
 * only then tries for a slot.
 */
#include "net/limited_listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file.h"
#include "common/socket.h"

namespace pt::net {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completion tokens that return the error code as a tuple element instead of throwing it.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

}  // namespace

Error lifetime_error() { return Error::timed_out("connection lifetime"); }

struct LifetimeStream::State {
  // The timer takes the socket's executor (a strand when built by accept), so the deadline handler
  // runs on the same strand as the connection's operations.
  State(tcp::socket s, Clock::duration lifetime, Permit p)
      : socket(std::move(s)),
        deadline(socket.get_executor()),
        at(Clock::now() + lifetime),
        permit(std::move(p)) {}

  tcp::socket socket;
  asio::steady_timer deadline;
  // Fixed once from the construction time, so moving the stream or waiting on it never extends the
  // lifetime.
  Clock::time_point at;
  // Set on the strand when the deadline fires; pending operations are then
  // cancelled and report the lifetime error.
  bool fired = false;
  std::optional<Permit> permit;
};

LifetimeStream::LifetimeStream(tcp::socket socket, Clock::duration lifetime, Permit permit)
    : state_(std::make_shared<State>(std::move(socket), lifetime, std::move(permit))) {
  state_->deadline.expires_at(state_->at);
  // A cancelled wait (close() cancels the timer) arrives with an error and does nothing. If the
  // State is already gone, the lock fails and the handler returns. Otherwise the handler sets
  // fired before cancelling the socket, so the aborted pending operations report the lifetime
  // error.
  state_->deadline.async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
    if (ec) return;
    const auto state = weak.lock();
    if (!state) return;
    state->fired = true;
    state->socket.cancel(ec);
  });
}

asio::any_io_executor LifetimeStream::executor() const { return state_->socket.get_executor(); }

bool LifetimeStream::expired() const {
  // The clock is checked as well as fired, because the deadline can pass before the timer handler
  // has run on the strand. A null state_ after close() or a move counts as expired.
  return state_ == nullptr || state_->fired || Clock::now() >= state_->at;
}

asio::awaitable<void> LifetimeStream::until_deadline() {
  if (expired()) co_return;
  // The wait ends at the deadline or when close() cancels the timer; the result is ignored because
  // either case ends the connection.
  const auto state = state_;
  (void)co_await state->deadline.async_wait(as_result);
}

asio::awaitable<Result<std::size_t>> LifetimeStream::read_some(std::span<std::uint8_t> buffer) {
  if (expired()) co_return lifetime_error();
  const auto state = state_;
  auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        as_result);
  // End of stream is mapped to a count of 0 rather than an error, as the header promises.
  if (ec == asio::error::eof) co_return std::size_t{0};
  // fired tells a cancellation by the deadline apart from any other socket error.
  if (ec) co_return state->fired ? lifetime_error() : asio_error(ec);
  co_return n;
}

asio::awaitable<Result<std::size_t>> LifetimeStream::write_some(ByteView bytes) {
  if (expired()) co_return lifetime_error();
  const auto state = state_;
  auto [ec, n] = co_await state->socket.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                         as_result);
  if (ec) co_return state->fired ? lifetime_error() : asio_error(ec);
  co_return n;
}

asio::awaitable<Status> LifetimeStream::write_all(ByteView bytes) {
  while (!bytes.empty()) {
    auto written = co_await write_some(bytes);
    if (!written) co_return std::move(written).error();
    // For example, with 10 bytes, a first write of 4 leaves the last 6 for the next attempt.
    bytes = bytes.subspan(*written);
  }
  // The final deadline check makes the whole call fail if the deadline passed during the last
  // write.
  co_return flush();
}

Status LifetimeStream::flush() const {
  if (expired()) return lifetime_error();
  return {};
}

Status LifetimeStream::shutdown() {
  // After close() or a move there is no socket, so this reports a bad descriptor.
  if (state_ == nullptr) return Error::os(EBADF);
  boost::system::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return asio_error(ec);
  return {};
}

Status LifetimeStream::set_no_delay() {
  if (state_ == nullptr) return Error::os(EBADF);
  boost::system::error_code ec;
  state_->socket.set_option(tcp::no_delay(true), ec);
  if (ec) return asio_error(ec);
  return {};
}

// The timer is cancelled so that its handler sees an error and does nothing. Resetting the permit
// returns the slot now, even if a pending coroutine still holds the State.
void LifetimeStream::close() {
  if (state_ == nullptr) return;
  boost::system::error_code ignored;
  state_->socket.close(ignored);
  state_->deadline.cancel();
  state_->permit.reset();
  state_.reset();
}

Result<tcp::acceptor> bind_listener(asio::io_context& io, const tcp::endpoint& address) {
  return listen_tcp(io.get_executor(), address, LISTEN_BACKLOG);
}

LimitedListener::LimitedListener(tcp::acceptor listener, std::size_t slots,
                                 Clock::duration lifetime)
    : listener_(std::move(listener)), slots_(Semaphore::create(slots)), lifetime_(lifetime) {}

Result<tcp::endpoint> LimitedListener::local_address() const {
  boost::system::error_code ec;
  tcp::endpoint address = listener_.local_endpoint(ec);
  if (ec) return asio_error(ec);
  return address;
}

asio::awaitable<LifetimeStream> LimitedListener::accept() {
  asio::steady_timer pause(listener_.get_executor());
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // accept4 sets non-blocking and close-on-exec in the same call. The peer address is read only
    // to learn its family.
    const int fd = ::accept4(listener_.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                             &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    bool failed = false;
    std::optional<tcp::socket> socket;
    if (fd < 0) {
      // An interrupted call is retried at once, without the pause.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // When no connection is waiting, the task waits for the listening socket to become
        // readable. If that wait fails, the loop falls through to the pause.
        auto [ec] = co_await listener_.async_wait(tcp::acceptor::wait_read, as_result);
        if (!ec) continue;
      }
      failed = true;
    } else {
      // The descriptor is owned from here on, so a rejected or unregistered connection does not
      // keep it.
      File owned(fd);
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        // Each connection gets a strand of its own, so its operations and timer handler never run
        // at the same time as each other.
        auto adopted = adopt_tcp_socket(asio::make_strand(listener_.get_executor()),
                                        peer.ss_family == AF_INET ? tcp::v4() : tcp::v6(),
                                        std::move(owned));
        if (adopted) socket.emplace(std::move(adopted).take());
      }
      failed = !socket;
    }
    if (failed) {
      pause.expires_after(ACCEPT_RETRY_DELAY);
      co_await pause.async_wait(as_result);
      continue;
    }
    // The slot is checked only after accepting, so an over-limit client is closed at once instead
    // of waiting in the kernel's backlog.
    std::optional<Permit> permit = slots_->try_acquire();
    if (!permit) {
      boost::system::error_code ignored;
      socket->close(ignored);
      // Yields once to the executor so other tasks, including connections that return slots, can
      // run before the next accept.
      co_await asio::post(listener_.get_executor(), asio::use_awaitable);
      continue;
    }
    co_return LifetimeStream(std::move(*socket), lifetime_, std::move(*permit));
  }
}

}  // namespace pt::net
