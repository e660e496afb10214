// One request exchange between two endpoints through a local relay, beside
// the same bytes over a plain loopback TCP connection:
//
// - Relay: a fresh QUIC connection per exchange (handshake included), one
//   request of the given size and a 1 KiB answer, as send_thread_request and
//   serve_thread_request perform it. The relay server runs on a thread of
//   its own, each endpoint on a two-thread runtime of its own, as the three
//   processes would.
// - Tcp: a fresh loopback TCP connection per exchange, the request written
//   and the send side shut, the answer read to the end; blocking sockets on
//   both sides, a thread for the server.
//
// Run with 64 KiB for the exchange time and 1 MiB for the throughput; the
// ratio of the two rows is the transport's cost.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/crypto.h"
#include "net/blocking_socket.h"
#include "p2p/deadline.h"
#include "p2p/memory_link.h"
#include "p2p/private_thread.h"
#include "p2p/relay_server.h"

namespace {

using namespace pt;
using namespace pt::p2p;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t ANSWER = 1024;

Bytes32 seed_of(std::uint8_t n) {
  Bytes32 seed{};
  seed.fill(n);
  return seed;
}

// A request whose wire form is exactly `size` bytes.
Request request_of_size(std::size_t size) {
  const std::size_t frame = Request{RequestAction::receive, ""}.serialize().size();
  return Request{RequestAction::receive, std::string(size - frame, 'r')};
}

// The relay on its own thread and two endpoints online through it, the
// server answering every connection from the client.
class RelayPair {
 public:
  // `memory`: an in-memory link in place of the relay, to tell the relay's
  // share from the transport's.
  explicit RelayPair(bool memory = false) : work_(relay_io_.get_executor()) {
    if (memory) {
      memory_ = testing::MemoryRelay::create(relay_io_.get_executor());
      relay_thread_ = std::thread([this] { relay_io_.run(); });
      for (std::uint8_t n : {1, 2}) {
        auto& runtime = n == 1 ? server_runtime_ : client_runtime_;
        EndpointSettings settings{seed_of(n), to_bytes(PRIVATE_THREAD_ALPN), PRIVATE_THREAD_WINDOW, nullptr};
        const EndpointId id{crypto::ed25519_public(seed_of(n)).take()};
        (n == 1 ? server_ : client_) = Endpoint::open(runtime.executor(), settings, memory_->link(id)).take();
      }
      start_serving();
      return;
    }
    auto started = RelayServer::start(relay_io_.get_executor(), {});
    if (!started) {
      error_ = started.error().text();
      return;
    }
    relay_ = std::move(started).take();
    relay_thread_ = std::thread([this] { relay_io_.run(); });
    url_ = std::make_shared<const Url>(parse_url(relay_->url()).take());
    auto server = open(server_runtime_, 1);
    auto client = open(client_runtime_, 2);
    if (!server || !client) {
      error_ = !server ? server.error().text() : client.error().text();
      return;
    }
    server_ = *server;
    client_ = *client;
    start_serving();
  }

  ~RelayPair() {
    if (client_) client_runtime_.run(client_->close());
    if (server_) server_runtime_.run(server_->close());
    if (relay_) relay_->stop();
    work_.reset();
    relay_io_.stop();
    if (relay_thread_.joinable()) relay_thread_.join();
  }

  const std::string& error() const { return error_; }

  Result<Bytes> exchange(const Request& request) {
    return client_runtime_.run(send_thread_request(*client_, server_->id(), request));
  }

 private:
  void start_serving() {
    allowed_.push_back(client_->id());
    asio::co_spawn(server_runtime_.executor(), serve_loop(*server_, &allowed_), asio::detached);
  }

  Result<Endpoint> open(testing::Runtime& runtime, std::uint8_t n) {
    EndpointConfig config{SecretKey(seed_of(n)), to_bytes(PRIVATE_THREAD_ALPN), url_, PRIVATE_THREAD_WINDOW, true};
    PT_ASSIGN_OR_RETURN(Endpoint endpoint, runtime.run(build_endpoint(std::move(config))));
    PT_TRY(runtime.run(with_deadline(5s, [](Endpoint e) -> asio::awaitable<Status> {
      co_await e.online();
      co_return Status{};
    }(endpoint))));
    return endpoint;
  }

  static asio::awaitable<void> serve_loop(Endpoint server, const std::vector<EndpointId>* allowed) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto incoming = co_await server.accept()) {
      asio::co_spawn(
          executor,
          [](Incoming incoming, const std::vector<EndpointId>* allowed) -> asio::awaitable<void> {
            auto connection = co_await incoming.accept();
            if (!connection) co_return;
            co_await serve_thread_request(*connection, *allowed, [](Request) -> asio::awaitable<Result<Bytes>> {
              co_return Bytes(ANSWER, 'a');
            });
          }(std::move(*incoming), allowed),
          asio::detached);
    }
  }

  asio::io_context relay_io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread relay_thread_;
  std::unique_ptr<RelayServer> relay_;
  std::shared_ptr<testing::MemoryRelay> memory_;
  std::shared_ptr<const Url> url_;
  testing::Runtime server_runtime_;
  testing::Runtime client_runtime_;
  std::optional<Endpoint> server_;
  std::optional<Endpoint> client_;
  std::vector<EndpointId> allowed_;
  std::string error_;
};

void exchanges(benchmark::State& state, bool memory) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  RelayPair pair(memory);
  if (!pair.error().empty()) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  const Request request = request_of_size(size);
  for (auto _ : state) {
    auto answer = pair.exchange(request);
    if (!answer || answer->size() != ANSWER) {
      state.SkipWithError(answer ? "short answer" : answer.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
void BM_RelayExchange(benchmark::State& state) { exchanges(state, false); }
void BM_MemoryLinkExchange(benchmark::State& state) { exchanges(state, true); }
BENCHMARK(BM_RelayExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MemoryLinkExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reads each connection's request (of at most `limit` bytes) to its end and
// answers 1 KiB.
class TcpServer {
 public:
  explicit TcpServer(std::size_t limit) {
    auto listener = listen_loopback();
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this, limit] {
      const Bytes answer(ANSWER, 'a');
      for (;;) {
        auto accepted = accept_connection(listener_.socket.get());
        if (!accepted || stopping_) return;
        const int fd = accepted->connection.get();
        if (receive_to_end(fd, limit)) (void)send_all(fd, answer);
      }
    });
  }
  ~TcpServer() {
    stopping_ = true;
    if (thread_.joinable()) {
      (void)connect_loopback(listener_.port, 1);  // wakes the accept
      thread_.join();
    }
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Status tcp_exchange(std::uint16_t port, const Bytes& request) {
  PT_ASSIGN_OR_RETURN(File connection, connect_loopback(port, 5));
  const int fd = connection.get();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  PT_TRY(send_all(fd, request));
  if (::shutdown(fd, SHUT_WR) != 0) return Error::last_os();
  PT_ASSIGN_OR_RETURN(Bytes answer, receive_to_end(fd, ANSWER + 1));
  if (answer.size() != ANSWER) return Error::other("short answer");
  return {};
}

void BM_TcpExchange(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TcpServer server(size);
  if (server.port() == 0) {
    state.SkipWithError("no listener");
    return;
  }
  const Bytes request = to_bytes(request_of_size(size).serialize());
  for (auto _ : state) {
    const Status done = tcp_exchange(server.port(), request);
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TcpExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
