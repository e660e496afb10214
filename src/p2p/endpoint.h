// A QUIC endpoint addressed by its Ed25519 key, carrying every packet
// through one DatagramLink (the relay). It drives the connection engines of
// quic_connection.h on a strand of the caller's executor: every operation
// below is a coroutine that may be awaited from any task on any thread of
// that executor, and the handles may be copied and dropped anywhere.
//
//   auto endpoint = Endpoint::open(executor, config, link).take();
//   co_await endpoint.online();
//   // serving side                          // dialling side
//   auto incoming = co_await endpoint.accept();   auto c = co_await endpoint.connect(id);
//   auto c = co_await incoming->accept();          auto s = co_await c->open_bidi();
//   auto s = co_await c->accept_bidi();            co_await s->write_all(bytes); ...
//
// A connection whose last handle is dropped without a close is closed with
// code 0 and no reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "common/secret.h"
#include "p2p/datagram_link.h"
#include "p2p/endpoint_id.h"
#include "p2p/quic_connection.h"
#include "p2p/url.h"

namespace pt::p2p {

namespace detail {
struct EndpointState;
struct ConnectionState;
struct ConnectionHandle;
struct IncomingState;
}  // namespace detail

using quic::CloseInfo;

// What the engine of an endpoint is made of.
struct EndpointSettings {
  SecretKey secret_key;  // the Ed25519 seed; its public key is the endpoint id
  Bytes alpn;            // the one application protocol offered and accepted
  std::uint32_t window = 0;  // receive window per stream and per connection
  std::shared_ptr<const Url> relay_url;  // the relay the link reaches, if any
};

// What build_endpoint makes an endpoint of.
struct EndpointConfig {
  std::optional<SecretKey> secret_key;  // none: a random key
  Bytes alpn;
  std::shared_ptr<const Url> relay_url;  // the one relay; none: no relay
  std::uint32_t window = 0;
  bool relay_only = false;
};

// A peer as a connection reaches it: its id, through a relay.
struct EndpointAddress {
  EndpointAddress(const EndpointId& id, std::shared_ptr<const Url> relay_url = nullptr)  // NOLINT: an id alone
      : id(id), relay_url(std::move(relay_url)) {}

  EndpointId id;
  std::shared_ptr<const Url> relay_url;  // none: the endpoint's own relay
};

// One stream of a connection. Keeps its connection alive.
class Stream {
 public:
  std::int64_t id() const { return id_; }

  // Queues all of `data` and completes once the connection has taken every
  // byte into packets (flow control permitting); fails once the peer has
  // stopped the stream before that.
  boost::asio::awaitable<Status> write_all(ByteView data);
  // The same, the stream keeping `text` itself rather than a copy of it.
  boost::asio::awaitable<Status> write_all(std::string&& text);
  // Ends the send side.
  boost::asio::awaitable<Status> finish();
  // The whole receive side, up to the peer's finish. More than `limit`
  // bytes is a read error.
  boost::asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);
  // Completes once the peer has acknowledged everything sent on the
  // finished send side, or has stopped the stream.
  boost::asio::awaitable<Status> acknowledged();

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnectionHandle> connection, std::int64_t id)
      : connection_(std::move(connection)), id_(id) {}
  boost::asio::awaitable<Status> write_buffer(quic::SendBuffer data);
  std::shared_ptr<detail::ConnectionHandle> connection_;
  std::int64_t id_;
};

// An established connection.
class Connection {
 public:
  // The key the peer proved in the handshake.
  const EndpointId& remote_id() const;

  // A bidirectional stream, waiting while the peer's stream limit holds it
  // back.
  boost::asio::awaitable<Result<Stream>> open_bidi();
  // The next bidirectional stream the peer opens.
  boost::asio::awaitable<Result<Stream>> accept_bidi();
  // Closes with an application error code and reason, at once and without
  // waiting; may be called from any thread. Later closes do nothing.
  void close(std::uint64_t code, std::string_view reason) const;
  // Completes once the connection has ended, with how it ended.
  boost::asio::awaitable<CloseInfo> closed() const;
  // The endpoint's strand (Endpoint::executor()).
  boost::asio::any_io_executor executor() const;

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnectionHandle> handle_;
};

// A connection a peer asked for, before anything was answered. Dropping the
// last copy without accept() or refuse() refuses it.
class Incoming {
 public:
  // Answers it and completes the handshake.
  boost::asio::awaitable<Result<Connection>> accept();
  // Answers it with CONNECTION_CLOSE and the transport error
  // CONNECTION_REFUSED, keeping no state.
  void refuse();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::IncomingState> state_;
};

class Endpoint {
 public:
  // An endpoint sending through `link` (none: an endpoint that reaches
  // nobody and never gets online). It runs on `executor` when that is a
  // strand (the link's, say), else on a strand of its own.
  static Result<Endpoint> open(const boost::asio::any_io_executor& executor, const EndpointSettings& settings,
                               std::shared_ptr<DatagramLink> link);

  const EndpointId& id() const;
  // The strand the endpoint runs on: a task running there awaits the
  // operations of the endpoint, its connections and streams in place,
  // without a hand-over to another thread and back for each.
  boost::asio::any_io_executor executor() const;
  // Completes once the link is online; callers bound the wait.
  boost::asio::awaitable<void> online() const;
  // The next connection a peer asks for; none once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept() const;
  // Dials the peer and completes the handshake. Only the endpoint's own
  // relay reaches anyone.
  boost::asio::awaitable<Result<Connection>> connect(const EndpointAddress& address) const;
  // Closes every connection (code 0, "endpoint closed") and the link.
  boost::asio::awaitable<void> close() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EndpointState> state_;
};

// An endpoint on the caller's executor: fails with "relay-only needs a relay"
// when relay-only is asked for without a relay; otherwise its link to the
// relay (when one is given) starts connecting at once. Every packet goes
// through the relay: the endpoint has no direct path, relay-only or not.
boost::asio::awaitable<Result<Endpoint>> build_endpoint(EndpointConfig config);

}  // namespace pt::p2p
