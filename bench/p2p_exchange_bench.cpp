// One request exchange between two endpoints through a local relay, beside
// the same bytes over a plain loopback TCP connection and over TLS 1.3:
//
// - Relay: a fresh QUIC connection per exchange (handshake included), one
//   request of the given size and a 1 KiB answer, as send_thread_request and
//   serve_thread_request perform it. The relay server runs on a thread of
//   its own, each endpoint on a two-thread runtime of its own, as the three
//   processes would. `cpu_us` is the CPU time of all of them per exchange.
// - MemoryLink: the same without the relay, to tell its share.
// - Tcp: a fresh loopback TCP connection per exchange, the request written
//   and the send side shut, the answer read to the end; blocking sockets on
//   both sides, a thread for the server.
// - Tls: the same exchange over TLS 1.3 on a fresh loopback TCP connection
//   with a full handshake each time (OpenSSL, no session resumption), both
//   sides proving an Ed25519 key with a self-signed certificate made in
//   memory and checking the other's, X25519 as the one key-exchange group,
//   as the endpoints do; the request ends with the client's close_notify,
//   the answer with the server's. Blocking sockets, a thread for the server.
// - RelayBesideTcp and RelayBesideTls: one relay exchange and one of the
//   other kind in turn per iteration, so that both see the same load.
//   `relay_per_tcp` is the ratio of their times (aim at 64 KiB: at most 3)
//   and `throughput_vs_tcp` its inverse, the relay's throughput as a share
//   of TCP's (aim at 1 MiB: at least 0.5); `relay_per_tls` is the ratio of
//   the medians of the relay's and TLS's exchange times (aims: at most 2 at
//   64 KiB, at most 4 at 1 MiB). The last ratios are printed again, with
//   the aims, when the run ends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/blocking_socket.h"
#include "common/crypto.h"
#include "common/json_writer.h"
#include "common/openssl_handles.h"
#include "net/thread_request.h"
#include "p2p/deadline.h"
#include "p2p/memory_link.h"
#include "p2p/relay_server.h"

namespace {

using namespace pt;
using namespace pt::p2p;
using namespace pt::relay;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t ANSWER = 1024;

Bytes32 seed_of(std::uint8_t n) {
  Bytes32 seed{};
  seed.fill(n);
  return seed;
}

// CPU time of the whole process, every thread, in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// A request whose wire form is exactly `size` bytes, its payload a string.
Request request_of_size(std::size_t size) {
  const std::size_t frame = Request{RequestAction::receive, "\"\""}.serialize().size();
  std::string payload;
  json::write_string(payload, std::string(size - frame, 'r'));
  return Request{RequestAction::receive, std::move(payload)};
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
  // Waits until the server has finished `count` exchanges in all.
  void wait_served(std::uint64_t count) const {
    while (served_.load(std::memory_order_acquire) < count) std::this_thread::yield();
  }

  // One exchange, which must bring the whole answer.
  Status exchange(const Request& request) {
    auto answer = client_runtime_.run(send_thread_request(*client_, server_->id(), request));
    if (!answer) return std::move(answer).error();
    if (answer->size() != ANSWER) return Error::other("short answer");
    return {};
  }

 private:
  void start_serving() {
    allowed_.push_back(client_->id());
    asio::co_spawn(server_runtime_.executor(), serve_loop(*server_, &allowed_, &served_), asio::detached);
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

  static asio::awaitable<void> serve_loop(Endpoint server, const std::vector<EndpointId>* allowed,
                                          std::atomic<std::uint64_t>* served) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto incoming = co_await server.accept()) {
      asio::co_spawn(
          executor,
          [](Incoming incoming, const std::vector<EndpointId>* allowed,
             std::atomic<std::uint64_t>* served) -> asio::awaitable<void> {
            auto connection = co_await incoming.accept();
            if (!connection) co_return;
            co_await serve_thread_request(*connection, *allowed, [](Request) -> asio::awaitable<Result<Bytes>> {
              co_return Bytes(ANSWER, 'a');
            });
            served->fetch_add(1, std::memory_order_release);
          }(std::move(*incoming), allowed, served),
          asio::detached);
    }
  }

  asio::io_context relay_io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread relay_thread_;
  std::unique_ptr<RelayServer> relay_;
  std::shared_ptr<testing::MemoryRelay> memory_;
  std::shared_ptr<const Url> url_;
  // Used by the serving tasks: declared before the runtimes, so that they
  // are gone only once the runtimes' threads have ended.
  std::vector<EndpointId> allowed_;
  std::atomic<std::uint64_t> served_{0};  // exchanges the server has finished
  testing::Runtime server_runtime_;
  testing::Runtime client_runtime_;
  std::optional<Endpoint> server_;
  std::optional<Endpoint> client_;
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
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    const Status done = pair.exchange(request);
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  state.counters["cpu_us"] = (process_cpu_us() - cpu_before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
void BM_RelayExchange(benchmark::State& state) { exchanges(state, false); }
void BM_MemoryLinkExchange(benchmark::State& state) { exchanges(state, true); }
BENCHMARK(BM_RelayExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MemoryLinkExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Serves each loopback connection in turn with `serve` (given the
// connection's socket) on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) {
    auto listener = listen_loopback();
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto accepted = accept_connection(listener_.socket.get());
        if (!accepted || stopping_) return;
        serve(accepted->connection.get());
      }
    });
  }
  ~LoopbackServer() {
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

// Reads each connection's request (of at most `limit` bytes) to its end and
// answers 1 KiB.
class TcpServer {
 public:
  explicit TcpServer(std::size_t limit)
      : server_([limit, answer = Bytes(ANSWER, 'a')](int fd) {
          if (receive_to_end(fd, limit)) (void)send_all(fd, answer);
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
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

using Ssl = std::unique_ptr<SSL, OpensslFree<&SSL_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, OpensslFree<&SSL_CTX_free>>;
using X509Cert = std::unique_ptr<X509, OpensslFree<&X509_free>>;

// An Ed25519 key and its self-signed certificate, made in memory as each
// endpoint makes its own.
struct TlsKey {
  Pkey key;
  X509Cert certificate;
  Bytes public_key;  // raw, to check the peer's against
};

Bytes raw_public_key(EVP_PKEY* key) {
  std::size_t length = 32;
  Bytes raw(length);
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) return {};
  raw.resize(length);
  return raw;
}

std::optional<TlsKey> make_tls_key(const char* name) {
  TlsKey made;
  made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  made.certificate.reset(X509_new());
  if (!made.key || !made.certificate) return std::nullopt;
  X509* cert = made.certificate.get();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  if (X509_set_pubkey(cert, made.key.get()) != 1 || X509_sign(cert, made.key.get(), nullptr) == 0) return std::nullopt;
  made.public_key = raw_public_key(made.key.get());
  return made;
}

// TLS 1.3 only, X25519 only, no session tickets: every connection makes a
// full handshake. Both sides present their certificate; any certificate
// passes the library's check, and the peer's key is compared after the
// handshake, as an endpoint compares the peer's id.
SslCtx make_tls_context(const TlsKey& own, bool server) {
  SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set1_groups_list(c, "X25519") != 1 || SSL_CTX_use_certificate(c, own.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c, own.key.get()) != 1) {
    return nullptr;
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

bool peer_is(SSL* ssl, const Bytes& expected) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  return peer != nullptr && raw_public_key(X509_get0_pubkey(peer)) == expected;
}

void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads until the peer's close_notify, at most `limit` bytes.
std::optional<Bytes> tls_read_to_end(SSL* ssl, std::size_t limit) {
  Bytes in;
  std::vector<std::uint8_t> buffer(64 << 10);
  for (;;) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      in.insert(in.end(), buffer.begin(), buffer.begin() + n);
      if (in.size() > limit) return std::nullopt;
      continue;
    }
    if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) return in;
    return std::nullopt;
  }
}

bool tls_write_all(SSL* ssl, ByteView data) {
  std::size_t written = 0;
  return data.empty() || (SSL_write_ex(ssl, data.data(), data.size(), &written) == 1 && written == data.size());
}

// Reads each connection's request (of at most `limit` bytes) to the client's
// close_notify and answers 1 KiB, then its own close_notify.
class TlsServer {
 public:
  TlsServer(std::size_t limit, const TlsKey& own, Bytes client_key)
      : ctx_(make_tls_context(own, true)),
        server_([this, limit, client_key = std::move(client_key), answer = Bytes(ANSWER, 'a')](int fd) {
          set_nodelay(fd);
          Ssl ssl(SSL_new(ctx_.get()));
          if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1 && peer_is(ssl.get(), client_key) &&
              tls_read_to_end(ssl.get(), limit) && tls_write_all(ssl.get(), answer)) {
            SSL_shutdown(ssl.get());
          }
          ERR_clear_error();
        }) {}
  std::uint16_t port() const { return ctx_ ? server_.port() : 0; }

 private:
  SslCtx ctx_;  // before the server, whose thread uses it
  LoopbackServer server_;
};

// Both sides' keys and contexts, and the server.
struct TlsPair {
  explicit TlsPair(std::size_t limit) {
    auto server_key = make_tls_key("server");
    auto client_key = make_tls_key("client");
    if (!server_key || !client_key) return;
    server_public = server_key->public_key;
    client = make_tls_context(*client_key, false);
    if (!client) return;
    server = std::make_unique<TlsServer>(limit, *server_key, client_key->public_key);
    if (server->port() == 0) server.reset();
  }
  bool ok() const { return server != nullptr; }

  Status exchange(const Bytes& request) const {
    PT_ASSIGN_OR_RETURN(File connection, connect_loopback(server->port(), 5));
    const int fd = connection.get();
    set_nodelay(fd);
    Ssl ssl(SSL_new(client.get()));
    const bool sent = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
                      peer_is(ssl.get(), server_public) && tls_write_all(ssl.get(), request) &&
                      SSL_shutdown(ssl.get()) >= 0;
    std::optional<Bytes> answer;
    if (sent) answer = tls_read_to_end(ssl.get(), ANSWER + 1);
    ERR_clear_error();
    if (!answer) return Error::other("tls exchange");
    if (answer->size() != ANSWER) return Error::other("short answer");
    return {};
  }

  Bytes server_public;
  SslCtx client;
  std::unique_ptr<TlsServer> server;
};

void BM_TlsExchange(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TlsPair tls(size);
  if (!tls.ok()) {
    state.SkipWithError("no tls server");
    return;
  }
  const Bytes request = to_bytes(request_of_size(size).serialize());
  for (auto _ : state) {
    const Status done = tls.exchange(request);
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TlsExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ratios of the last RelayBesideTcp and RelayBesideTls run of each size,
// printed at exit.
class Summary {
 public:
  void record_tcp(std::size_t size, double relay_per_tcp) { tcp_[size] = relay_per_tcp; }
  void record_tls(std::size_t size, double relay_per_tls) { tls_[size] = relay_per_tls; }
  ~Summary() {
    for (const auto& [size, ratio] : tcp_) {
      std::fprintf(stderr, "relay beside tcp, %zu-byte request and %zu-byte answer: %.1f times the time, %.3f of the throughput\n",
                   size, ANSWER, ratio, 1 / ratio);
    }
    if (!tcp_.empty()) std::fprintf(stderr, "aims: at most 3 times the time at 64 KiB; at least 0.5 of the throughput at 1 MiB\n");
    for (const auto& [size, ratio] : tls_) {
      std::fprintf(stderr, "relay beside tls 1.3 with a fresh handshake, %zu-byte request and %zu-byte answer: %.2f times the time\n",
                   size, ANSWER, ratio);
    }
    if (!tls_.empty()) std::fprintf(stderr, "aims: at most 2 times the time at 64 KiB; at most 4 times at 1 MiB\n");
  }

 private:
  std::map<std::size_t, double> tcp_;
  std::map<std::size_t, double> tls_;
};
Summary summary;

void BM_RelayBesideTcp(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  RelayPair pair;
  TcpServer tcp(size);
  if (!pair.error().empty() || tcp.port() == 0) {
    state.SkipWithError(pair.error().empty() ? "no listener" : pair.error().c_str());
    return;
  }
  const Request request = request_of_size(size);
  const Bytes bytes = to_bytes(request.serialize());
  using Clock = std::chrono::steady_clock;
  Clock::duration relay{}, direct{};
  std::uint64_t exchanged = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Status done = pair.exchange(request);
    relay += Clock::now() - start;
    // The serving side's close is not part of the client's exchange, but
    // it must not run into the TCP one.
    if (done) pair.wait_served(++exchanged);
    const auto middle = Clock::now();
    if (done) done = tcp_exchange(tcp.port(), bytes);
    direct += Clock::now() - middle;
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double relay_us = std::chrono::duration<double, std::micro>(relay).count() / n;
  const double tcp_us = std::chrono::duration<double, std::micro>(direct).count() / n;
  state.counters["relay_us"] = relay_us;
  state.counters["tcp_us"] = tcp_us;
  state.counters["relay_per_tcp"] = relay_us / tcp_us;
  state.counters["throughput_vs_tcp"] = tcp_us / relay_us;
  summary.record_tcp(size, relay_us / tcp_us);
}
BENCHMARK(BM_RelayBesideTcp)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_RelayBesideTls(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  RelayPair pair;
  TlsPair tls(size);
  if (!pair.error().empty() || !tls.ok()) {
    state.SkipWithError(pair.error().empty() ? "no tls server" : pair.error().c_str());
    return;
  }
  const Request request = request_of_size(size);
  const Bytes bytes = to_bytes(request.serialize());
  using Clock = std::chrono::steady_clock;
  std::vector<double> relay_us, tls_us;
  std::uint64_t exchanged = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Status done = pair.exchange(request);
    relay_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (done) pair.wait_served(++exchanged);
    const auto middle = Clock::now();
    if (done) done = tls.exchange(bytes);
    tls_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - middle).count());
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  const double relay = median_of(relay_us);
  const double direct = median_of(tls_us);
  state.counters["relay_us"] = relay;
  state.counters["tls_us"] = direct;
  state.counters["relay_per_tls"] = relay / direct;
  summary.record_tls(size, relay / direct);
}
BENCHMARK(BM_RelayBesideTls)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
