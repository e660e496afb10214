// The connection-limited listener of the HTTP ingress and the connection it
// hands out. Together they bound what any client can hold: at most `slots`
// connections at a time (64 for the ingress), each for at most `lifetime`
// (5 s) counted from its accept, whatever it does in that time. A connection
// beyond the last slot is closed at once without a byte of answer. Nothing
// here knows HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "net/service_runtime.h"

namespace pt::net {

inline constexpr std::size_t CONNECTION_SLOTS = 64;
inline constexpr std::chrono::milliseconds CONNECTION_LIFETIME{5000};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};
inline constexpr int LISTEN_BACKLOG = 128;

// The error of every read, write and flush after a connection's deadline:
// kind timed out, text "connection lifetime".
Error lifetime_error();

// One admitted connection: the accepted socket, its deadline and its slot.
// All of its operations run on its own strand (executor()); use it from
// tasks on that strand only. Moving it keeps the deadline; destroying it (or
// close()) closes the socket, cancels the timer and gives the slot back.
//
// Every read, write and flush first checks the deadline and fails with the
// lifetime error once it has passed; an operation still pending at the
// deadline is cut off with the same error. shutdown() (half-close) makes no
// check: a connection may always be half-closed.
class LifetimeStream {
 public:
  LifetimeStream(boost::asio::ip::tcp::socket socket, std::chrono::steady_clock::duration lifetime,
                 Permit permit);
  LifetimeStream(LifetimeStream&&) noexcept = default;
  LifetimeStream& operator=(LifetimeStream&&) noexcept = default;
  ~LifetimeStream() { close(); }

  // The connection's strand.
  boost::asio::any_io_executor executor() const;

  // The count of bytes read into `buffer`: at least one, or 0 at the end of
  // the stream.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // At least one byte of `bytes` written.
  boost::asio::awaitable<Result<std::size_t>> write_some(ByteView bytes);
  // write_some until everything is written; the deadline is checked before
  // each attempt and once more at the end (the flush).
  boost::asio::awaitable<Status> write_all(ByteView bytes);
  // Nothing is buffered: only the deadline check.
  Status flush() const;
  // Shuts down the sending half of the socket.
  Status shutdown();
  // Sends each write at once (TCP_NODELAY) instead of holding a small one
  // back until the client has acknowledged the last.
  Status set_no_delay();
  // The deadline has passed.
  bool expired() const;
  // Completes at the deadline (at once when it has passed), or when
  // cancelled: race it with work that must end with the connection.
  boost::asio::awaitable<void> until_deadline();
  // Closes the socket, cancels the timer and gives the slot back now.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A bound, listening TCP socket: one socket of the address's family, stream,
// non-blocking and close-on-exec, SO_REUSEADDR, listen backlog 128,
// registered with the io_context. A failure closes it and gives the system's
// error.
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& io,
                                                     const boost::asio::ip::tcp::endpoint& address);

class LimitedListener {
 public:
  LimitedListener(boost::asio::ip::tcp::acceptor listener, std::size_t slots = CONNECTION_SLOTS,
                  std::chrono::steady_clock::duration lifetime = CONNECTION_LIFETIME);

  // The next admitted connection, on a strand of its own. Never fails:
  // accept errors (and peers of another family, and sockets that cannot be
  // registered) pause ACCEPT_RETRY_DELAY and retry; a connection that finds
  // every slot taken is closed at once, and the loop yields once and goes on
  // without a pause.
  boost::asio::awaitable<LifetimeStream> accept();

  Result<boost::asio::ip::tcp::endpoint> local_address() const;
  // Slots not held by a live connection.
  std::size_t free_slots() const { return slots_->available(); }

 private:
  boost::asio::ip::tcp::acceptor listener_;
  std::shared_ptr<Semaphore> slots_;
  std::chrono::steady_clock::duration lifetime_;
};

}  // namespace pt::net
