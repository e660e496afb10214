// The connection engine alone, on one thread without sockets, timers or
// threads: two engines handing their packets to each other in memory. The
// floor under the endpoint benchmarks: a handshake, and a handshake with one
// exchange of a request of the given size and a 1 KiB answer, the server
// reading after each packet as an endpoint does.
#include <chrono>
#include <deque>
#include <functional>

#include <benchmark/benchmark.h>

#include "p2p/quic_connection.h"

namespace {

using namespace pt;
using namespace pt::p2p;
using namespace pt::p2p::quic;

constexpr std::uint64_t WINDOW = 2'097'152;

// The engines take the time from their driver, as an endpoint's do.
Timestamp now() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

std::shared_ptr<const tls::Identity> identity(std::uint8_t fill) {
  Bytes32 seed{};
  seed.fill(fill);
  return tls::Identity::create(seed).take();
}

// Made once: an endpoint makes its identity once, not per connection.
const Settings& client_settings() {
  static const Settings settings{identity(1), to_bytes("bench/1"), WINDOW};
  return settings;
}
const Settings& server_settings() {
  static const Settings settings{identity(2), to_bytes("bench/1"), WINDOW};
  return settings;
}

struct Pair {
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
  std::deque<Bytes> to_server;
  std::deque<Bytes> to_client;
  std::function<void()> after_server_packet;

  // Moves packets until neither side has anything to say; false when the
  // client's first packet could not be read.
  bool pump() {
    for (;;) {
      const Timestamp t = now();
      client->write([&](ByteView p) { to_server.emplace_back(p.begin(), p.end()); }, t);
      if (server) server->write([&](ByteView p) { to_client.emplace_back(p.begin(), p.end()); }, t);
      if (to_server.empty() && to_client.empty()) return true;
      for (; !to_server.empty(); to_server.pop_front()) {
        if (!server) {
          auto first = parse_initial(to_server.front());
          if (!first) return false;
          server = Connection::server(server_settings(), client_settings().identity->id(), *first, now()).take();
        }
        server->read_packet(to_server.front(), now());
        if (after_server_packet) after_server_packet();
      }
      for (; !to_client.empty(); to_client.pop_front()) client->read_packet(to_client.front(), now());
    }
  }

  bool handshake() {
    client = Connection::client(client_settings(), server_settings().identity->id(), now()).take();
    return pump() && client->established() && server->established();
  }

  // Lets due timers run (pacing) until `done` holds or a second has passed.
  template <class F>
  bool until(F done) {
    const Timestamp give_up = now() + 1'000'000'000;
    while (!done()) {
      if (now() > give_up) return false;
      client->handle_expiry(now());
      server->handle_expiry(now());
      if (!pump()) return false;
    }
    return true;
  }
};

// Moves what has arrived on `id` to `out`; true once the peer's finish was read.
bool read_some(Connection& c, std::int64_t id, Bytes& out) {
  auto progress = c.read(id, out, SIZE_MAX);
  return progress.ok() && progress->fin;
}

void BM_QuicHandshake(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    if (!pair.handshake()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond);

void BM_QuicExchange(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Pair pair;
    if (!pair.handshake()) {
      state.SkipWithError("handshake failed");
      break;
    }
    const std::int64_t id = **pair.client->open_bidi_stream();
    // Room for it all, as an endpoint's read makes.
    Bytes request, answer;
    request.reserve(size + 1);
    bool request_read = false, answer_read = false;
    pair.after_server_packet = [&] {
      if (!request_read) request_read = read_some(*pair.server, id, request);
    };
    (void)pair.client->send(id, Bytes(size, 'r'));
    (void)pair.client->finish(id);
    const bool sent = pair.until([&] { return request_read; });
    (void)pair.server->send(id, Bytes(1024, 'a'));
    (void)pair.server->finish(id);
    const bool answered = sent && pair.until([&] { return answer_read = read_some(*pair.client, id, answer); });
    if (!answered || request.size() != size || answer.size() != 1024) {
      state.SkipWithError("exchange incomplete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_QuicExchange)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
