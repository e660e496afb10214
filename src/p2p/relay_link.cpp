/*
 * Keeps one client connection to a relay up. run repeats attempts with jittered exponential
 * back-off, and each attempt resolves, connects, does TLS when asked, upgrades over HTTP and
 * completes the endpoint session's handshake. Once online, a read loop passes packets to the
 * receiver and a write loop drains a mutex-guarded queue that send fills from any thread. When the
 * relay announces ping support, a keepalive loop queues PINGs and closes a silent connection.
 * Strand-bound members are touched only on the strand; close sets the closed flag, stops accepting
 * frames and posts shut to cancel every pending wait.
 */
#include "p2p/relay_link.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/crypto.h"
#include "p2p/relay_protocol.h"
#include "p2p/socket_util.h"
#include "p2p/url.h"

namespace pt::p2p {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;

// Completions return the error code in a tuple instead of throwing, so each await checks ec
// itself.
constexpr auto on_error = as_tuple(use_awaitable);
constexpr std::size_t READ_CHUNK = 64 * 1024;

bool printable(std::string_view text, std::string_view also_refused) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    // Accepts only visible ASCII, with no space or control characters, and none of the characters
    // given as refused.
    return c > 0x20 && c < 0x7F && also_refused.find(c) == std::string_view::npos;
  });
}

// The host as a resolver and a certificate check want it: without brackets.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::shared_ptr<ssl::context> default_tls() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

bool header_has_token(std::string_view value, std::string_view token) {
  for (const auto& item : http::token_list(value)) {
    if (boost::beast::iequals(item, token)) return true;
  }
  return false;
}

// One connection to the relay; every handler that may outlive an attempt
// holds it, so closing it is always safe.
struct LinkConnection {
  // The error from close is ignored, so closing twice, or closing after the peer has gone, does
  // nothing harmful.
  explicit LinkConnection(tcp::socket s) : socket(std::move(s)) {}
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }

  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> tls;
  // One read buffer per connection, reused by the handshake reads and by the read loop.
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(READ_CHUNK);
};

}  // namespace

std::string RelayAddress::host_header() const {
  // Example: https on port 443 gives the host alone; on 8443 it gives "host:8443".
  const std::uint16_t standard = tls ? 443 : 80;
  if (port == standard) return host;
  return host + ":" + std::to_string(port);
}

Result<RelayAddress> make_relay_address(std::string_view scheme, std::string_view host,
                                        std::uint16_t port, std::string_view target) {
  RelayAddress address;
  if (scheme == "https") {
    address.tls = true;
    address.port = port == 0 ? 443 : port;
  } else if (scheme == "http" && host == "127.0.0.1" && port != 0) {
    address.port = port;
  } else {
    return Error::other("relay URL must be https, or http to 127.0.0.1 with a port");
  }
  if (host.empty() || !printable(host, "/?#@\\")) return Error::other("relay host");
  if (!target.starts_with("/") || !printable(target, "#")) return Error::other("relay target");
  address.host = std::string(host);
  address.target = std::string(target);
  return address;
}

Result<RelayAddress> relay_address(const Url& url) {
  if (!url.username.empty() || !url.password.empty()) {
    return Error::other("relay URL with credentials");
  }
  return make_relay_address(url.scheme, url.hostname(), url.port.value_or(0),
                            url.path_and_query());
}

struct RelayLink::State : std::enable_shared_from_this<RelayLink::State> {
  State(const asio::any_io_executor& executor, RelayAddress a, const Bytes32& s, const EndpointId& i,
        RelayLinkOptions o)
      : strand(asio::make_strand(executor)),
        address(std::move(a)),
        seed(s),
        id(i),
        options(std::move(o)),
        resolver(strand),
        open_timer(strand),
        retry_timer(strand),
        wake(strand),
        jitter(std::random_device{}()) {
    // A context given in the options takes the place of the default one.
    if (address.tls) tls = options.tls ? options.tls : default_tls();
  }
  // Runs when the last shared owner lets go, wiping the secret seed from memory.
  ~State() { crypto::wipe(seed); }

  awaitable<void> run();
  awaitable<bool> attempt();
  template <class Stream>
  awaitable<bool> speak(std::shared_ptr<LinkConnection> conn, Stream& stream);
  template <class Stream>
  awaitable<void> read_loop(std::shared_ptr<LinkConnection> conn, Stream& stream,
                            EndpointSession& session, LinkKeepalive* keepalive);
  template <class Stream>
  awaitable<void> write_loop(std::shared_ptr<LinkConnection> conn, Stream& stream);
  awaitable<void> keepalive_loop(std::shared_ptr<LinkConnection> conn, LinkKeepalive& keepalive);
  void queue_ping();
  void arm_open_timer();
  void go_online();
  void go_offline();
  void shut();
  std::chrono::milliseconds varied(std::chrono::milliseconds delay);

  Strand strand;
  RelayAddress address;
  Bytes32 seed;
  EndpointId id;
  RelayLinkOptions options;
  std::shared_ptr<ssl::context> tls;
  // Read on the strand and set by close from any thread.
  std::atomic<bool> closed{false};
  std::atomic<bool> is_online{false};

  // On the strand.
  tcp::resolver resolver;
  asio::steady_timer open_timer;
  asio::steady_timer retry_timer;
  asio::steady_timer wake;
  std::shared_ptr<LinkConnection> current;
  // Each attempt's open timer checks this, so a timer left over from an earlier attempt closes
  // nothing.
  std::uint64_t attempt_number = 0;
  Receiver receiver;
  std::vector<std::function<void()>> waiters;
  std::minstd_rand jitter;

  // Frames from send(), written by the writer of the online connection.
  std::mutex mutex;
  Bytes queue;
  std::size_t queued_frames = 0;
  // send queues frames only while this is true; go_online sets it, and go_offline and close clear
  // it.
  bool accepting = false;
  // Set by write_loop under the lock before it waits on wake; whoever clears it must cancel wake
  // so the writer runs again.
  bool writer_idle = false;
};

std::chrono::milliseconds RelayLink::State::varied(std::chrono::milliseconds delay) {
  // Example: 1000 ms becomes a delay between 750 and 1250 ms; a delay under 4 ms has no quarter
  // and is returned unchanged.
  const auto quarter = delay.count() / 4;
  if (quarter <= 0) return delay;
  std::uniform_int_distribution<long> spread(-quarter, quarter);
  return std::chrono::milliseconds(delay.count() + spread(jitter));
}

awaitable<void> RelayLink::State::run() {
  // Holds the state alive for as long as the loop runs, even after every RelayLink is gone.
  auto self = shared_from_this();
  auto delay = options.first_retry;
  while (!closed) {
    const bool reached = co_await attempt();
    go_offline();
    if (closed) break;
    // A connection that got online restarts the back-off from first_retry.
    if (reached) delay = options.first_retry;
    retry_timer.expires_after(varied(delay));
    co_await retry_timer.async_wait(on_error);
    // Doubles the delay after each failure up to max_retry, for example 1, 2, 4 seconds and so on
    // until the cap.
    delay = std::min(delay * 2, options.max_retry);
  }
}

void RelayLink::State::arm_open_timer() {
  const std::uint64_t number = ++attempt_number;
  open_timer.expires_after(options.open_timeout);
  open_timer.async_wait([self = shared_from_this(), number](boost::system::error_code ec) {
    // Otherwise the attempt is still opening past open_timeout: cancelling the resolve or closing
    // the socket makes the pending await fail.
    if (ec || self->attempt_number != number) return;
    self->resolver.cancel();
    if (self->current) self->current->close();
  });
}

// One connection, from the resolve to its loss. True when it got online.
awaitable<bool> RelayLink::State::attempt() {
  arm_open_timer();
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      bare_host(address.host), std::to_string(address.port), on_error);
  if (resolve_ec || closed) co_return false;
  std::shared_ptr<LinkConnection> conn;
  for (const auto& entry : results) {
    auto socket = open_tcp_socket(strand, entry.endpoint().protocol());
    if (!socket) continue;
    // Stored before connecting, so that the open timer can close the socket whose connect is still
    // in progress.
    current = std::make_shared<LinkConnection>(std::move(*socket));
    auto [ec] = co_await current->socket.async_connect(entry.endpoint(), on_error);
    if (closed) co_return false;
    if (!ec) {
      conn = current;
      break;
    }
  }
  if (!conn) co_return false;
  tune_link_socket(conn->socket);
  // Without TLS the HTTP upgrade runs directly on the TCP socket.
  if (!tls) co_return co_await speak(conn, conn->socket);

  auto& stream = conn->tls.emplace(conn->socket, *tls);
  const std::string host = bare_host(address.host);
  // The server name extension carries host names only, so it is skipped for address literals.
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_mode(ssl::verify_peer);
  // The peer's certificate must match the host, whether that is a name or an address.
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, on_error);
  if (ec || closed) co_return false;
  co_return co_await speak(conn, stream);
}

template <class Stream>
awaitable<bool> RelayLink::State::speak(std::shared_ptr<LinkConnection> conn, Stream& stream) {
  http::request<http::empty_body> request{http::verb::get, address.target, 11};
  request.set(http::field::host, address.host_header());
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, RELAY_LINK_UPGRADE);
  if (auto [ec, n] = co_await http::async_write(stream, request, on_error); ec) co_return false;

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Bounds how much of a response head the relay can make this side buffer.
  parser.header_limit(8192);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, on_error); ec) {
    co_return false;
  }
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols ||
      !boost::beast::iequals(response[http::field::upgrade], RELAY_LINK_UPGRADE) ||
      !header_has_token(response[http::field::connection], "upgrade")) {
    co_return false;
  }
  // Only a relay that announces it answers PINGs gets a keepalive; otherwise silence is never
  // treated as loss.
  const bool answers_ping = response[RELAY_LINK_PING_HEADER] == "1";

  EndpointSession session(seed, id);
  Bytes out;
  // Bytes read after the response head already belong to the session, so they are passed on before
  // anything else is read.
  const auto leftover = buffer.cdata();
  session.push(ByteView(static_cast<const std::uint8_t*>(leftover.data()), leftover.size()));
  for (;;) {
    auto event = session.next(out);
    if (!event) co_return false;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), on_error);
      if (ec) co_return false;
      out.clear();
    }
    if (*event) break;  // the only event before online is Online itself
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(conn->chunk), on_error);
    if (ec || closed) co_return false;
    session.push(ByteView(conn->chunk.data(), n));
  }
  if (closed) co_return false;
  // The attempt is online, so the open timeout no longer applies.
  open_timer.cancel();
  go_online();

  using namespace asio::experimental::awaitable_operators;
  if (answers_ping) {
    LinkKeepalive keepalive(LinkKeepalive::Clock::now(), options.keepalive_interval,
                            options.keepalive_timeout);
    // The || operator waits for the first loop to finish and cancels the others; each loop also
    // closes the connection when it leaves, which ends any pending read or write.
    co_await (read_loop(conn, stream, session, &keepalive) || write_loop(conn, stream) ||
              keepalive_loop(conn, keepalive));
  } else {
    co_await (read_loop(conn, stream, session, nullptr) || write_loop(conn, stream));
  }
  co_return true;
}

template <class Stream>
awaitable<void> RelayLink::State::read_loop(std::shared_ptr<LinkConnection> conn, Stream& stream,
                                            EndpointSession& session, LinkKeepalive* keepalive) {
  Bytes out;
  for (;;) {
    // Packets already received with the acceptance come first.
    for (;;) {
      auto event = session.next(out);
      // A session failure or close ends the connection, and the write loop then stops on the
      // closed socket.
      if (!event || closed) {
        conn->close();
        co_return;
      }
      if (!*event) break;
      if (receiver) receiver((*event)->from, (*event)->packet);
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(conn->chunk), on_error);
    if (ec || closed) {
      conn->close();
      co_return;
    }
    // Any bytes from the relay count as a sign of life, not only PONGs.
    if (keepalive != nullptr) keepalive->heard(LinkKeepalive::Clock::now());
    session.push(ByteView(conn->chunk.data(), n));
  }
}

awaitable<void> RelayLink::State::keepalive_loop(std::shared_ptr<LinkConnection> conn,
                                                 LinkKeepalive& keepalive) {
  asio::steady_timer timer(strand);
  for (;;) {
    timer.expires_at(keepalive.wake());
    auto [ec] = co_await timer.async_wait(on_error);
    if (ec || closed) co_return;
    // poll decides from the time last heard whether to send a PING, declare the link dead, or do
    // nothing yet.
    switch (keepalive.poll(LinkKeepalive::Clock::now())) {
      case LinkKeepalive::Due::Nothing:
        break;
      case LinkKeepalive::Due::Ping:
        queue_ping();
        break;
      case LinkKeepalive::Due::Dead:
        conn->close();
        co_return;
    }
  }
}

// On the strand. The queue's bounds are for send(): a PING goes in whatever
// waits, so that a link busy writing still learns whether the relay is there.
void RelayLink::State::queue_ping() {
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex);
    // Offline or closed: a PING would be discarded with the queue anyway.
    if (!accepting) return;
    write_frame(queue, FrameType::Ping, {});
    ++queued_frames;
    // Clearing writer_idle and cancelling wake here means a write loop waiting on an empty queue
    // is woken at most once per change.
    wake_writer = std::exchange(writer_idle, false);
  }
  if (wake_writer) wake.cancel();
}

template <class Stream>
awaitable<void> RelayLink::State::write_loop(std::shared_ptr<LinkConnection> conn, Stream& stream) {
  Bytes batch;
  while (conn->socket.is_open() && !closed) {
    {
      std::lock_guard lock(mutex);
      // Set under the lock, so a send that runs after this sees the idle writer and wakes it.
      if (queue.empty()) {
        writer_idle = true;
      } else {
        // The whole queue is taken at once and written as one batch, and the frame count starts
        // again for send's bound.
        batch.swap(queue);
        queued_frames = 0;
      }
    }
    if (batch.empty()) {
      // Waits until cancelled. A cancel posted by send runs on the strand only after this wait is
      // pending, so a wake-up is not lost.
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(on_error);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(batch), on_error);
    batch.clear();
    // On a write error the loop stops and the connection is closed below.
    if (ec) break;
  }
  conn->close();
}

void RelayLink::State::go_online() {
  {
    std::lock_guard lock(mutex);
    accepting = true;
  }
  is_online = true;
  // Handlers are posted rather than called, so none of them runs inside go_online.
  for (auto& waiter : waiters) asio::post(strand, std::move(waiter));
  waiters.clear();
}

void RelayLink::State::go_offline() {
  is_online = false;
  open_timer.cancel();
  // Drops the strand's reference; loops still running keep their own.
  current.reset();
  std::lock_guard lock(mutex);
  accepting = false;
  writer_idle = false;
  // Frames not yet written are discarded; send drops frames until the next connection is online.
  queue.clear();
  queued_frames = 0;
}

void RelayLink::State::shut() {
  resolver.cancel();
  open_timer.cancel();
  retry_timer.cancel();
  wake.cancel();
  if (current) current->close();
  waiters.clear();
  // Releases the receiver, so whatever it captured is not kept alive by the state.
  receiver = nullptr;
}

Result<std::shared_ptr<RelayLink>> RelayLink::start(const asio::any_io_executor& executor,
                                                    RelayAddress address, const Bytes32& seed,
                                                    RelayLinkOptions options) {
  // Derives the endpoint id from the seed; a seed that gives no public key fails here before
  // anything starts.
  PT_ASSIGN_OR_RETURN(const Bytes32 key, crypto::ed25519_public(seed));
  auto state = std::make_shared<State>(executor, std::move(address), seed, EndpointId{key},
                                       std::move(options));
  // run holds its own reference to the state, so the loop outlives the returned RelayLink until
  // shut ends it.
  asio::co_spawn(state->strand, state->run(), asio::detached);
  return std::shared_ptr<RelayLink>(new RelayLink(std::move(state)));
}

RelayLink::~RelayLink() { close(); }

const EndpointId& RelayLink::id() const { return state_->id; }
const RelayLink::Strand& RelayLink::strand() const { return state_->strand; }

void RelayLink::send(const EndpointId& to, ByteView packet) {
  // Empty and oversized packets are dropped silently.
  if (packet.empty() || packet.size() > MAX_RELAY_PACKET) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.accepting) return;
  // A full queue drops the packet rather than blocking the caller.
  if (s.queued_frames >= s.options.queue_frames ||
      s.queue.size() + packet_frame_size(packet.size()) > s.options.queue_bytes) {
    return;
  }
  write_packet_frame(s.queue, FrameType::Send, to, packet);
  ++s.queued_frames;
  if (s.writer_idle) {
    s.writer_idle = false;
    // wake belongs to the strand, so cancelling it is posted there instead of done under this
    // thread's lock.
    asio::post(s.strand, [state = state_] { state->wake.cancel(); });
  }
}

void RelayLink::set_receiver(Receiver receiver) {
  asio::dispatch(state_->strand, [state = state_, receiver = std::move(receiver)]() mutable {
    // Checked on the strand, so a receiver set after shut is not kept.
    if (!state->closed) state->receiver = std::move(receiver);
  });
}

bool RelayLink::online() const { return state_->is_online; }

void RelayLink::on_online(std::function<void()> handler) {
  // Runs the handler soon if already online; otherwise go_online posts it, and shut drops it on
  // close.
  asio::dispatch(state_->strand, [state = state_, handler = std::move(handler)]() mutable {
    if (state->closed) return;
    if (state->is_online) {
      asio::post(state->strand, std::move(handler));
    } else {
      state->waiters.push_back(std::move(handler));
    }
  });
}

void RelayLink::close() {
  // Only the first close posts shut; later calls return at once.
  if (state_->closed.exchange(true)) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->accepting = false;
  }
  // Cancelling the timers, the resolver and the socket is left to shut, since those must be
  // touched on the strand.
  asio::post(state_->strand, [state = state_] { state->shut(); });
}

}  // namespace pt::p2p
