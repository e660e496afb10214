// The request exchange between endpoints, with every row of its failure
// table, over each network the tests can build.
#include "net/thread_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/crypto.h"
#include "common/json_writer.h"
#include "p2p/deadline.h"
#include "p2p/memory_link.h"
#include "p2p/relay_server.h"

namespace pt::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace pt::p2p;
using p2p::testing::MemoryRelay;
using p2p::testing::Runtime;

// `text` as a JSON string.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

Bytes32 seed_of(std::uint8_t n) {
  Bytes32 seed{};
  seed.fill(n);
  return seed;
}

EndpointId id_of(std::uint8_t n) { return EndpointId{crypto::ed25519_public(seed_of(n)).take()}; }

const Bytes ALPN = to_bytes(PRIVATE_THREAD_ALPN);

// Where the endpoints' packets go, and what passed through it.
class Network {
 public:
  virtual ~Network() = default;
  virtual Endpoint open(Runtime& runtime, const Bytes32& seed, const Bytes& alpn) = 0;

  std::size_t packets() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  std::vector<Bytes> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The count once nothing has passed for a while: the last acknowledgements
  // and the close of an exchange that has just ended may still be on the way.
  std::size_t settled_packets() {
    std::size_t count = packets();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::size_t now = packets();
      if (now == count) break;
      count = now;
    }
    return count;
  }

 protected:
  void observe(ByteView packet) {
    std::lock_guard lock(mutex_);
    seen_.push_back(to_bytes(packet));
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> seen_;
};

// Endpoints on in-memory links.
class MemoryNetwork : public Network {
 public:
  explicit MemoryNetwork(Runtime& runtime)
      : relay_(MemoryRelay::create(runtime.executor(), [this](const EndpointId&, const EndpointId&,
                                                              ByteView packet) { observe(packet); })) {}
  Endpoint open(Runtime& runtime, const Bytes32& seed, const Bytes& alpn) override {
    return open_as(runtime, seed, alpn, EndpointId{crypto::ed25519_public(seed).take()});
  }
  // An endpoint whose packets the relay labels as coming from `label`,
  // which need not be its key.
  Endpoint open_as(Runtime& runtime, const Bytes32& seed, const Bytes& alpn, const EndpointId& label) {
    EndpointSettings settings{seed, alpn, PRIVATE_THREAD_WINDOW, nullptr};
    return Endpoint::open(runtime.executor(), settings, relay_->link(label)).take();
  }

 private:
  std::shared_ptr<MemoryRelay> relay_;
};

// Endpoints built for a relay server that the test runs, which records
// every packet it passes on.
class RelayNetwork : public Network {
 public:
  explicit RelayNetwork(Runtime& runtime) : runtime_(runtime) {
    start({});
    url_ = std::make_shared<const Url>(parse_url(server_->url()).take());
  }
  ~RelayNetwork() override { stop(); }

  Endpoint open(Runtime& runtime, const Bytes32& seed, const Bytes& alpn) override {
    EndpointConfig config{SecretKey(seed), alpn, url_, PRIVATE_THREAD_WINDOW, true};
    return runtime.run(build_endpoint(std::move(config))).take();
  }

  void stop() {
    if (server_) server_->stop();
    server_.reset();
  }
  // On the same address as the first.
  void restart() {
    stop();
    start(bound_);
  }
  const std::shared_ptr<const Url>& url() const { return url_; }

 private:
  void start(std::optional<boost::asio::ip::tcp::endpoint> at) {
    RelayServerOptions options;
    if (at) options.listen = *at;
    auto started = RelayServer::start(runtime_.executor(), options, [this](const EndpointId&, const EndpointId&,
                                                                            ByteView packet) { observe(packet); });
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(started).take();
    bound_ = server_->local_endpoint();
  }

  Runtime& runtime_;
  std::unique_ptr<RelayServer> server_;
  boost::asio::ip::tcp::endpoint bound_;
  std::shared_ptr<const Url> url_;
};

enum class Kind { memory, relay };

std::unique_ptr<Network> make_network(Kind kind, Runtime& runtime) {
  if (kind == Kind::memory) return std::make_unique<MemoryNetwork>(runtime);
  return std::make_unique<RelayNetwork>(runtime);
}

class ExchangeTest : public ::testing::Test {
 protected:
  explicit ExchangeTest(Kind kind) : network_(make_network(kind, runtime_)) {}

  ~ExchangeTest() override {
    for (Endpoint& e : opened_) runtime_.run(e.close());
  }

  static Status wait_online(Runtime& runtime, const Endpoint& endpoint) {
    return runtime.run(with_deadline(5s, [](Endpoint e) -> asio::awaitable<Status> {
      co_await e.online();
      co_return Status{};
    }(endpoint)));
  }

  Endpoint open(std::uint8_t n, const Bytes& alpn = ALPN) {
    Endpoint endpoint = network_->open(runtime_, seed_of(n), alpn);
    EXPECT_TRUE(wait_online(runtime_, endpoint).ok());
    opened_.push_back(endpoint);
    return endpoint;
  }

  // Serves the next connection the server is asked for.
  std::future<Status> serve(RequestHandler handler) {
    return runtime_.spawn(
        [](Endpoint server, const std::vector<EndpointId>* allowed,
           RequestHandler handler) -> asio::awaitable<Status> {
          auto incoming = co_await server.accept();
          if (!incoming) co_return Error::other("no connection");
          auto connection = co_await incoming->accept();
          if (!connection) co_return connection.error();
          co_return co_await serve_thread_request(*connection, *allowed, std::move(handler));
        }(server_, &allowed_, std::move(handler)));
  }

  Result<Bytes> send(const Endpoint& client, const Request& request) {
    return runtime_.run(send_thread_request(client, server_.id(), request));
  }

  // One exchange that the serving side ends with `error`: the client gets
  // no answer, only the close.
  void expect_refused(const Endpoint& client, RequestHandler handler, std::string_view error) {
    auto served = serve(std::move(handler));
    auto answer = send(client, Request{RequestAction::receive, "1"});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "connection closed by peer with code 0: handler ended");
    const Status status = served.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), error);
  }

  // A handler that records the request and answers `answer`.
  RequestHandler answering(Bytes answer) {
    return [this, answer](Request request) -> asio::awaitable<Result<Bytes>> {
      seen_ = std::move(request);
      ++calls_;
      co_return answer;
    };
  }

  Runtime runtime_;
  std::unique_ptr<Network> network_;
  std::vector<Endpoint> opened_;
  Endpoint server_ = open(1);
  Endpoint client_ = open(2);
  std::vector<EndpointId> allowed_ = {id_of(9), id_of(2)};
  std::optional<Request> seen_;
  std::atomic<int> calls_{0};
};

class Exchange : public ExchangeTest, public ::testing::WithParamInterface<Kind> {
 protected:
  Exchange() : ExchangeTest(GetParam()) {}
};

// A request whose wire form is exactly `size` bytes.
Request request_of_size(std::size_t size) {
  const std::size_t frame = Request{RequestAction::receive, json_string("")}.serialize().size();
  return Request{RequestAction::receive, json_string(std::string(size - frame, 'r'))};
}

TEST_P(Exchange, RequestAnsweredAndAcknowledged) {
  auto served = serve(answering(to_bytes(R"({"committed":true})")));
  Request request{RequestAction::commit, R"({"change":null,"wire":[1,2,3]})"};
  auto answer = send(client_, request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(as_text(*answer), R"({"committed":true})");
  // The serving side finished only once the answer was acknowledged.
  const Status status = served.get();
  EXPECT_TRUE(status.ok()) << status.error().text();
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->action, RequestAction::commit);
  EXPECT_EQ(seen_->payload, request.payload);
}

TEST_P(Exchange, RequestCapacity) {
  auto served = serve(answering({}));
  auto full = send(client_, request_of_size(RELAY_REQUEST_CAPACITY));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_TRUE(full->empty());
  EXPECT_TRUE(served.get().ok());
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->serialize().size(), RELAY_REQUEST_CAPACITY);

  // One byte more is refused before anything is sent.
  const std::size_t before = network_->settled_packets();
  auto over = send(client_, request_of_size(RELAY_REQUEST_CAPACITY + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "request capacity");
  EXPECT_EQ(network_->packets(), before);
}

// A client that writes `bytes` on a stream, finishes it unless told not to,
// and waits until the server closes the connection.
asio::awaitable<Result<CloseInfo>> raw_client(Endpoint client, EndpointId server, Bytes bytes, bool open_stream,
                                              bool finish) {
  auto connection = co_await client.connect(server);
  if (!connection) co_return connection.error();
  if (open_stream) {
    auto stream = co_await connection->open_bidi();
    if (!stream) co_return stream.error();
    // The server may close while the write is still going (a request past
    // its read limit): the write then fails, and the close is what counts.
    if (co_await stream->write_all(bytes) && finish) (void)co_await stream->finish();
  }
  co_return co_await connection->closed();
}

void expect_handler_ended(const Result<CloseInfo>& info) {
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_TRUE(info->by_peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, HANDLER_ENDED_CODE);
  EXPECT_EQ(info->reason, HANDLER_ENDED);
}

TEST_P(Exchange, ServingSideReadFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"longer than the request capacity", Bytes(RELAY_REQUEST_CAPACITY + 1, ' '),
       "read: stream longer than 2097152 bytes"},
      {"not a request", to_bytes(R"({"action":"receive"})"), "missing field `payload` at line 1 column 20"},
      {"empty", {}, "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(answering(to_bytes("never sent")));
    auto info = runtime_.run(raw_client(client_, server_.id(), c.bytes, true, true));
    expect_handler_ended(info);
    const Status status = served.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
  }
  EXPECT_EQ(calls_, 0);
}

// A request written with blanks, its payload's keys unsorted and one given
// twice: the handler gets the payload's canonical text.
TEST_P(Exchange, TheHandlerGetsTheCanonicalPayload) {
  auto served = serve(answering(to_bytes("answered")));
  const std::string written =
      R"( { "payload" : { "wire" : [ 1 , 2 ] , "change" : { "z" : -0 , "a" : "\u00e9" } , "wire" : [ 3 ] } ,)"
      R"( "action" : { "commit" : null } } )";
  expect_handler_ended(runtime_.run(raw_client(client_, server_.id(), to_bytes(written), true, true)));
  const Status status = served.get();
  EXPECT_TRUE(status.ok()) << status.error().text();
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->action, RequestAction::commit);
  EXPECT_EQ(seen_->payload, "{\"change\":{\"a\":\"\xc3\xa9\",\"z\":0},\"wire\":[3]}");
}

TEST_P(Exchange, AnswerCapacity) {
  auto served = serve(answering(Bytes(RELAY_RESPONSE_CAPACITY, 'a')));
  auto full = send(client_, Request{RequestAction::receive, "1"});
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(*full, Bytes(RELAY_RESPONSE_CAPACITY, 'a'));
  EXPECT_TRUE(served.get().ok());

  // One byte more: no answer byte leaves the server, the client sees the close.
  expect_refused(client_, answering(Bytes(RELAY_RESPONSE_CAPACITY + 1, 'a')), "receipt capacity");
}

// A serving side without limits of its own: it reads the request, answers
// `size` bytes and keeps the connection until the client closes it.
asio::awaitable<Result<CloseInfo>> raw_server(Endpoint server, std::size_t size) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return Error::other("no connection");
  PT_CO_ASSIGN_OR_RETURN(Connection connection, co_await incoming->accept());
  PT_CO_ASSIGN_OR_RETURN(Stream stream, co_await connection.accept_bidi());
  PT_CO_TRY(co_await stream.read_to_end(RELAY_REQUEST_CAPACITY));
  // A client past its read limit closes while the answer is still going:
  // the write then fails, and the close is what counts.
  if (co_await stream.write_all(Bytes(size, 'a'))) (void)co_await stream.finish();
  co_return co_await connection.closed();
}

TEST_P(Exchange, ClientReadsAtMostTheAnswerCapacity) {
  struct Case {
    const char* name;
    std::size_t size;
    const char* error;  // none: the whole answer
  };
  const Case cases[] = {
      {"the capacity", RELAY_RESPONSE_CAPACITY, nullptr},
      {"one byte more", RELAY_RESPONSE_CAPACITY + 1, "read: stream longer than 32768 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = runtime_.spawn(raw_server(server_, c.size));
    auto answer = send(client_, Request{RequestAction::receive, "1"});
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      EXPECT_EQ(*answer, Bytes(c.size, 'a'));
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().text(), c.error);
    }
    // Either way the client closes as every exchange does.
    expect_handler_ended(served.get());
  }
}

TEST_P(Exchange, ConnectFailuresAreTheEndpointsErrors) {
  Endpoint other_alpn = open(7, to_bytes("test/other/1"));
  // What the dialled endpoint does with the connection asked for.
  using Answer = asio::awaitable<void> (*)(Endpoint);
  struct Case {
    const char* name;
    Endpoint server;
    Answer answer;
    const char* error;
  };
  const Case cases[] = {
      {"refused before the handshake", server_,
       [](Endpoint server) -> asio::awaitable<void> {
         if (auto incoming = co_await server.accept()) incoming->refuse();
       },
       "connection refused"},
      {"another application protocol", other_alpn,
       [](Endpoint server) -> asio::awaitable<void> {
         if (auto incoming = co_await server.accept()) (void)co_await incoming->accept();
       },
       "handshake refused by peer: No supported application protocol could be negotiated"},
      {"closed once connected", server_,
       [](Endpoint server) -> asio::awaitable<void> {
         auto incoming = co_await server.accept();
         if (!incoming) co_return;
         auto connection = co_await incoming->accept();
         if (connection) connection->close(7, "not now");
       },
       "connection closed by peer with code 7: not now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = runtime_.spawn(c.answer(c.server));
    auto answer = runtime_.run(send_thread_request(client_, c.server.id(), Request{RequestAction::receive, "1"}));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), c.error);
    answered.get();
  }
}

TEST_P(Exchange, AllowList) {
  Endpoint unlisted = open(3);
  std::vector<EndpointId> long_list;
  for (int i = 0; i < 128; ++i) long_list.push_back(id_of(static_cast<std::uint8_t>(100 + i)));
  long_list.push_back(id_of(2));
  struct Case {
    const char* name;
    std::vector<EndpointId> allowed;
    Endpoint client;
  };
  const Case cases[] = {
      {"unlisted peer", {id_of(9), id_of(2)}, unlisted},
      {"129 entries refuse everyone, even a listed peer", long_list, client_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allowed_ = c.allowed;
    expect_refused(c.client, answering(to_bytes("x")), "unauthorized endpoint");
  }
  // The last entry of 128 is admitted.
  long_list.erase(long_list.begin());
  allowed_ = long_list;
  auto served = serve(answering(to_bytes("x")));
  EXPECT_TRUE(send(client_, Request{RequestAction::receive, "1"}).ok());
  const Status last = served.get();
  EXPECT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ(calls_, 1);
}

TEST_P(Exchange, HandlerFailureSendsNothing) {
  expect_refused(
      client_, [](Request) -> asio::awaitable<Result<Bytes>> { co_return Error::other("busy"); }, "busy");
}

// The cases that run into the time limit, side by side so that they cost
// one limit together.
TEST_P(Exchange, SlowPeersEndAtTheTimeLimit) {
  Endpoint silent = open(4);
  Endpoint unfinished = open(5);
  // Reads the request and then holds the connection without a time limit.
  Endpoint holder = open(6);
  allowed_ = {id_of(2), id_of(4), id_of(5)};
  // A handler that never answers.
  RequestHandler stuck = [](Request) -> asio::awaitable<Result<Bytes>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return Bytes{};
  };
  std::vector<std::future<Status>> served;
  for (int i = 0; i < 3; ++i) served.push_back(serve(stuck));
  auto held = runtime_.spawn([](Endpoint holder) -> asio::awaitable<Result<CloseInfo>> {
    auto incoming = co_await holder.accept();
    if (!incoming) co_return Error::other("no connection");
    auto connection = co_await incoming->accept();
    if (!connection) co_return connection.error();
    auto stream = co_await connection->accept_bidi();
    if (!stream) co_return stream.error();
    auto request = co_await stream->read_to_end(RELAY_REQUEST_CAPACITY);
    if (!request) co_return request.error();
    co_return co_await connection->closed();
  }(holder));
  const auto start = std::chrono::steady_clock::now();
  auto never_opens = runtime_.spawn(raw_client(silent, server_.id(), {}, false, false));
  auto never_finishes = runtime_.spawn(raw_client(unfinished, server_.id(), to_bytes("{\"action\""), true, false));
  auto never_answered = runtime_.spawn(send_thread_request(client_, holder.id(), Request{RequestAction::receive, "1"}));
  // No endpoint holds this id: the dial goes unanswered.
  auto nobody = runtime_.spawn(send_thread_request(client_, id_of(8), Request{RequestAction::receive, "1"}));
  // Both sides' limits run out at about the same time here: whichever ends
  // it first, the client gets no answer.
  auto waiting = send(client_, Request{RequestAction::receive, "1"});
  ASSERT_FALSE(waiting.ok());
  if (waiting.error().text() != "deadline has elapsed") {
    EXPECT_EQ(waiting.error().text(), "connection closed by peer with code 0: handler ended");
  }
  // The client's own limit, and its close that the holder sees.
  auto unanswered = never_answered.get();
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().text(), "deadline has elapsed");
  auto unreached = nobody.get();
  ASSERT_FALSE(unreached.ok());
  EXPECT_EQ(unreached.error().text(), "deadline has elapsed");
  expect_handler_ended(held.get());
  expect_handler_ended(never_opens.get());
  expect_handler_ended(never_finishes.get());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, PRIVATE_THREAD_TIMEOUT + 3s);
  for (auto& f : served) {
    const Status status = f.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "deadline has elapsed");
  }
}

class MemoryExchange : public ExchangeTest {
 protected:
  MemoryExchange() : ExchangeTest(Kind::memory) {}
  MemoryNetwork& memory() { return static_cast<MemoryNetwork&>(*network_); }
};

TEST_F(MemoryExchange, PeerMustProveTheIdTheRelayNamed) {
  // A relay that labels the packets of key 3 as coming from the listed
  // member 9: the serving side's handshake fails, so neither the allow-list
  // nor the handler ever sees the request.
  Endpoint impostor = memory().open_as(runtime_, seed_of(3), ALPN, id_of(9));
  opened_.push_back(impostor);
  auto served = serve(answering(to_bytes("answered")));
  auto answer = send(impostor, Request{RequestAction::commit, json_string("from key 3")});
  ASSERT_FALSE(answer.ok());
  // Ended by the server's refusal, not by the time limit.
  EXPECT_EQ(answer.error().text(), "handshake refused by peer: Certificate is bad");
  const Status status = served.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "handshake failed: peer is not the endpoint the relay named");
  EXPECT_EQ(calls_, 0);
  EXPECT_FALSE(seen_);
}

class RelayExchange : public ExchangeTest {
 protected:
  RelayExchange() : ExchangeTest(Kind::relay) {}
  RelayNetwork& relay() { return static_cast<RelayNetwork&>(*network_); }
};

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

bool contains(const Bytes& packet, std::string_view text) {
  return std::search(packet.begin(), packet.end(), text.begin(), text.end()) != packet.end();
}

TEST_F(RelayExchange, RelaySeesOnlyCiphertext) {
  const std::string request_text = repeated("request the relay must not read;", 8192);
  const std::string answer_text = repeated("answer the relay must not read;", 1024);
  auto served = serve(answering(to_bytes(answer_text)));
  auto answer = send(client_, Request{RequestAction::receive, json_string(request_text)});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(as_text(*answer), answer_text);
  EXPECT_TRUE(served.get().ok());
  const auto seen = network_->seen();
  // The whole exchange went through it, however it was cut into packets.
  std::size_t carried = 0;
  for (const Bytes& packet : seen) carried += packet.size();
  ASSERT_GT(carried, request_text.size() + answer_text.size());
  for (const Bytes& packet : seen) {
    EXPECT_FALSE(contains(packet, "request the relay"));
    EXPECT_FALSE(contains(packet, "answer the relay"));
    EXPECT_FALSE(contains(packet, "\"action\""));
  }
}

TEST_F(RelayExchange, EndpointsComeBackAfterTheRelayRestarts) {
  auto served = serve(answering(to_bytes("first")));
  auto first = send(client_, Request{RequestAction::receive, "1"});
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(served.get().ok());

  relay().stop();
  std::this_thread::sleep_for(300ms);  // the links notice and retry meanwhile
  relay().restart();
  ASSERT_TRUE(wait_online(runtime_, server_).ok());
  ASSERT_TRUE(wait_online(runtime_, client_).ok());
  served = serve(answering(to_bytes("second")));
  auto second = send(client_, Request{RequestAction::commit, "2"});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(as_text(*second), "second");
  EXPECT_TRUE(served.get().ok());
}

TEST_F(RelayExchange, OnlyTheOwnRelayReachesAnyone) {
  auto other = std::make_shared<const Url>(parse_url("https://relay.example/").take());
  auto connection = runtime_.run(client_.connect({server_.id(), other}));
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().text(), "no link to that relay");
  // Naming the own relay is the same as naming none.
  auto served = serve(answering(to_bytes("ok")));
  auto answer = runtime_.run(send_thread_request(client_, {server_.id(), relay().url()}, Request{}));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_TRUE(served.get().ok());
}

TEST_F(RelayExchange, DialsThatFailThroughTheRelay) {
  EndpointConfig config{SecretKey(seed_of(6)), to_bytes("test/other/1"), relay().url(), PRIVATE_THREAD_WINDOW, true};
  Endpoint other_alpn = runtime_.run(build_endpoint(std::move(config))).take();
  opened_.push_back(other_alpn);
  ASSERT_TRUE(wait_online(runtime_, other_alpn).ok());
  // The first connection asked for fails its handshake; the next is refused
  // before one starts.
  auto served = runtime_.spawn([](Endpoint server) -> asio::awaitable<Status> {
    auto first = co_await server.accept();
    if (!first) co_return Error::other("no connection");
    if (auto connection = co_await first->accept(); connection.ok()) {
      co_return Error::other("handshake with another protocol succeeded");
    }
    auto second = co_await server.accept();
    if (!second) co_return Error::other("no connection");
    second->refuse();
    co_return Status{};
  }(server_));
  auto alpn = runtime_.run(with_deadline(5s, other_alpn.connect(server_.id())));
  ASSERT_FALSE(alpn.ok());
  EXPECT_EQ(alpn.error().text(), "handshake refused by peer: No supported application protocol could be negotiated");
  auto refused = runtime_.run(with_deadline(5s, client_.connect(server_.id())));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "connection refused");
  const Status status = served.get();
  EXPECT_TRUE(status.ok()) << status.error().text();
  // The relay holds no link for an id nobody proved: the dial goes unanswered.
  auto nobody = runtime_.run(with_deadline(1s, client_.connect(id_of(9))));
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().text(), "deadline has elapsed");
}

INSTANTIATE_TEST_SUITE_P(Networks, Exchange, ::testing::Values(Kind::memory, Kind::relay),
                         [](const auto& info) { return std::string(info.param == Kind::memory ? "Memory" : "Relay"); });

}  // namespace
}  // namespace pt::relay
