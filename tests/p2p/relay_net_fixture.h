// A relay server and link clients on a real io_context with two threads, and
// a raw client that speaks the link protocol by hand over a blocking socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/crypto.h"
#include "p2p/relay_link.h"
#include "p2p/relay_protocol.h"
#include "p2p/relay_server.h"
#include "p2p/relay_test_keys.h"

namespace pt::p2p::testing {

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether `link` gets online within ten seconds.
inline bool wait_online(DatagramLink& link) {
  auto online = std::make_shared<std::promise<void>>();
  auto done = online->get_future();
  link.on_online([online] { online->set_value(); });
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Whether `link` stays online, looked at every few milliseconds, for `time`.
inline bool stays_online(const DatagramLink& link, std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (!link.online()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What a link received, safe to read from the test thread.
class Inbox {
 public:
  DatagramLink::Receiver receiver() {
    return [this](const EndpointId& from, ByteView packet) {
      std::lock_guard lock(mutex_);
      packets_.emplace_back(from, to_bytes(packet));
    };
  }
  std::vector<std::pair<EndpointId, Bytes>> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<EndpointId, Bytes>> packets_;
};

class RelayNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& link : links_) link->close();
    if (server) server->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::unique_ptr<RelayServer> start_server(RelayServerOptions options = {},
                                            RelayCore::Observer observer = {}) {
    auto started = RelayServer::start(io_.get_executor(), std::move(options), std::move(observer));
    EXPECT_TRUE(started.ok()) << started.error().text();
    return started.ok() ? std::move(started).take() : nullptr;
  }

  // A link client of key `n` to `port`, receiving into `inbox` when given.
  std::shared_ptr<RelayLink> link(std::uint8_t n, std::uint16_t port, Inbox* inbox = nullptr,
                                  RelayLinkOptions options = {}) {
    auto address = make_relay_address("http", "127.0.0.1", port, "/");
    EXPECT_TRUE(address.ok());
    return link_to(*address, n, inbox, std::move(options));
  }
  std::shared_ptr<RelayLink> link_to(const RelayAddress& address, std::uint8_t n, Inbox* inbox,
                                     RelayLinkOptions options = {}) {
    auto started = RelayLink::start(io_.get_executor(), address, test_key(n).seed,
                                    std::move(options));
    EXPECT_TRUE(started.ok());
    auto l = std::move(started).take();
    if (inbox != nullptr) l->set_receiver(inbox->receiver());
    links_.push_back(l);
    return l;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<RelayLink>> links_;
  std::unique_ptr<RelayServer> server;
};

// A hand-driven link over a blocking socket whose reads give up after a
// few seconds, from `source` (any loopback address will do on Linux).
class RawLink {
 public:
  explicit RawLink(std::uint16_t port, const char* source = "127.0.0.1")
      : reader_(FrameDirection::ToEndpoint) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawLink() { ::close(fd_); }

  bool write(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool write(const Bytes& bytes) { return write(as_text(bytes)); }

  // Sends `request` and reads until the relay closes: the whole answer.
  std::string exchange(std::string_view request) {
    if (!connected_ || !write(request)) return {};
    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, n);
    return answer;
  }

  // Sends the upgrade request; the status line and headers of the answer.
  std::string upgrade(std::string_view request = {}) {
    if (!connected_) return {};
    const std::string standard = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                 "Upgrade: " + std::string(RELAY_LINK_UPGRADE) + "\r\n\r\n";
    if (!write(request.empty() ? std::string_view(standard) : request)) return {};
    return read_head();
  }

  // Reads up to the blank line that ends an answer's head.
  std::string read_head() {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    return head;
  }

  // The next frame's type and body; nothing at the end of the stream or
  // after a time-out.
  std::optional<std::pair<FrameType, Bytes>> read_frame() {
    for (;;) {
      auto frame = reader_.next();
      if (!frame) return std::nullopt;
      if (*frame) return std::make_pair((*frame)->type, to_bytes((*frame)->body));
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      reader_.push(ByteView(chunk, static_cast<std::size_t>(n)));
    }
  }

  // Whether the relay closed the stream (rather than the read timing out).
  bool closed_by_peer() {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

  // Answers the challenge as `key`, with the signature spoiled when `forge`.
  bool answer(const TestKey& key, bool forge = false) {
    auto challenge = read_frame();
    if (!challenge || challenge->first != FrameType::Challenge) return false;
    Bytes signature = crypto::ed25519_sign(key.seed, challenge_message(challenge->second)).take();
    if (forge) signature[0] ^= 0x80;
    Bytes body(key.id.key.begin(), key.id.key.end());
    append(body, signature);
    Bytes frame;
    write_frame(frame, FrameType::Answer, body);
    return write(frame);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  FrameReader reader_;
};

}  // namespace pt::p2p::testing
