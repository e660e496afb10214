// The relay's forwarding rate on one core: the bare core fed whole frames,
// and the server with its sockets, one thread running it, between a sending
// and a receiving client on loopback TCP. items_per_second is the rate the
// clients saw; `per_core_second` is packets per second of the relay thread's
// own CPU time (what one fully busy core would forward), `relay_busy` the
// share of the time that thread ran.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "common/crypto.h"
#include "p2p/relay_core.h"
#include "p2p/relay_protocol.h"
#include "p2p/relay_server.h"

namespace {

using namespace pt;
using namespace pt::p2p;

constexpr std::size_t BATCH = 64;

struct Key {
  explicit Key(std::uint8_t n) {
    seed.fill(n);
    id = EndpointId{crypto::ed25519_public(seed).take()};
  }
  Bytes32 seed{};
  EndpointId id{};
};

Bytes answer(const Key& key, ByteView challenge) {
  Bytes body(key.id.key.begin(), key.id.key.end());
  append(body, crypto::ed25519_sign(key.seed, challenge_message(challenge)).take());
  Bytes frame;
  write_frame(frame, FrameType::Answer, body);
  return frame;
}

Bytes batch_of_sends(const EndpointId& to, std::size_t packet) {
  Bytes frames;
  for (std::size_t i = 0; i < BATCH; ++i) {
    write_packet_frame(frames, FrameType::Send, to, Bytes(packet, static_cast<std::uint8_t>(i)));
  }
  return frames;
}

void BM_RelayCoreForward(benchmark::State& state) {
  const std::size_t packet = static_cast<std::size_t>(state.range(0));
  RelayCore core;
  const Key a(1), b(2);
  Bytes32 challenge{};
  const LinkHandle from = core.open(challenge);
  const LinkHandle to = core.open(challenge);
  core.receive(from, answer(a, challenge));
  core.receive(to, answer(b, challenge));
  Bytes out;
  core.take_output(from, out);
  core.take_output(to, out);
  const Bytes frames = batch_of_sends(b.id, packet);
  for (auto _ : state) {
    core.receive(from, frames);
    core.take_ready();
    core.take_output(to, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (core.stats().dropped_full != 0) state.SkipWithError("packets dropped");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BATCH * packet));
}
BENCHMARK(BM_RelayCoreForward)->Arg(64)->Arg(1200);

// A blocking client that links as `key` and then reads or writes frames.
class Client {
 public:
  Client(std::uint16_t port, const Key& key) : reader_(FrameDirection::ToEndpoint) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                "Upgrade: " + std::string(RELAY_LINK_UPGRADE) + "\r\n\r\n";
    write(as_bytes(request));
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    auto challenge = next();
    if (!challenge || challenge->type != FrameType::Challenge) return;
    write(answer(key, challenge->body));
    auto verdict = next();
    linked_ = verdict && verdict->type == FrameType::Accepted;
  }
  ~Client() { ::close(fd_); }

  bool linked() const { return linked_; }
  void shut() { ::shutdown(fd_, SHUT_RDWR); }
  bool write(ByteView bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next frame; nothing once the connection ends.
  std::optional<Frame> next() {
    for (;;) {
      auto frame = reader_.next();
      if (!frame) return std::nullopt;
      if (*frame) return **frame;
      const ssize_t n = ::recv(fd_, chunk_, sizeof chunk_, 0);
      if (n <= 0) return std::nullopt;
      reader_.push(ByteView(chunk_, static_cast<std::size_t>(n)));
    }
  }

 private:
  int fd_ = -1;
  bool linked_ = false;
  FrameReader reader_;
  std::uint8_t chunk_[65536];
};

// CPU seconds a thread has run.
double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_RelayServerForward(benchmark::State& state) {
  const std::size_t packet = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io(1);
  auto server = RelayServer::start(io.get_executor(), {});
  if (!server) {
    state.SkipWithError("no relay");
    return;
  }
  std::thread relay([&] { io.run(); });
  const std::uint16_t port = (*server)->local_endpoint().port();
  const Key a(1), b(2);
  Client sender(port, a);
  Client receiver(port, b);
  if (!sender.linked() || !receiver.linked()) {
    state.SkipWithError("not linked");
  } else {
    std::atomic<std::uint64_t> received{0};
    std::thread reading([&] {
      while (auto frame = receiver.next()) {
        if (frame->type == FrameType::Deliver) received.fetch_add(1, std::memory_order_release);
      }
    });
    // At most half the relay's queue in flight, so that nothing is dropped.
    const std::uint64_t window = RelayLimits{}.queue_frames / 2;
    const Bytes frames = batch_of_sends(b.id, packet);
    std::uint64_t sent = 0;
    const double cpu_before = thread_cpu_seconds(relay);
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) {
      while (sent + BATCH - received.load(std::memory_order_acquire) > window) {
        std::this_thread::yield();
      }
      sender.write(frames);
      sent += BATCH;
    }
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    const double cpu = thread_cpu_seconds(relay) - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    if (cpu > 0) state.counters["per_core_second"] = static_cast<double>(sent) / cpu;
    if (wall > 0) state.counters["relay_busy"] = cpu / wall;
    receiver.shut();
    reading.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * packet));
  }
  (*server)->stop();
  io.stop();
  relay.join();
}
BENCHMARK(BM_RelayServerForward)->Arg(64)->Arg(1200)->UseRealTime();

}  // namespace
