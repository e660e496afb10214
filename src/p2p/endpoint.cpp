#include "p2p/endpoint.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.h"
#include "p2p/relay_link.h"
#include "p2p/spawned_on.h"

namespace pt::p2p {
namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Connections asked for and not yet accepted or refused; more are dropped
// (the peer's Initial is sent again).
constexpr std::size_t MAX_PENDING_INCOMING = 16;
// Packets kept for a connection asked for and not yet accepted.
constexpr std::size_t MAX_PENDING_PACKETS = 8;
// A stream read to its end that has got this far reserves its whole limit.
constexpr std::size_t READ_RESERVE_AFTER = 4096;
static_assert(quic::MAX_PACKET_SIZE <= MAX_RELAY_PACKET, "a relay frame carries every packet whole");

Error cancelled() { return Error::other("operation cancelled"); }
Error endpoint_closed() { return Error::other("endpoint closed"); }

std::string route_key(const EndpointId& peer, ByteView cid) {
  std::string key(reinterpret_cast<const char*>(peer.key.data()), peer.key.size());
  key.append(reinterpret_cast<const char*>(cid.data()), cid.size());
  return key;
}

// The executor itself when it is a strand already, else a new strand on it.
Strand strand_on(const asio::any_io_executor& executor) {
  if (const Strand* strand = executor.target<Strand>()) return *strand;
  return asio::make_strand(executor);
}

// The engines' clock is the timers' own, so that an expiry converts to a
// timer's time point unchanged.
quic::Timestamp now() {
  return static_cast<quic::Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          asio::steady_timer::clock_type::now().time_since_epoch())
                                          .count());
}

asio::steady_timer::time_point to_time_point(quic::Timestamp t) {
  return asio::steady_timer::time_point(std::chrono::nanoseconds(t));
}

// Whether the calling coroutine runs on `strand`, so that everything it
// awaits resumes there too.
asio::awaitable<bool> running_on(const Strand& strand) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const Strand* own = current.target<Strand>();
  co_return own != nullptr && *own == strand;
}

// Runs the coroutine `f` makes on the strand and resumes the caller on its
// own executor with the result; in place for a caller on the strand.
template <class R, class F>
asio::awaitable<R> on_strand(Strand strand, F f) {
  if (co_await running_on(strand)) {
    auto task = f();
    co_return co_await std::move(task);
  }
  // Boxed: what co_spawn hands back must be default-constructible. Named
  // before it is awaited: g++ 12 destroys a temporary with a destructor
  // twice when it stands inside a co_await expression.
  auto boxed = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> { co_return co_await f(); };
  auto task = spawned_on<std::optional<R>>(strand, std::move(boxed));
  std::optional<R> result = co_await std::move(task);
  co_return std::move(*result);
}

template <class F>
asio::awaitable<void> on_strand_void(Strand strand, F f) {
  if (co_await running_on(strand)) {
    auto task = f();
    co_await std::move(task);
    co_return;
  }
  auto task = spawned_on<void>(strand, std::move(f));
  co_await std::move(task);
}

}  // namespace

namespace detail {

// Wakes every coroutine waiting on it. Used on one strand only.
class Signal {
 public:
  // True when woken by notify_all(), false when the wait was cancelled.
  asio::awaitable<bool> wait(const Strand& strand) {
    Waiter waiter{asio::steady_timer(strand, asio::steady_timer::time_point::max())};
    auto it = waiters_.insert(waiters_.end(), &waiter);
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiters_.erase(it);
    co_return waiter.notified;
  }

  void notify_all() {
    for (Waiter* waiter : waiters_) {
      waiter->notified = true;
      waiter->timer.cancel();
    }
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool notified = false;
  };
  std::list<Waiter*> waiters_;
};

struct ConnectionState {
  ConnectionState(const Strand& strand, EndpointId peer, std::unique_ptr<quic::Connection> engine)
      : peer(peer), engine(std::move(engine)), timer(strand) {}

  EndpointId peer;
  std::unique_ptr<quic::Connection> engine;
  asio::steady_timer timer;
  quic::Timestamp armed = quic::NO_EXPIRY;  // when the timer's wait is due
  std::uint64_t timer_round = 0;            // numbers the waits
  bool flush_queued = false;                // a flush_soon() has not run yet
  Signal signal;
  std::vector<std::string> routes;
  std::weak_ptr<ConnectionState> self;
};

struct IncomingState {
  IncomingState(std::shared_ptr<EndpointState> endpoint, const EndpointId& peer, const quic::InitialHeader& first)
      : endpoint(std::move(endpoint)), peer(peer), first(first) {}
  IncomingState(const IncomingState&) = delete;
  IncomingState& operator=(const IncomingState&) = delete;
  // One dropped without an answer is refused.
  ~IncomingState();

  std::shared_ptr<EndpointState> endpoint;
  EndpointId peer;
  quic::InitialHeader first;
  std::vector<Bytes> packets;
  bool decided = false;
};

using Route = std::variant<std::shared_ptr<ConnectionState>, std::weak_ptr<IncomingState>>;

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(const asio::any_io_executor& executor, quic::Settings settings, std::shared_ptr<DatagramLink> link)
      : strand(strand_on(executor)), settings(std::move(settings)), link(std::move(link)) {}

  ~EndpointState() {
    if (link) link->close();
  }

  Strand strand;
  quic::Settings settings;
  std::shared_ptr<DatagramLink> link;
  std::shared_ptr<const Url> relay_url;
  std::unordered_map<std::string, Route> routes;
  std::deque<std::shared_ptr<IncomingState>> pending;
  Signal accept_signal;
  Signal online_signal;
  bool closed = false;

  const EndpointId& id() const { return settings.identity->id(); }

  void send(const EndpointId& to, ByteView packet) {
    if (link) link->send(to, packet);
  }

  // A new connection with its engine wired to the routing table.
  std::shared_ptr<ConnectionState> adopt(const EndpointId& peer, std::unique_ptr<quic::Connection> engine) {
    auto c = std::make_shared<ConnectionState>(strand, peer, std::move(engine));
    c->self = c;
    ConnectionState* raw = c.get();
    std::weak_ptr<EndpointState> weak = weak_from_this();
    c->engine->set_hooks({
        [weak, raw](const quic::ConnectionId& id) {
          auto e = weak.lock();
          auto c = raw->self.lock();
          if (e && c) e->add_route(c, id.bytes());
        },
        [weak, raw](const quic::ConnectionId& id) {
          if (auto e = weak.lock()) e->drop_route(*raw, route_key(raw->peer, id.bytes()));
        },
    });
    add_route(c, c->engine->source_id().bytes());
    return c;
  }

  void add_route(const std::shared_ptr<ConnectionState>& c, ByteView cid) {
    std::string key = route_key(c->peer, cid);
    routes[key] = c;
    c->routes.push_back(std::move(key));
  }

  void drop_route(ConnectionState& c, const std::string& key) {
    auto it = routes.find(key);
    if (it != routes.end()) {
      auto* owner = std::get_if<std::shared_ptr<ConnectionState>>(&it->second);
      if (owner != nullptr && owner->get() == &c) routes.erase(it);
    }
  }

  // Sends what the engine has to send, re-arms its timer and wakes its
  // waiters; forgets it once it has ended.
  void flush(const std::shared_ptr<ConnectionState>& c) {
    c->engine->write([&](ByteView packet) { send(c->peer, packet); }, now());
    arm(c);
    c->signal.notify_all();
    if (c->engine->state() == quic::Connection::State::Closed) forget(*c);
  }

  // Flushes once the strand has run what is queued on it already, so that
  // the packets that arrived together (those of one read from the link) are
  // all read before one write answers them, as the write loop wants it.
  void flush_soon(const std::shared_ptr<ConnectionState>& c) {
    if (c->flush_queued) return;
    c->flush_queued = true;
    asio::post(strand, [e = shared_from_this(), c] {
      c->flush_queued = false;
      e->flush(c);
    });
  }

  // Keeps one wait on the timer, due no later than the engine's expiry. A
  // later expiry leaves an earlier wait standing: it finds nothing due yet
  // and re-arms. A wait overtaken by a newer one does nothing.
  void arm(const std::shared_ptr<ConnectionState>& c) {
    const quic::Timestamp at = c->engine->expiry();
    if (at == quic::NO_EXPIRY || (c->armed != quic::NO_EXPIRY && c->armed <= at)) return;
    c->armed = at;
    const std::uint64_t round = ++c->timer_round;
    c->timer.expires_at(to_time_point(at));
    std::weak_ptr<ConnectionState> weak = c;
    std::weak_ptr<EndpointState> self = weak_from_this();
    c->timer.async_wait([weak, self, round](boost::system::error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      auto e = self.lock();
      if (!c || !e || c->timer_round != round) return;
      c->armed = quic::NO_EXPIRY;
      c->engine->handle_expiry(now());
      e->flush(c);
    });
  }

  void forget(ConnectionState& c) {
    for (const std::string& key : c.routes) drop_route(c, key);
    c.routes.clear();
    c.timer.cancel();
  }

  void on_packet(const EndpointId& from, ByteView packet) {
    auto dcid = quic::destination_id(packet);
    if (!dcid) return;
    const std::string key = route_key(from, dcid->bytes());
    if (auto it = routes.find(key); it != routes.end()) {
      if (auto* c = std::get_if<std::shared_ptr<ConnectionState>>(&it->second)) {
        std::shared_ptr<ConnectionState> conn = *c;  // the table may change under the engine
        conn->engine->read_packet(packet, now());
        flush_soon(conn);
      } else if (auto incoming = std::get<1>(it->second).lock()) {
        if (incoming->packets.size() < MAX_PENDING_PACKETS) incoming->packets.push_back(to_bytes(packet));
      }
      return;
    }
    if (closed || pending.size() >= MAX_PENDING_INCOMING) return;
    auto first = quic::parse_initial(packet);
    if (!first) return;
    auto incoming = std::make_shared<IncomingState>(shared_from_this(), from, *first);
    incoming->packets.push_back(to_bytes(packet));
    routes[key] = std::weak_ptr<IncomingState>(incoming);
    pending.push_back(std::move(incoming));
    accept_signal.notify_all();
  }

  // Forgets the route of a connection asked for, when it is still that
  // one's (`incoming`), or that one is gone (nullptr).
  void forget_incoming(const EndpointId& peer, const quic::InitialHeader& first, const IncomingState* incoming) {
    auto it = routes.find(route_key(peer, first.dcid.bytes()));
    if (it != routes.end() && std::holds_alternative<std::weak_ptr<IncomingState>>(it->second)) {
      auto owner = std::get<1>(it->second).lock();
      if (!owner || owner.get() == incoming) routes.erase(it);
    }
  }

  // Answers a connection asked for with a refusal and forgets it.
  void refuse_incoming(const EndpointId& peer, const quic::InitialHeader& first, const IncomingState* incoming) {
    forget_incoming(peer, first, incoming);
    if (auto packet = quic::refusal_packet(first)) send(peer, *packet);
  }

  // Waits on `c` until `ready` gives a value; the connection's failure when
  // it ends first.
  template <class T, class F>
  asio::awaitable<Result<T>> wait_for(std::shared_ptr<ConnectionState> c, F ready) {
    for (;;) {
      std::optional<Result<T>> value = ready(*c->engine);
      if (value) co_return std::move(*value);
      if (!c->engine->live()) co_return c->engine->failure();
      if (!co_await c->signal.wait(strand)) co_return cancelled();
    }
  }

  // Waits on `c` until `done` holds.
  template <class P>
  asio::awaitable<Status> wait_until(std::shared_ptr<ConnectionState> c, P done) {
    auto ready = [&](quic::Connection& engine) -> std::optional<Result<bool>> {
      if (done(engine)) return Result<bool>(true);
      return std::nullopt;
    };
    auto outcome = co_await wait_for<bool>(std::move(c), ready);
    if (!outcome) co_return std::move(outcome).error();
    co_return Status{};
  }

  static bool established(const quic::Connection& engine) { return engine.established(); }

};

IncomingState::~IncomingState() {
  if (decided) return;
  // Runs wherever the last handle went; the answer goes from the strand.
  asio::post(endpoint->strand, [e = endpoint, peer = peer, first = first] {
    if (!e->closed) e->refuse_incoming(peer, first, nullptr);
  });
}

struct ConnectionHandle {
  ConnectionHandle(std::shared_ptr<EndpointState> endpoint, std::shared_ptr<ConnectionState> state)
      : endpoint(std::move(endpoint)), state(std::move(state)), remote(this->state->peer) {}
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ~ConnectionHandle() { close(0, ""); }

  void close(std::uint64_t code, std::string_view reason) const {
    asio::post(endpoint->strand, [e = endpoint, c = state, code, reason = std::string(reason)] {
      c->engine->close(code, reason);
      e->flush(c);
    });
  }

  std::shared_ptr<EndpointState> endpoint;
  std::shared_ptr<ConnectionState> state;
  // The peer as the link names it, and so the key it proved once the
  // handshake is done: the engine accepts no other on either side.
  EndpointId remote;
};

}  // namespace detail

using detail::ConnectionState;
using detail::EndpointState;

// ---- Stream ---------------------------------------------------------------------

asio::awaitable<Status> Stream::write_all(ByteView data) { return write_buffer(to_bytes(data)); }

asio::awaitable<Status> Stream::write_all(std::string&& text) { return write_buffer(std::move(text)); }

asio::awaitable<Status> Stream::write_buffer(quic::SendBuffer data) {
  auto h = connection_;
  const std::int64_t id = id_;
  return on_strand<Status>(h->endpoint->strand, [h, id, bytes = std::move(data)]() mutable -> asio::awaitable<Status> {
    auto& e = *h->endpoint;
    PT_CO_TRY(h->state->engine->send(id, std::move(bytes)));
    e.flush(h->state);
    auto all_taken = [id](const quic::Connection& engine) -> std::optional<Result<bool>> {
      if (engine.unsent(id) == 0) return Result<bool>(true);
      if (engine.stopped(id)) return Result<bool>(Error::other("stream stopped by peer"));
      return std::nullopt;
    };
    auto taken = co_await e.wait_for<bool>(h->state, all_taken);
    if (!taken) co_return std::move(taken).error();
    co_return Status{};
  });
}

asio::awaitable<Status> Stream::finish() {
  auto h = connection_;
  const std::int64_t id = id_;
  return on_strand<Status>(h->endpoint->strand, [h, id]() -> asio::awaitable<Status> {
    PT_CO_TRY(h->state->engine->finish(id));
    h->endpoint->flush(h->state);
    co_return Status{};
  });
}

asio::awaitable<Result<Bytes>> Stream::read_to_end(std::size_t limit) {
  auto h = connection_;
  const std::int64_t id = id_;
  return on_strand<Result<Bytes>>(h->endpoint->strand, [h, id, limit]() -> asio::awaitable<Result<Bytes>> {
    auto& e = *h->endpoint;
    Bytes out;
    co_return co_await e.wait_for<Bytes>(h->state, [&](quic::Connection& engine) -> std::optional<Result<Bytes>> {
      // Past a first packet or so, room for all the limit allows at once:
      // growing a large buffer in steps copies it into fresh memory at each.
      if (out.size() >= READ_RESERVE_AFTER && out.capacity() <= limit) out.reserve(limit + 1);
      auto progress = engine.read(id, out, limit - out.size() + 1);
      if (!progress) return Result<Bytes>(std::move(progress).error());
      // The credit just granted goes out at once.
      if (progress->bytes > 0) e.flush(h->state);
      if (out.size() > limit) {
        return Result<Bytes>(Error::other("read: stream longer than " + std::to_string(limit) + " bytes"));
      }
      if (progress->fin) return Result<Bytes>(std::move(out));
      return std::nullopt;
    });
  });
}

asio::awaitable<Status> Stream::acknowledged() {
  auto h = connection_;
  const std::int64_t id = id_;
  return on_strand<Status>(h->endpoint->strand, [h, id]() -> asio::awaitable<Status> {
    auto acknowledged = [id](const quic::Connection& engine) { return engine.acknowledged(id); };
    co_return co_await h->endpoint->wait_until(h->state, acknowledged);
  });
}

// ---- Connection -------------------------------------------------------------------

const EndpointId& Connection::remote_id() const { return handle_->remote; }

asio::awaitable<Result<Stream>> Connection::open_bidi() {
  auto h = handle_;
  return on_strand<Result<Stream>>(h->endpoint->strand, [h]() -> asio::awaitable<Result<Stream>> {
    auto id = co_await h->endpoint->wait_for<std::int64_t>(
        h->state, [](quic::Connection& engine) -> std::optional<Result<std::int64_t>> {
          auto opened = engine.open_bidi_stream();
          if (!opened) return Result<std::int64_t>(std::move(opened).error());
          if (!opened->has_value()) return std::nullopt;
          return Result<std::int64_t>(**opened);
        });
    if (!id) co_return std::move(id).error();
    co_return Stream(h, *id);
  });
}

asio::awaitable<Result<Stream>> Connection::accept_bidi() {
  auto h = handle_;
  return on_strand<Result<Stream>>(h->endpoint->strand, [h]() -> asio::awaitable<Result<Stream>> {
    auto id = co_await h->endpoint->wait_for<std::int64_t>(
        h->state, [](quic::Connection& engine) -> std::optional<Result<std::int64_t>> {
          auto next = engine.take_incoming_stream();
          if (!next) return std::nullopt;
          return Result<std::int64_t>(*next);
        });
    if (!id) co_return std::move(id).error();
    co_return Stream(h, *id);
  });
}

void Connection::close(std::uint64_t code, std::string_view reason) const { handle_->close(code, reason); }

asio::any_io_executor Connection::executor() const { return handle_->endpoint->strand; }

asio::awaitable<CloseInfo> Connection::closed() const {
  auto h = handle_;
  return on_strand<CloseInfo>(h->endpoint->strand, [h]() -> asio::awaitable<CloseInfo> {
    while (h->state->engine->live()) {
      if (!co_await h->state->signal.wait(h->endpoint->strand)) break;
    }
    co_return h->state->engine->close_info().value_or(CloseInfo{});
  });
}

// ---- Incoming ---------------------------------------------------------------------

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto incoming = state_;
  auto e = incoming->endpoint;
  return on_strand<Result<Connection>>(e->strand, [incoming, e]() -> asio::awaitable<Result<Connection>> {
    if (incoming->decided) co_return Error::other("connection already answered");
    incoming->decided = true;
    if (e->closed) co_return endpoint_closed();
    // The handshake fails unless the client proves the key the link named.
    PT_CO_ASSIGN_OR_RETURN(auto engine,
                           quic::Connection::server(e->settings, incoming->peer, incoming->first, now()));
    auto c = e->adopt(incoming->peer, std::move(engine));
    // The client keeps addressing the id it chose until it hears ours.
    e->add_route(c, incoming->first.dcid.bytes());
    // From here on, dropping the handle closes the connection.
    auto handle = std::make_shared<detail::ConnectionHandle>(e, c);
    for (const Bytes& packet : incoming->packets) c->engine->read_packet(packet, now());
    incoming->packets.clear();
    e->flush(c);
    PT_CO_TRY(co_await e->wait_until(c, &EndpointState::established));
    co_return Connection(handle);
  });
}

void Incoming::refuse() {
  auto incoming = state_;
  auto e = incoming->endpoint;
  asio::post(e->strand, [incoming, e] {
    if (incoming->decided) return;
    incoming->decided = true;
    e->refuse_incoming(incoming->peer, incoming->first, incoming.get());
    incoming->packets.clear();
  });
}

// ---- Endpoint ---------------------------------------------------------------------

Result<Endpoint> Endpoint::open(const asio::any_io_executor& executor, const EndpointSettings& settings,
                                std::shared_ptr<DatagramLink> link) {
  PT_ASSIGN_OR_RETURN(auto identity, tls::Identity::create(settings.secret_key.bytes()));
  quic::Settings quic_settings{std::move(identity), settings.alpn, settings.window};
  auto state = std::make_shared<EndpointState>(executor, std::move(quic_settings), std::move(link));
  state->relay_url = settings.relay_url;
  if (state->link) {
    std::weak_ptr<EndpointState> weak = state;
    state->link->set_receiver([weak](const EndpointId& from, ByteView packet) {
      auto e = weak.lock();
      if (!e) return;
      // A link on the endpoint's own strand hands its packets over in place.
      if (e->strand.running_in_this_thread()) {
        e->on_packet(from, packet);
        return;
      }
      asio::post(e->strand, [e, from, bytes = to_bytes(packet)] { e->on_packet(from, bytes); });
    });
  }
  return Endpoint(std::move(state));
}

const EndpointId& Endpoint::id() const { return state_->id(); }

asio::any_io_executor Endpoint::executor() const { return state_->strand; }

asio::awaitable<void> Endpoint::online() const {
  auto e = state_;
  return on_strand_void(e->strand, [e]() -> asio::awaitable<void> {
    while (!e->closed && e->link && !e->link->online()) {
      std::weak_ptr<EndpointState> weak = e;
      e->link->on_online([weak] {
        if (auto e = weak.lock()) asio::post(e->strand, [e] { e->online_signal.notify_all(); });
      });
      if (!co_await e->online_signal.wait(e->strand)) co_return;
    }
    // An endpoint without link never gets online.
    if (!e->link) co_await e->online_signal.wait(e->strand);
  });
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto e = state_;
  return on_strand<std::optional<Incoming>>(e->strand, [e]() -> asio::awaitable<std::optional<Incoming>> {
    for (;;) {
      if (e->closed) co_return std::nullopt;
      if (!e->pending.empty()) {
        auto next = std::move(e->pending.front());
        e->pending.pop_front();
        co_return Incoming(std::move(next));
      }
      if (!co_await e->accept_signal.wait(e->strand)) co_return std::nullopt;
    }
  });
}

asio::awaitable<Result<Connection>> Endpoint::connect(const EndpointAddress& address) const {
  auto e = state_;
  const EndpointId remote = address.id;
  const bool other_relay =
      address.relay_url && (!e->relay_url || !(*address.relay_url == *e->relay_url));
  return on_strand<Result<Connection>>(e->strand, [e, remote, other_relay]() -> asio::awaitable<Result<Connection>> {
    if (e->closed) co_return endpoint_closed();
    if (other_relay) co_return Error::other("no link to that relay");
    PT_CO_ASSIGN_OR_RETURN(auto engine, quic::Connection::client(e->settings, remote, now()));
    auto c = e->adopt(remote, std::move(engine));
    auto handle = std::make_shared<detail::ConnectionHandle>(e, c);
    e->flush(c);
    PT_CO_TRY(co_await e->wait_until(c, &EndpointState::established));
    co_return Connection(handle);
  });
}

asio::awaitable<void> Endpoint::close() const {
  auto e = state_;
  return on_strand_void(e->strand, [e]() -> asio::awaitable<void> {
    if (e->closed) co_return;
    e->closed = true;
    std::vector<std::shared_ptr<ConnectionState>> open;
    for (auto& [key, route] : e->routes) {
      auto* c = std::get_if<std::shared_ptr<ConnectionState>>(&route);
      if (c != nullptr && std::find(open.begin(), open.end(), *c) == open.end()) open.push_back(*c);
    }
    for (auto& c : open) {
      c->engine->close(0, "endpoint closed");
      e->flush(c);
    }
    // Those not yet handed out get no answer.
    for (auto& incoming : e->pending) {
      incoming->decided = true;
      e->forget_incoming(incoming->peer, incoming->first, incoming.get());
      incoming->packets.clear();
    }
    e->pending.clear();
    e->accept_signal.notify_all();
    e->online_signal.notify_all();
    if (e->link) e->link->close();
    co_return;
  });
}

// ---- set-up -------------------------------------------------------------------

asio::awaitable<Result<Endpoint>> build_endpoint(EndpointConfig config) {
  if (config.relay_only && !config.relay_url) co_return Error::other("relay-only needs a relay");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  EndpointSettings settings;
  if (config.secret_key) {
    settings.secret_key = std::move(*config.secret_key);
  } else {
    PT_CO_TRY(crypto::random_fill(settings.secret_key.span()));
  }
  settings.alpn = std::move(config.alpn);
  settings.window = config.window;
  settings.relay_url = config.relay_url;
  if (!config.relay_url) co_return Endpoint::open(executor, settings, nullptr);
  PT_CO_ASSIGN_OR_RETURN(RelayAddress address, relay_address(*config.relay_url));
  PT_CO_ASSIGN_OR_RETURN(auto link, RelayLink::start(executor, std::move(address), settings.secret_key.bytes()));
  // The endpoint runs on the link's strand: a packet goes between the two
  // without a hand-over to another thread.
  const asio::any_io_executor strand = link->strand();
  co_return Endpoint::open(strand, settings, std::move(link));
}

}  // namespace pt::p2p
