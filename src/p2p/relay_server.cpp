/*
 * The relay's network side, all on one strand: accept_loop admits each connection by its source
 * address or refuses it at once, and each admitted connection gets a serve coroutine. serve reads
 * the HTTP head; it either answers an enrollment POST or upgrades to the link protocol. An
 * upgraded link feeds what it reads into RelayCore and writes what the core queues through pump.
 * State holds the core, the admission counts, the connection sets and one read buffer shared by
 * every connection, and touches them only on the strand; the public methods reach it through
 * on_strand. shed_loop periodically frees the output and read storage of links that are not
 * writing.
 */
#include "p2p/relay_server.h"

#include <sys/socket.h>

#include <future>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "p2p/relay_enrollment.h"
#include "p2p/relay_protocol.h"
#include "p2p/socket_util.h"

namespace pt::p2p {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using Strand = asio::strand<asio::any_io_executor>;
using Request = http::request_parser<http::string_body>;

// Awaited operations yield their error code in a tuple instead of throwing, so each co_await
// checks `ec` itself.
constexpr auto on_error = as_tuple(use_awaitable);
// The one read buffer all connections share.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The largest request head accepted, in bytes.
constexpr std::size_t HEADER_LIMIT = 8192;
// How long a half-closed connection waits for the peer to close before it is closed anyway.
constexpr auto DRAIN_TIME = std::chrono::seconds(1);
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

// One accepted connection; handlers that may outlive its coroutine hold it.
struct Conn : std::enable_shared_from_this<Conn> {
  // The timer runs on the strand, so its handler touches the socket in turn with everything else.
  Conn(tcp::socket s, const asio::ip::address& from, const Strand& strand)
      : socket(std::move(s)), source(from), timer(strand) {}
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
    // Cancelling makes a pending limit() handler see an error and leave the socket alone.
    timer.cancel();
  }
  // Closes the connection if `timer` runs out first.
  void limit(std::chrono::steady_clock::duration time) {
    timer.expires_after(time);
    // The handler holds the Conn, so the socket exists when it fires; a new limit() re-arms the
    // timer, which cancels the earlier wait and replaces the deadline.
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        self->socket.close(ignored);
      }
    });
  }

  tcp::socket socket;
  asio::ip::address source;
  asio::steady_timer timer;
  LinkHandle handle{};
  // Cleared once, by leave_opening, which then gives the place back to admission.
  bool opening = true;  // holds a place in the admission count
  bool online = false;
  // An async_write of `out` is in flight; `out` must not change until it completes, which is why
  // shed_loop skips such links.
  bool writing = false;
  // Set by drain(); pump writes nothing more after it.
  bool draining = false;
  Bytes out;
};

// Case-insensitive match against the comma-separated tokens of a header such as Connection:
// "keep-alive, Upgrade" contains "upgrade".
bool header_has_token(std::string_view value, std::string_view token) {
  for (const auto& item : http::token_list(value)) {
    if (boost::beast::iequals(item, token)) return true;
  }
  return false;
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Only letters, digits and . - : [ ], so the Host header can go into a URL unchanged:
// "r.example:8080" and "[::1]:80" pass, "a/b" and an empty host do not.
bool plausible_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string error_body(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

// A whole 503 response with a JSON error body and Connection: close, serialized to text.
std::string unavailable(std::string_view text) {
  http::response<http::string_body> response{http::status::service_unavailable, 11};
  response.set(http::field::content_type, "application/json");
  response.keep_alive(false);
  response.body() = error_body(text);
  response.prepare_payload();
  std::ostringstream out;
  out << response;
  return out.str();
}

// Both answers are built once; any verdict other than Busy gets the per-source text.
const std::string& busy_answer(Admission verdict) {
  static const std::string busy = unavailable("relay busy");
  static const std::string source_busy = unavailable("too many connections from this address");
  return verdict == Admission::Busy ? busy : source_busy;
}

// A connection over an admission bound: its answer goes in one write that
// never waits, and it is closed at once, so that refusing holds nothing. What
// the client has sent already is read away first: closing with unread bytes
// would reset the connection, and the reset can cost the client the answer.
void refuse(tcp::socket& socket, const std::string& answer) {
  // Works on the raw descriptor: MSG_DONTWAIT keeps the send from waiting, and MSG_NOSIGNAL keeps
  // a closed peer from raising SIGPIPE.
  const int fd = socket.native_handle();
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  // At most four reads of 4096 bytes, stopping at the first that returns nothing, fails or would
  // block.
  for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace

// Shared by the server, the loops and every connection's coroutine; each field is used only on
// `strand`.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  State(const asio::any_io_executor& executor, RelayServerOptions o)
      : strand(asio::make_strand(executor)),
        options(std::move(o)),
        core(options.limits),
        admission(options.admission) {}

  awaitable<void> accept_loop();
  awaitable<void> shed_loop();
  awaitable<void> serve(std::shared_ptr<Conn> conn);
  awaitable<std::optional<Bytes>> serve_http(std::shared_ptr<Conn> conn);
  awaitable<void> serve_link(std::shared_ptr<Conn> conn, Bytes early);
  awaitable<void> serve_enrollment(std::shared_ptr<Conn> conn, boost::beast::flat_buffer& buffer,
                                   Request& parser);
  awaitable<void> respond(std::shared_ptr<Conn> conn, http::status status, std::string body);
  awaitable<std::size_t> read_shared(Conn& conn);
  void leave_opening(Conn& conn);
  Result<std::string> relay_base(const http::request<http::string_body>& request) const;
  void after_receive(const std::shared_ptr<Conn>& conn);
  void pump(const std::shared_ptr<Conn>& conn);
  void drain(const std::shared_ptr<Conn>& conn);
  void shut();

  template <class F>
  auto on_strand(F f) -> decltype(f()) {
    // Already on the strand: runs `f` directly, since waiting on a post from here would never
    // finish.
    if (strand.running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(strand, [&task] { task(); });
    // Blocks the calling thread until the strand has run the task; `task` is captured by
    // reference, which holds because this frame waits for it.
    return done.get();
  }

  Strand strand;
  RelayServerOptions options;
  RelayCore core;
  RelayAdmission admission;
  // Holds one read at a time; its bytes are good only until the reading coroutine next suspends.
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(READ_CHUNK);
  std::optional<tcp::acceptor> acceptor;
  bool stopped = false;
  // Every accepted connection until its serve ends, so shut() can close them all.
  std::unordered_set<std::shared_ptr<Conn>> conns;
  // Upgraded links by handle value, so the handles the core reports ready can be mapped back to
  // their connections.
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> links;
  asio::steady_timer shed_timer{strand};
};

awaitable<void> RelayServer::State::accept_loop() {
  // Holding State keeps it alive while the loop runs, even after the RelayServer object is gone.
  auto self = shared_from_this();
  asio::steady_timer pause(strand);
  while (!stopped) {
    auto socket = co_await accept_next(*acceptor);
    // shut() may have closed the acceptor while this waited.
    if (stopped) break;
    if (!socket) {
      // Out of descriptors or the like: wait a little rather than spin.
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(on_error);
      continue;
    }
    boost::system::error_code ec;
    const tcp::endpoint remote = socket->remote_endpoint(ec);
    if (ec) continue;  // gone already
    // Admission counts this connection against its source until leave_opening releases it.
    const Admission verdict = admission.admit(remote.address());
    if (verdict != Admission::Admitted) {
      refuse(*socket, busy_answer(verdict));
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(*socket), remote.address(), strand);
    conns.insert(conn);
    asio::co_spawn(strand, serve(std::move(conn)), asio::detached);
  }
}

awaitable<void> RelayServer::State::shed_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    shed_timer.expires_after(options.shed_period);
    co_await shed_timer.async_wait(on_error);
    if (stopped) break;
    // Only online links are here; for each that is not writing, the output buffer and the core's
    // storage for it are given back.
    for (const auto& entry : links) {
      Conn& conn = *entry.second;
      if (conn.writing) continue;
      // Swapping with an empty vector frees the capacity, which clear() would keep.
      Bytes().swap(conn.out);
      core.shed(conn.handle);
    }
  }
}

awaitable<void> RelayServer::State::serve(std::shared_ptr<Conn> conn) {
  auto self = shared_from_this();
  // Non-blocking, so read_some in read_shared returns would_block instead of waiting.
  tune_link_socket(conn->socket);
  boost::system::error_code ec;
  conn->socket.non_blocking(true, ec);
  // One deadline over the head, the upgrade and the handshake; after_receive cancels it once the
  // link is online.
  conn->limit(options.open_timeout);
  if (auto early = co_await serve_http(conn); early && !stopped) {
    co_await serve_link(conn, std::move(*early));
  }
  // Close, drop from the set, then give back the admission place if the connection never got
  // online.
  conn->close();
  conns.erase(conn);
  leave_opening(*conn);
}

// Reads the request head and serves anything but a link upgrade; for that,
// the bytes read past the head. Its parser and buffer are gone once it
// returns.
awaitable<std::optional<Bytes>> RelayServer::State::serve_http(std::shared_ptr<Conn> conn) {
  boost::beast::flat_buffer buffer;
  Request parser;
  parser.header_limit(HEADER_LIMIT);
  // The body's bound is the enrollment's, checked once the path is known.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, on_error);
  if (ec || stopped) co_return std::nullopt;
  const auto& request = parser.get();
  // A request without Upgrade can only be an enrollment.
  if (request.find(http::field::upgrade) == request.end()) {
    co_await serve_enrollment(conn, buffer, parser);
    co_return std::nullopt;
  }
  // The bytes after the head are frames, so a link request may carry no body, chunked or sized.
  const bool link = request.method() == http::verb::get && request.version() == 11 &&
                    boost::beast::iequals(request[http::field::upgrade], RELAY_LINK_UPGRADE) &&
                    header_has_token(request[http::field::connection], "upgrade") &&
                    !parser.chunked() && parser.content_length().value_or(0) == 0;
  if (!link) {
    co_await respond(conn, http::status::bad_request, error_body("unsupported upgrade"));
    co_return std::nullopt;
  }
  // The head read may have pulled in bytes past it; they start the frame stream and are handed on
  // so none are lost.
  const auto early = buffer.cdata();
  const auto* first = static_cast<const std::uint8_t*>(early.data());
  co_return Bytes(first, first + early.size());
}

awaitable<void> RelayServer::State::serve_link(std::shared_ptr<Conn> conn, Bytes early) {
  {
    // Gone once written, not kept for the link's life.
    http::response<http::empty_body> upgrade{http::status::switching_protocols, 11};
    upgrade.set(http::field::connection, "Upgrade");
    upgrade.set(http::field::upgrade, RELAY_LINK_UPGRADE);
    // Tells the endpoint this relay answers PING.
    upgrade.set(RELAY_LINK_PING_HEADER, "1");
    auto [ec, n] = co_await http::async_write(conn->socket, upgrade, on_error);
    if (ec || stopped) co_return;
  }
  Bytes32 challenge{};
  // Without randomness no challenge can be made; returning ends the connection through serve.
  if (!crypto::random_fill(challenge)) co_return;
  conn->handle = core.open(challenge);
  links.emplace(conn->handle.value, conn);
  // The core gets the early bytes only after open, since they belong to this handle.
  if (!early.empty()) core.receive(conn->handle, early);
  // Frees the early bytes' storage before the long-lived read loop.
  early = Bytes();
  // Runs even without early bytes, so anything the core has made ready since open is pumped.
  after_receive(conn);

  for (;;) {
    const std::size_t n = co_await read_shared(*conn);
    // Zero is the peer's close, an error, or a socket closed by the timer, by drain or by shut.
    if (n == 0 || stopped) break;
    core.receive(conn->handle, ByteView(read_buffer.data(), n));
    after_receive(conn);
  }
  // The link leaves the core and the map; a write handler still in flight keeps the Conn alive
  // through its own reference.
  core.close(conn->handle);
  links.erase(conn->handle.value);
}

// Waits until `conn` has bytes and reads what it has into the buffer every
// connection shares, so that an idle one holds none; the bytes are good until
// the caller next suspends. Zero at the end or on an error.
awaitable<std::size_t> RelayServer::State::read_shared(Conn& conn) {
  // The others' turn first: a peer that keeps sending must not hold the
  // strand.
  co_await asio::post(strand, use_awaitable);
  // A non-blocking read first; only on would_block does it wait for the socket to become readable,
  // then tries again.
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = conn.socket.read_some(asio::buffer(read_buffer), ec);
    if (!ec) co_return n;
    // Any error other than would_block counts as the end.
    if (ec != asio::error::would_block) co_return 0;
    auto [wait_ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, on_error);
    if (wait_ec || stopped) co_return 0;
  }
}

// Idempotent: the flag keeps a source from being released twice.
void RelayServer::State::leave_opening(Conn& conn) {
  if (!conn.opening) return;
  conn.opening = false;
  admission.release(conn.source);
}

void RelayServer::State::after_receive(const std::shared_ptr<Conn>& conn) {
  // The first time the core knows the endpoint, the link is online: the open deadline stops and
  // the admission place is freed.
  if (!conn->online && core.endpoint(conn->handle)) {
    conn->online = true;
    conn->timer.cancel();
    leave_opening(*conn);
  }
  // A frame read here can make other links ready, e.g. a SEND queuing a DELIVER on the
  // destination's link, so each ready handle is pumped.
  for (LinkHandle handle : core.take_ready()) {
    const auto it = links.find(handle.value);
    // A ready handle with no connection in the map is skipped.
    if (it != links.end()) pump(it->second);
  }
}

void RelayServer::State::pump(const std::shared_ptr<Conn>& conn) {
  // One write at a time; its completion calls pump again for whatever was queued meanwhile.
  if (conn->writing || conn->draining) return;
  // The core fills `out` with the link's queued bytes; when there are none and the core has marked
  // the link closing, it is drained.
  core.take_output(conn->handle, conn->out);
  if (conn->out.empty()) {
    if (core.closing(conn->handle)) drain(conn);
    return;
  }
  conn->writing = true;
  asio::async_write(conn->socket, asio::buffer(conn->out),
                    asio::bind_executor(strand, [self = shared_from_this(), conn](
                                                    boost::system::error_code ec, std::size_t) {
                      conn->writing = false;
                      if (ec) {
                        // A failed write closes the socket, which ends serve_link's read loop.
                        conn->close();
                        return;
                      }
                      self->pump(conn);
                    }));
}

// A refused or replaced link: half-close so that the last frame is read
// before the connection goes, and close for good when the peer has closed or
// after a moment.
void RelayServer::State::drain(const std::shared_ptr<Conn>& conn) {
  conn->draining = true;
  boost::system::error_code ec;
  // Sends FIN after the last frame while still reading, so serve_link sees the peer's close; limit
  // bounds the wait.
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->limit(DRAIN_TIME);
}

awaitable<void> RelayServer::State::serve_enrollment(std::shared_ptr<Conn> conn,
                                                     boost::beast::flat_buffer& buffer,
                                                     Request& parser) {
  const auto& request = parser.get();
  const std::string_view target = request.target();
  // The path must end with ENROLLMENT_PATH and carry no query; relay_base relies on that suffix.
  if (target.find('?') != std::string_view::npos || !target.ends_with(ENROLLMENT_PATH)) {
    co_return co_await respond(conn, http::status::not_found, error_body("not found"));
  }
  if (request.method() != http::verb::post) {
    co_return co_await respond(conn, http::status::method_not_allowed,
                               error_body("method not allowed"));
  }
  // A declared length over the bound is refused before any body is read; a chunked body is caught
  // by body_limit during the read.
  if (parser.content_length().value_or(0) > ENROLLMENT_BODY_CAPACITY) {
    co_return co_await respond(conn, http::status::payload_too_large,
                               error_body("enrollment request capacity"));
  }
  parser.body_limit(ENROLLMENT_BODY_CAPACITY);
  // A client waiting on Expect: 100-continue sends its body only after this interim answer.
  if (boost::beast::iequals(request[http::field::expect], "100-continue")) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(go_on), on_error);
    if (ec) co_return;
  }
  auto [ec, n] = co_await http::async_read(conn->socket, buffer, parser, on_error);
  if (ec == http::error::body_limit) {
    co_return co_await respond(conn, http::status::payload_too_large,
                               error_body("enrollment request capacity"));
  }
  if (ec) co_return;
  auto endpoints = parse_enrollment_request(parser.get().body());
  if (!endpoints) {
    co_return co_await respond(conn, http::status::bad_request,
                               error_body(endpoints.error().text()));
  }
  auto base = relay_base(parser.get());
  if (!base) {
    co_return co_await respond(conn, http::status::bad_request, error_body(base.error().text()));
  }
  // The lease is stamped with the current Unix time in seconds.
  co_await respond(conn, http::status::ok, lease_answer(*base, *endpoints, unix_seconds()));
}

Result<std::string> RelayServer::State::relay_base(
    const http::request<http::string_body>& request) const {
  if (!options.public_url.empty()) return without_trailing_slashes(options.public_url);
  const std::string_view host = request[http::field::host];
  if (!plausible_host(host)) return Error::other("host");
  std::string_view prefix = request.target();
  prefix.remove_suffix(ENROLLMENT_PATH.size());
  return "http://" + std::string(host) + std::string(prefix);
}

awaitable<void> RelayServer::State::respond(std::shared_ptr<Conn> conn, http::status status,
                                            std::string body) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn->socket, response, on_error);
  if (ec) co_return;
  // Half-close and read what the client still sends, so that closing does
  // not reset the connection before the client has read the answer.
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->limit(DRAIN_TIME);
  // Reads whatever the client still sends and discards it, until the peer closes, an error, or the
  // drain limit closes the socket.
  while (co_await read_shared(*conn) > 0) {
  }
}

void RelayServer::State::shut() {
  // Idempotent; closing the acceptor and sockets makes every pending operation fail, which ends
  // the coroutines.
  if (stopped) return;
  stopped = true;
  shed_timer.cancel();
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  for (const auto& conn : conns) conn->close();
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(const asio::any_io_executor& executor,
                                                        RelayServerOptions options,
                                                        RelayCore::Observer observer) {
  // An empty public URL is allowed; relay_base then builds the base from each request.
  if (!options.public_url.empty() && !options.public_url.starts_with("https://") &&
      !options.public_url.starts_with("http://")) {
    return Error::other("relay URL must be http or https");
  }
  auto state = std::make_shared<State>(executor, std::move(options));
  state->core.set_observer(std::move(observer));
  PT_ASSIGN_OR_RETURN(tcp::acceptor acceptor, listen_on(state->strand, state->options.listen));
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return asio_error(ec);
  state->acceptor.emplace(std::move(acceptor));
  // Both loops are detached on the strand and keep State alive by their own reference.
  asio::co_spawn(state->strand, state->accept_loop(), asio::detached);
  asio::co_spawn(state->strand, state->shed_loop(), asio::detached);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(state), bound));
}

// The posted handler holds State until shut() has run.
RelayServer::~RelayServer() {
  // Without waiting: the executor may no longer run.
  asio::post(state_->strand, [state = state_] { state->shut(); });
}

std::string RelayServer::url() const {
  const auto address = bound_.address();
  const std::string host =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(bound_.port()) + "/";
}

void RelayServer::stop() {
  // Returns only once shut() has run on the strand.
  state_->on_strand([this] { state_->shut(); });
}

RelayStats RelayServer::stats() {
  // Read on the strand, so the counts are consistent with the connections' work.
  return state_->on_strand([this] { return state_->core.stats(); });
}

std::size_t RelayServer::links() {
  return state_->on_strand([this] { return state_->core.links(); });
}

std::size_t RelayServer::opening() {
  return state_->on_strand([this] { return state_->admission.opening(); });
}

}  // namespace pt::p2p
