// Loopback HTTP clients for the ingress tests: one HTTP/1.1 request per
// connection, and HTTP/2 requests over one connection through H2Client.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/h2_client.h"
#include "net/socket_client.h"

namespace pt::testing {

struct HttpReply {
  int status = 0;  // 0: no answer (the connection closed first)
  std::string head;
  std::string body;
};

// Parses "HTTP/1.1 NNN ...\r\n...\r\n\r\nbody" (the last response when there
// are interim ones).
inline HttpReply parse_http1_reply(const std::string& bytes) {
  HttpReply reply;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos || bytes.compare(at, 5, "HTTP/") != 0) return reply;
    reply.head = bytes.substr(at, end - at);
    reply.status = std::stoi(bytes.substr(at + 9, 3));
    at = end + 4;
    if (reply.status >= 200) break;
  }
  reply.body = bytes.substr(at);
  return reply;
}

// POST `body` to `path` on a connection of its own, closed after the answer.
inline HttpReply http1_post(std::uint16_t port, std::string_view path, std::string_view body,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  File fd = connect_loopback(port);
  std::string request = "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  send_text(fd, request);
  return parse_http1_reply(read_until_closed(fd, limit).bytes);
}

// The requests (path, body) over one HTTP/2 connection, answered in any
// order; gives the responses in request order.
inline std::vector<H2Client::Response> http2_posts(
    std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& requests,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  File fd = connect_loopback(port);
  H2Client client;
  std::vector<std::int32_t> ids;
  for (const auto& [path, body] : requests) ids.push_back(client.submit("POST", path, body));
  const auto until = std::chrono::steady_clock::now() + limit;
  auto all_closed = [&] {
    for (std::int32_t id : ids) {
      if (!client.responses[id].closed) return false;
    }
    return true;
  };
  char buffer[65536];
  while (!all_closed() && std::chrono::steady_clock::now() < until) {
    send_text(fd, client.take_output());
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    client.receive(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  std::vector<H2Client::Response> out;
  for (std::int32_t id : ids) out.push_back(client.responses[id]);
  return out;
}

}  // namespace pt::testing
