#include "net/http_server.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/http_clients.h"

namespace pt::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pt::testing::connect_loopback;
using pt::testing::H2Client;
using pt::testing::read_until_closed;
using pt::testing::ReadEnd;
using pt::testing::send_text;

// The serving loop on 127.0.0.1 with a responder that answers each routed
// request after `delay` with 200 and the request's body.
class HttpServerTest : public ::testing::Test {
 protected:
  void serve(std::chrono::milliseconds delay, std::chrono::milliseconds lifetime) {
    auto built = build_service_runtime();
    ASSERT_TRUE(built) << built.error().text();
    runtime_ = std::move(built).take();
    auto acceptor = bind_listener(runtime_->io_context(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(acceptor) << acceptor.error().text();
    listener_.emplace(std::move(acceptor).take(), CONNECTION_SLOTS, lifetime);
    port_ = listener_->local_address()->port();
    Responder respond = [delay](HttpRequest request) -> asio::awaitable<HttpAnswer> {
      asio::steady_timer wait(co_await asio::this_coro::executor, delay);
      co_await wait.async_wait(asio::use_awaitable);
      co_return HttpAnswer{200, std::string(JSON_CONTENT_TYPE),
                           std::string(as_text(request.body)), {}};
    };
    asio::co_spawn(runtime_->executor(), serve_http(*listener_, std::move(respond)),
                   asio::detached);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  std::unique_ptr<ServiceRuntime> runtime_;
  std::optional<LimitedListener> listener_;
  std::uint16_t port_ = 0;
};

// What an HTTP/2 client that sends `bodies` to /message on one connection
// and then ends its half of it gets back before the server closes.
struct HalfClosedExchange {
  std::vector<H2Client::Response> responses;
  ReadEnd end = ReadEnd::timed_out;
};

HalfClosedExchange half_closed_h2(std::uint16_t port, const std::vector<std::string>& bodies,
                                  std::chrono::milliseconds limit) {
  File fd = connect_loopback(port);
  H2Client client;
  std::vector<std::int32_t> ids;
  for (const std::string& body : bodies) ids.push_back(client.submit("POST", "/message", body));
  send_text(fd, client.take_output());
  ::shutdown(fd.get(), SHUT_WR);
  const auto read = read_until_closed(fd, limit);
  HalfClosedExchange exchange;
  exchange.end = read.end;
  EXPECT_GE(client.receive(read.bytes), 0);
  for (std::int32_t id : ids) exchange.responses.push_back(client.responses[id]);
  return exchange;
}

// The client's requests are answered after it has ended its half of the
// connection, on both versions; then the server closes.
TEST_F(HttpServerTest, AHalfClosedConnectionIsAnsweredBeforeItCloses) {
  ASSERT_NO_FATAL_FAILURE(serve(300ms, CONNECTION_LIFETIME));

  const HalfClosedExchange h2 = half_closed_h2(port_, {"[1]", "[2]", "[3]"}, 4s);
  EXPECT_EQ(h2.end, ReadEnd::closed);
  ASSERT_EQ(h2.responses.size(), 3u);
  for (std::size_t i = 0; i < h2.responses.size(); ++i) {
    EXPECT_TRUE(h2.responses[i].closed) << i;
    EXPECT_EQ(h2.responses[i].status, 200) << i;
    EXPECT_EQ(h2.responses[i].body, "[" + std::to_string(i + 1) + "]") << i;
  }

  File fd = connect_loopback(port_);
  send_text(fd, "POST /message HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n[4]");
  ::shutdown(fd.get(), SHUT_WR);
  const auto read = read_until_closed(fd, 4s);
  EXPECT_EQ(read.end, ReadEnd::closed);
  const auto h1 = pt::testing::parse_http1_reply(read.bytes);
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.body, "[4]");
}

// With nothing left to answer, a half-close ends the session at once, long
// before the lifetime.
TEST_F(HttpServerTest, AHalfClosedIdleConnectionClosesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(serve(300ms, CONNECTION_LIFETIME));
  const HalfClosedExchange idle = half_closed_h2(port_, {}, CONNECTION_LIFETIME / 2);
  EXPECT_EQ(idle.end, ReadEnd::closed);
}

// An answer that would come after the connection's lifetime is not waited
// for: the session ends at the lifetime without it.
TEST_F(HttpServerTest, AHalfClosedConnectionEndsAtItsLifetime) {
  ASSERT_NO_FATAL_FAILURE(serve(20s, 500ms));
  const HalfClosedExchange late = half_closed_h2(port_, {"[1]"}, 10s);
  EXPECT_EQ(late.end, ReadEnd::closed);
  ASSERT_EQ(late.responses.size(), 1u);
  EXPECT_EQ(late.responses[0].status, 0);
}

// An HTTP/1.0 request carries no Host; it gets the answer that one with a
// Host gets, byte for byte, before the server closes.
TEST_F(HttpServerTest, AnHttp10RequestWithoutHostIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(serve(0ms, CONNECTION_LIFETIME));
  auto exchange = [&](const std::string& request) {
    File fd = connect_loopback(port_);
    send_text(fd, request);
    return read_until_closed(fd, 4s);
  };
  const std::string rest = "Content-Length: 3\r\n\r\n[1]";
  const auto without = exchange("POST /message HTTP/1.0\r\n" + rest);
  const auto with = exchange("POST /message HTTP/1.0\r\nHost: t\r\n" + rest);
  EXPECT_EQ(without.end, ReadEnd::closed);
  const auto reply = pt::testing::parse_http1_reply(without.bytes);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[1]");
  EXPECT_EQ(without.bytes, with.bytes);
}

}  // namespace
}  // namespace pt::net
