// The relay's bounds on real sockets: strangers who open connections and
// never answer hold their share and no more, links past the bound are
// refused, and an endpoint still links and exchanges beside them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/relay_net_fixture.h"

namespace pt::p2p {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Inbox;
using testing::RawLink;
using testing::stays_online;
using testing::test_key;
using testing::wait_online;

using RelayBounds = testing::RelayNetTest;

const std::string UPGRADE = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: " +
                            std::string(RELAY_LINK_UPGRADE) + "\r\n\r\n";

// A connection from `source` that gets its challenge and never answers.
std::unique_ptr<RawLink> stranger(std::uint16_t port, const char* source) {
  auto raw = std::make_unique<RawLink>(port, source);
  EXPECT_TRUE(raw->upgrade().starts_with("HTTP/1.1 101 ")) << source;
  auto challenge = raw->read_frame();
  EXPECT_TRUE(challenge && challenge->first == FrameType::Challenge) << source;
  return raw;
}

// The whole answer to a link upgrade from `source` that is refused at once.
std::string refused_answer(std::uint16_t port, const char* source) {
  RawLink raw(port, source);
  return raw.exchange(UPGRADE);
}

std::string unavailable(const std::string& error) {
  const std::string body = R"({"error":")" + error + R"("})";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(RelayBounds, StrangersHoldTheirShareAndEndpointsStillLink) {
  RelayServerOptions options;
  options.admission = {.total = 6, .per_source = 3};
  options.open_timeout = 4s;
  server = start_server(options);
  const auto port = server->local_endpoint().port();

  // One source gets its share and no more.
  std::vector<std::unique_ptr<RawLink>> strangers;
  for (int i = 0; i < 3; ++i) strangers.push_back(stranger(port, "127.0.0.2"));
  EXPECT_EQ(refused_answer(port, "127.0.0.2"), unavailable("too many connections from this address"));
  for (int i = 0; i < 2; ++i) strangers.push_back(stranger(port, "127.0.0.3"));
  EXPECT_EQ(server->opening(), 5u);

  // Two endpoints link through the one place left, one after the other, and
  // exchange; once linked they hold no place.
  Inbox in_a, in_b;
  auto a = link(1, port, &in_a);
  auto b = link(2, port, &in_b);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  a->send(b->id(), Bytes{1});
  b->send(a->id(), Bytes{2});
  ASSERT_TRUE(eventually([&] { return in_a.size() == 1 && in_b.size() == 1; }));
  EXPECT_TRUE(eventually([&] { return server->opening() == 5; }));

  // The last place taken, a newcomer from any source is refused.
  strangers.push_back(stranger(port, "127.0.0.4"));
  EXPECT_EQ(refused_answer(port, "127.0.0.5"), unavailable("relay busy"));
  EXPECT_EQ(server->opening(), 6u);
  // Linked endpoints go on meanwhile.
  a->send(b->id(), Bytes{3});
  ASSERT_TRUE(eventually([&] { return in_b.size() == 2; }));

  // An endpoint that comes now is turned away until the strangers' time is
  // up, and then links.
  Inbox in_c;
  auto c = link(3, port, &in_c);
  ASSERT_TRUE(wait_online(*c));
  c->send(a->id(), Bytes{4});
  ASSERT_TRUE(eventually([&] { return in_a.size() == 2; }));
  EXPECT_EQ(in_a.packets()[1].second, Bytes{4});
  for (auto& raw : strangers) EXPECT_TRUE(raw->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server->opening() == 0; }));
}

TEST_F(RelayBounds, NewIdsPastTheLinkBoundAreRefused) {
  RelayServerOptions options;
  options.limits.links = 2;
  server = start_server(options);
  const auto port = server->local_endpoint().port();
  auto linked = [&](RawLink& raw, std::uint8_t key) {
    EXPECT_TRUE(raw.upgrade().starts_with("HTTP/1.1 101 "));
    EXPECT_TRUE(raw.answer(test_key(key)));
    auto verdict = raw.read_frame();
    return verdict ? verdict->first : FrameType::Challenge;
  };
  auto a = std::make_unique<RawLink>(port);
  RawLink b(port);
  ASSERT_EQ(linked(*a, 1), FrameType::Accepted);
  ASSERT_EQ(linked(b, 2), FrameType::Accepted);

  RawLink c(port);
  EXPECT_EQ(linked(c, 3), FrameType::Refused);
  EXPECT_TRUE(c.closed_by_peer());
  // Refused, it gives its place back once closed.
  EXPECT_TRUE(eventually([&] { return server->opening() == 0; }));

  // An endpoint coming back under an id the relay holds still gets in.
  RawLink b_again(port);
  EXPECT_EQ(linked(b_again, 2), FrameType::Accepted);
  EXPECT_TRUE(b.closed_by_peer());

  // An endpoint's link keeps trying and gets in once a place is free.
  Inbox in_d;
  auto d = link(4, port, &in_d);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(d->online());
  a.reset();
  ASSERT_TRUE(wait_online(*d));
  Bytes send;
  write_packet_frame(send, FrameType::Send, d->id(), Bytes{5});
  ASSERT_TRUE(b_again.write(send));
  ASSERT_TRUE(eventually([&] { return in_d.size() == 1; }));
}

TEST_F(RelayBounds, QuietLinksGiveBackTheirBuffersAndStayLinked) {
  RelayServerOptions options;
  options.shed_period = 10ms;
  server = start_server(options);
  const auto port = server->local_endpoint().port();

  // A link whose PINGs are all it sends, each split across several sheds,
  // is answered every time.
  RawLink raw(port);
  ASSERT_TRUE(raw.upgrade().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(raw.answer(test_key(3)));
  ASSERT_TRUE(raw.read_frame());  // ACCEPTED
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(raw.write(Bytes{0x07}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(raw.write(Bytes{0, 0}));
    auto pong = raw.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, FrameType::Pong);
  }

  // Endpoints with nothing to say but their keepalive stay linked through
  // many sheds, and then the largest packets pass both ways.
  RelayLinkOptions quiet;
  quiet.keepalive_interval = 100ms;
  quiet.keepalive_timeout = 150ms;
  Inbox in_a, in_b;
  auto a = link(1, port, &in_a, quiet);
  auto b = link(2, port, &in_b, quiet);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  EXPECT_TRUE(stays_online(*a, 600ms));
  EXPECT_TRUE(b->online());
  const Bytes largest(MAX_FRAME_BODY - 32, 7);
  a->send(b->id(), largest);
  b->send(a->id(), largest);
  ASSERT_TRUE(eventually([&] { return in_a.size() == 1 && in_b.size() == 1; }));
  EXPECT_EQ(in_a.packets()[0].second, largest);
  EXPECT_EQ(in_b.packets()[0].second, largest);
  EXPECT_EQ(server->links(), 3u);
}

}  // namespace
}  // namespace pt::p2p
