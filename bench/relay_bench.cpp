// The relay's forwarding rate on one core: the bare core fed whole frames,
// and the server with its sockets, one thread running it, between a sending
// and a receiving client on loopback TCP. items_per_second is the rate the
// clients saw; `per_core_second` is packets per second of the relay thread's
// own CPU time (what one fully busy core would forward), `relay_busy` the
// share of the time that thread ran.
//
// And the relay's memory for connections held open: ones that take the
// upgrade and never answer the challenge, and links of fresh keys.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
  explicit Key(const Bytes32& s) : seed(s), id{crypto::ed25519_public(seed).take()} {}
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

// A blocking connection to the relay that takes the upgrade and reads its
// challenge, then answers it as `seed` when given; -1 when any step fails.
int held_connection(std::uint16_t port, const Bytes32* seed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                              "Upgrade: " + std::string(RELAY_LINK_UPGRADE) + "\r\n\r\n";
  std::string head;
  char c;
  std::uint8_t frame[FRAME_HEADER_SIZE + CHALLENGE_SIZE];
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  while (ok && !head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  ok = ok && head.starts_with("HTTP/1.1 101 ") &&
       ::recv(fd, frame, sizeof frame, MSG_WAITALL) == static_cast<ssize_t>(sizeof frame);
  if (ok && seed != nullptr) {
    const Key key(*seed);
    const Bytes reply = answer(key, ByteView(frame + FRAME_HEADER_SIZE, CHALLENGE_SIZE));
    std::uint8_t verdict[FRAME_HEADER_SIZE];
    ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(reply.size()) &&
         ::recv(fd, verdict, sizeof verdict, MSG_WAITALL) == static_cast<ssize_t>(sizeof verdict) &&
         verdict[0] == static_cast<std::uint8_t>(FrameType::Accepted);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes the allocator has handed out and not had back, in every arena.
double heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// range(0) connections held at once, range(1) whether they answer (links of
// fresh keys) or not; the admission bounds lifted to range(0), so that all
// of them are held and the cost of one shows. `heap_per_connection` is the
// relay's heap growth per connection held, `heap_left_per_connection` what
// stays of it once all are closed; `resident_held` and `resident_closed` the
// process's resident bytes at those two moments.
void BM_RelayServerHeldConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool answering = state.range(1) != 0;
  // Both ends of every connection are descriptors of this process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  boost::asio::io_context io(1);
  RelayServerOptions options;
  options.admission = {.total = count, .per_source = count};
  auto server = RelayServer::start(io.get_executor(), options);
  if (!server) {
    state.SkipWithError("no relay");
    return;
  }
  std::thread relay([&] { io.run(); });
  const std::uint16_t port = (*server)->local_endpoint().port();
  std::vector<Bytes32> seeds(answering ? count : 0);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    seeds[i].fill(0x5A);
    std::memcpy(seeds[i].data(), &i, sizeof i);
  }
  std::vector<int> held;
  held.reserve(count);
  for (auto _ : state) {
    const double before = heap_in_use();
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = held_connection(port, answering ? &seeds[i] : nullptr);
      if (fd < 0) break;
      held.push_back(fd);
    }
    if (held.size() != count) {
      state.SkipWithError("a connection failed");
      break;
    }
    const double during = heap_in_use();
    state.counters["heap_per_connection"] = (during - before) / static_cast<double>(count);
    state.counters["resident_held"] = resident_bytes();
    for (const int fd : held) ::close(fd);
    held.clear();
    while ((*server)->opening() != 0 || (*server)->links() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["heap_left_per_connection"] =
        (heap_in_use() - before) / static_cast<double>(count);
    state.counters["resident_closed"] = resident_bytes();
  }
  for (const int fd : held) ::close(fd);
  (*server)->stop();
  io.stop();
  relay.join();
}
BENCHMARK(BM_RelayServerHeldConnections)
    ->Args({3000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
