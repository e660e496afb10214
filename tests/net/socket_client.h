// Blocking loopback clients for the network tests: connect, send, read with
// a time limit, and tell a closed connection from one still open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.h"

namespace pt::testing {

// A connected TCP socket to 127.0.0.1:port (closed File on failure).
inline File connect_loopback(std::uint16_t port) {
  File fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    fd.reset();
  }
  return fd;
}

inline void send_text(const File& fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the peer closed; the caller checks what it read
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

enum class ReadEnd { closed, timed_out };

struct ReadOutcome {
  std::string bytes;
  ReadEnd end = ReadEnd::timed_out;
};

// Reads until the peer closes (or resets) the connection or `limit` passes
// without it.
inline ReadOutcome read_until_closed(const File& fd,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ReadOutcome outcome;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return outcome;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return outcome;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.end = ReadEnd::closed;
      return outcome;
    }
    outcome.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Polls `done` every few milliseconds until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pt::testing
