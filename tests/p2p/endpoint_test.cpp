/*
 * Tests the endpoint end to end over an in-memory relay whose links are driven by a two-thread
 * runtime. Two opens a server and a client endpoint on one relay. serve_one and ask carry out one
 * request/answer exchange between them. The remaining tests cover dial failures, refusals, stream
 * and read limits, and waiting for a link to come online. Endpoints are closed through the runtime
 * while its threads still run.
 */
#include "p2p/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <vector>

#include "p2p/deadline.h"
#include "common/crypto.h"
#include "p2p/memory_link.h"

namespace pt::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MemoryRelay;
using testing::Runtime;

constexpr std::string_view ALPN = "test/endpoint/1";

// Each fill byte gives its own repeatable secret key, so tests can derive the same identity twice.
// The window is 2,097,152 bytes (2 MiB).
EndpointSettings settings(std::uint8_t fill, std::string_view alpn = ALPN) {
  EndpointSettings s;
  s.secret_key.bytes().fill(fill);
  s.alpn = to_bytes(alpn);
  s.window = 2'097'152;
  return s;
}

// Members initialise in declaration order, so runtime exists before the relay and endpoints take
// its executor. They destroy in reverse, so the runtime's threads are still running when ~Two
// closes both endpoints.
struct Two {
  Runtime runtime;
  std::shared_ptr<MemoryRelay> relay = MemoryRelay::create(runtime.executor());
  Endpoint server = open(1);
  Endpoint client = open(2);

  Endpoint open(std::uint8_t fill, std::string_view alpn = ALPN) {
    auto s = settings(fill, alpn);
    // The id is the public key of the endpoint's own secret, so the relay registers the link under
    // the id that peers dial.
    const EndpointId id{crypto::ed25519_public(s.secret_key.bytes()).take()};
    return Endpoint::open(runtime.executor(), s, relay->link(id)).take();
  }

  ~Two() {
    runtime.run(server.close());
    runtime.run(client.close());
  }
};

// Serves one exchange: reads a request to its end and answers it reversed.
asio::awaitable<Status> serve_one(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return Error::other("no incoming connection");
  auto connection = co_await incoming->accept();
  if (!connection) co_return connection.error();
  auto stream = co_await connection->accept_bidi();
  if (!stream) co_return stream.error();
  // The limit of 1 << 22 (4,194,304 bytes) sits above the 1,000,000-byte request in
  // ExchangeThroughTheLink.
  auto request = co_await stream->read_to_end(1 << 22);
  if (!request) co_return request.error();
  Bytes answer(request->rbegin(), request->rend());
  PT_CO_TRY(co_await stream->write_all(answer));
  PT_CO_TRY(co_await stream->finish());
  // Waits for the peer's acknowledgement before closing, so the close cannot cut off the answer's
  // delivery.
  PT_CO_TRY(co_await stream->acknowledged());
  // Code 0 and this reason are exactly what ask checks on the client side.
  connection->close(0, "handler ended");
  co_return Status{};
}

asio::awaitable<Result<Bytes>> ask(Endpoint client, EndpointId server, Bytes request) {
  auto connection = co_await client.connect(server);
  if (!connection) co_return connection.error();
  EXPECT_EQ(connection->remote_id(), server);
  auto stream = co_await connection->open_bidi();
  if (!stream) co_return stream.error();
  PT_CO_TRY(co_await stream->write_all(request));
  PT_CO_TRY(co_await stream->finish());
  auto answer = co_await stream->read_to_end(1 << 22);
  // Reached only after read_to_end, so the close seen here is the server's application close from
  // serve_one.
  const CloseInfo info = co_await connection->closed();
  EXPECT_TRUE(info.by_peer);
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "handler ended");
  co_return answer;
}

TEST(Endpoint, ExchangeThroughTheLink) {
  Two two;
  // Spawned before dialling, so the server's accept is already pending when the client connects.
  auto served = two.runtime.spawn(serve_one(two.server));
  Bytes request(1'000'000);
  // The byte pattern repeats every 251 bytes, which is not a divisor of the length, so a wrong
  // reversal changes the compared bytes.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i % 251);
  auto answer = two.runtime.run(ask(two.client, two.server.id(), request));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, Bytes(request.rbegin(), request.rend()));
  // Blocks until serve_one has finished, which includes its wait for the acknowledgement.
  auto status = served.get();
  EXPECT_TRUE(status.ok()) << status.error().text();
}

TEST(Endpoint, DialFailures) {
  Two two;
  Endpoint other_alpn = two.open(3, "test/other/1");
  asio::co_spawn(two.runtime.executor(), serve_one(two.server), asio::detached);
  // The server's key is not the id dialled: the relay passes the packets to
  // the server, whose certificate does not match.
  struct Case {
    const char* name;
    Endpoint client;
    EndpointId target;
    const char* error;
  };
  // No link is registered under this id, so MemoryRelay::pass drops every packet and the dial ends
  // only by the deadline.
  const EndpointId unknown{crypto::ed25519_public(settings(9).secret_key.bytes()).take()};
  const Case cases[] = {
      {"alpn", other_alpn, two.server.id(), "handshake refused by peer: No supported application protocol could be negotiated"},
      {"nobody there", two.client, unknown, "deadline has elapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each dial is bounded at 1s; the second case relies on this to produce "deadline has
    // elapsed".
    auto connection = two.runtime.run(with_deadline(1s, c.client.connect(c.target)));
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().text(), c.error);
  }
  two.runtime.run(other_alpn.close());
}

TEST(Endpoint, WrongKeyBehindTheIdFailsTheHandshake) {
  // A relay that delivers to another endpoint than the one dialled.
  Runtime runtime;
  auto relay = MemoryRelay::create(runtime.executor());
  auto s_server = settings(1);
  auto s_client = settings(2);
  // The server holds the fill-1 key, but its link is registered under the fill-5 id. The client
  // therefore reaches it and finds a certificate for a different key.
  const EndpointId claimed{crypto::ed25519_public(settings(5).secret_key.bytes()).take()};
  const EndpointId client_id{crypto::ed25519_public(s_client.secret_key.bytes()).take()};
  // The server's link is registered under the claimed id.
  Endpoint server = Endpoint::open(runtime.executor(), s_server, relay->link(claimed)).take();
  Endpoint client = Endpoint::open(runtime.executor(), s_client, relay->link(client_id)).take();
  asio::co_spawn(runtime.executor(), serve_one(server), asio::detached);
  auto connection = runtime.run(with_deadline(2s, client.connect(claimed)));
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(), "handshake failed: peer is not the endpoint dialled");
  runtime.run(server.close());
  runtime.run(client.close());
}

TEST(Endpoint, RefusedBeforeTheHandshake) {
  Two two;
  asio::co_spawn(
      two.runtime.executor(),
      [](Endpoint server) -> asio::awaitable<void> {
        auto incoming = co_await server.accept();
        // The refusal happens before any handshake reply, and the client reports it as "connection
        // refused".
        if (incoming) incoming->refuse();
      }(two.server),
      asio::detached);
  auto connection = two.runtime.run(with_deadline(2s, two.client.connect(two.server.id())));
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(), "connection refused");
}

TEST(Endpoint, DroppedUndecidedIsRefusedAndForgotten) {
  Runtime runtime;
  const auto s_server = settings(1);
  const auto s_client = settings(2);
  const EndpointId server_id{crypto::ed25519_public(s_server.secret_key.bytes()).take()};
  const EndpointId client_id{crypto::ed25519_public(s_client.secret_key.bytes()).take()};
  std::mutex mutex;
  std::vector<Bytes> to_server;
  // The relay passes packets from both worker threads, so the copies of packets bound for the
  // server are recorded under the mutex.
  auto relay = MemoryRelay::create(runtime.executor(), [&](const EndpointId&, const EndpointId& to, ByteView packet) {
    std::lock_guard lock(mutex);
    if (to == server_id) to_server.push_back(to_bytes(packet));
  });
  Endpoint server = Endpoint::open(runtime.executor(), s_server, relay->link(server_id)).take();
  Endpoint client = Endpoint::open(runtime.executor(), s_client, relay->link(client_id)).take();
  // Taken and dropped without an answer.
  auto taken = runtime.spawn([](Endpoint server) -> asio::awaitable<bool> {
    // Only reports whether an incoming arrived; the incoming is then dropped undecided at the end
    // of the coroutine.
    co_return (co_await server.accept()).has_value();
  }(server));
  auto connection = runtime.run(with_deadline(2s, client.connect(server_id)));
  EXPECT_TRUE(taken.get());
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(), "connection refused");

  // The refusal forgot it: the same first packet again is asked for anew.
  Bytes first;
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(to_server.empty());
    // The first packet the observer saw bound for the server is the client's opening packet of the
    // refused dial.
    first = to_server.front();
  }
  auto again = runtime.spawn(with_deadline(2s, [](Endpoint server) -> asio::awaitable<Status> {
    auto incoming = co_await server.accept();
    if (!incoming) co_return Error::other("no incoming connection");
    incoming->refuse();
    co_return Status{};
  }(server)));
  // link() replaces the client_id entry in the relay's map. Any reply to the replay therefore goes
  // to this new link, which has no receiver, and never reaches the client endpoint.
  auto replay = relay->link(client_id);
  // again can only succeed if the server treats this replayed packet as a new incoming. If the
  // refusal had left state behind, accept would get nothing and the 2s deadline would fail the
  // test.
  replay->send(server_id, first);
  const Status asked = again.get();
  EXPECT_TRUE(asked.ok()) << asked.error().text();
  runtime.run(server.close());
  runtime.run(client.close());
}

// The serving side of one connection, started at once on the runtime.
template <class T, class F>
std::future<T> serve(Two& two, F body) {
  // The coroutine starts at once, so accept is pending before the test dials. A failed connection
  // accept is turned into T through its error, and otherwise body's result is returned.
  return two.runtime.spawn(
      [](Endpoint server, F body) -> asio::awaitable<T> {
        auto incoming = co_await server.accept();
        auto connection = co_await incoming->accept();
        if (!connection) co_return T(connection.error());
        co_return co_await body(*connection);
      }(two.server, std::move(body)));
}

TEST(Endpoint, StreamLimits) {
  Two two;
  auto served = serve<Status>(two, [](Connection connection) -> asio::awaitable<Status> {
    // The server sees the first stream and no other.
    auto accepted = co_await connection.accept_bidi();
    if (!accepted) co_return accepted.error();
    // The first client-opened bidirectional stream gets id 0.
    EXPECT_EQ(accepted->id(), 0);
    // The peer allows only one bidirectional stream, so a second accept can only end by this 300ms
    // deadline.
    auto none = co_await with_deadline(300ms, connection.accept_bidi());
    EXPECT_FALSE(none.ok());
    // Kept until the client is done with it.
    co_await connection.closed();
    co_return Status{};
  });
  auto result = two.runtime.run([](Endpoint client, EndpointId server) -> asio::awaitable<Status> {
    auto connection = co_await client.connect(server);
    if (!connection) co_return connection.error();
    auto first = co_await connection->open_bidi();
    if (!first) co_return first.error();
    const Bytes one = to_bytes("one");
    PT_CO_TRY(co_await first->write_all(one));
    // A second bidirectional stream waits for a credit that never comes.
    auto second = co_await with_deadline(300ms, connection->open_bidi());
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().text(), "deadline has elapsed");
    }
    co_return Status{};
  }(two.client, two.server.id()));
  EXPECT_TRUE(result.ok()) << result.error().text();
  auto status = served.get();
  EXPECT_TRUE(status.ok()) << status.error().text();
}

TEST(Endpoint, ReadLimitAndOnline) {
  Two two;
  auto read = serve<Result<Bytes>>(two, [](Connection connection) -> asio::awaitable<Result<Bytes>> {
    auto stream = co_await connection.accept_bidi();
    if (!stream) co_return stream.error();
    // The limit of 100 is one byte short of the client's 101-byte request.
    co_return co_await stream->read_to_end(100);
  });
  auto result = two.runtime.run([](Endpoint client, EndpointId server) -> asio::awaitable<Status> {
    // Two's links are created online, so this returns without waiting.
    co_await client.online();
    auto connection = co_await client.connect(server);
    if (!connection) co_return connection.error();
    auto stream = co_await connection->open_bidi();
    if (!stream) co_return stream.error();
    const Bytes request(101, 'x');
    // The server may close as soon as it has read past its limit, so the
    // write and the finish may fail; only the server's read is the point.
    (void)co_await stream->write_all(request);
    (void)co_await stream->finish();
    // Held open until the server has read and dropped it.
    co_await connection->closed();
    co_return Status{};
  }(two.client, two.server.id()));
  EXPECT_TRUE(result.ok()) << result.error().text();
  auto got = read.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read: stream longer than 100 bytes");

  // An endpoint whose link never gets online waits for as long as it is let.
  auto s = settings(7);
  const EndpointId id{crypto::ed25519_public(s.secret_key.bytes()).take()};
  // Passing false makes the link offline, so its on_online never posts the handler and online()
  // waits indefinitely.
  Endpoint offline = Endpoint::open(two.runtime.executor(), s, two.relay->link(id, false)).take();
  auto waited = two.runtime.run(with_deadline(100ms, [](Endpoint e) -> asio::awaitable<Status> {
    co_await e.online();
    co_return Status{};
  }(offline)));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().text(), "deadline has elapsed");
  // Closing ends the accept loop.
  two.runtime.run(offline.close());
  // After close, accept yields no incoming.
  EXPECT_FALSE(two.runtime.run(offline.accept()).has_value());
  auto after = two.runtime.run(offline.connect(two.server.id()));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "endpoint closed");
}

}  // namespace
}  // namespace pt::p2p
