/*
 * Tests the relay link client and the relay server over loopback sockets: building relay addresses
 * from parts and from parsed URLs, exchanging datagrams through a running relay, dropping packets,
 * refusing bad handshakes and requests that are not link upgrades, replacing a stale link that
 * holds the same id, reconnecting after a relay restart, closing a link, and keepalive. Most tests
 * use the RelayNetTest fixture. Its io_context threads drive the links while the test thread polls
 * with eventually, wait_online and stays_online. HandRelay plays a relay whose PING behaviour the
 * test chooses, and it records, for each connection, which frames the link sent after its answer.
 */
#include "p2p/relay_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/relay_net_fixture.h"
#include "p2p/url.h"

namespace pt::p2p {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Inbox;
using testing::RawLink;
using testing::test_key;

using testing::stays_online;
using testing::wait_online;
using RelayLinks = testing::RelayNetTest;

// A relay by hand on a blocking socket, one connection at a time: it
// upgrades, announcing PING or not, accepts any answer and then only reads,
// answering PING when told to and nothing else. It keeps the types of the
// frames each connection sent after its answer, and whether the link closed
// it.
class HandRelay {
 public:
  // One record per accepted connection, appended by run() in accept order; frames lists the type
  // of every frame after the first one (the answer), and closed_by_link is set when recv returned
  // 0.
  struct Served {
    std::vector<FrameType> frames;
    bool closed_by_link = false;
  };

  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back into
  // port_; on any failure it records a test failure and returns before starting the thread,
  // leaving port_ at 0.
  HandRelay(bool announce_ping, bool answer_ping)
      : announce_ping_(announce_ping), answer_ping_(answer_ping) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "hand relay: no listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set, so port() never races with the constructor.
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the listener is shut down, so run() breaks out once accept4 returns;
  // serve() sees stop_ within one 50 ms receive timeout; the thread is joined before the listener
  // is closed.
  ~HandRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the mutex, so the test thread can read while run() is still
  // appending.
  std::vector<Served> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  // Serves strictly one connection after another: a second connection waits in the listen backlog
  // until serve() returns for the first.
  void run() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) break;
      // The 50 ms receive timeout bounds every recv in serve(), so the loops there check stop_
      // regularly.
      timeval limit{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // The record is added before serving, so served().size() counts a connection as soon as it
      // is accepted; an index rather than a reference stays valid as later records are appended.
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = served_.size();
        served_.emplace_back();
      }
      serve(fd, index);
      ::close(fd);
    }
  }

  // Reads the upgrade request one byte at a time up to the blank line, so no byte after the head
  // is consumed; then it answers 101 with the upgrade token, plus the ping header when
  // announce_ping_, and sends a CHALLENGE frame in the same write.
  void serve(int fd, std::size_t index) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && !stop_) {
      const ssize_t n = ::recv(fd, &c, 1, 0);
      // The link closed before its request head ended; the connection keeps its empty record.
      if (n == 0) return;
      if (n == 1) head.push_back(c);
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                         std::string(RELAY_LINK_UPGRADE) + "\r\n";
    if (announce_ping_) answer += std::string(RELAY_LINK_PING_HEADER) + ": 1\r\n";
    answer += "\r\n";
    Bytes challenge;
    // The challenge body is 32 bytes of 0x21; the answer to it is never checked.
    write_frame(challenge, FrameType::Challenge, testing::filled(0x21));
    answer.append(as_text(challenge));
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Frames are parsed as the relay side sees them; an error and an incomplete frame both end the
    // inner loop, and the outer loop then reads more.
    FrameReader reader(FrameDirection::ToRelay);
    bool answered = false;
    std::uint8_t chunk[4096];
    while (!stop_) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) {
        std::lock_guard lock(mutex_);
        served_[index].closed_by_link = true;
        return;
      }
      if (n < 0) continue;  // the read timed out: look at stop_
      reader.push(ByteView(chunk, static_cast<std::size_t>(n)));
      for (;;) {
        auto frame = reader.next();
        if (!frame || !*frame) break;
        // The first whole frame is taken as the answer and met with a bare header of type 0x03 and
        // length 0 (ACCEPTED) without any check; it is not recorded, so frames holds only what
        // came after.
        if (!answered) {
          answered = true;
          const Bytes accepted = {0x03, 0, 0};
          ::send(fd, accepted.data(), accepted.size(), MSG_NOSIGNAL);
          continue;
        }
        // With answer_ping_, each PING gets a zero-length header of type 0x08 (PONG) before it is
        // recorded; without it the link hears nothing and its keepalive must give up.
        if (answer_ping_ && (*frame)->type == FrameType::Ping) {
          const Bytes pong = {0x08, 0, 0};
          ::send(fd, pong.data(), pong.size(), MSG_NOSIGNAL);
        }
        std::lock_guard lock(mutex_);
        served_[index].frames.push_back((*frame)->type);
      }
    }
  }

  bool announce_ping_;
  bool answer_ping_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test thread while the relay thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards served_ only; the sockets are used by the relay thread alone.
  std::mutex mutex_;
  std::vector<Served> served_;
};

// Sends a PING after 100 ms of silence and waits 150 ms for its answer, so keepalive tests finish
// in well under a second instead of the 20 s interval and 10 s timeout seen in the RelayKeepalive
// tests.
RelayLinkOptions quick_keepalive() {
  RelayLinkOptions options;
  options.keepalive_interval = 100ms;
  options.keepalive_timeout = 150ms;
  return options;
}

TEST(RelayAddresses, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {"https", "relay.example", 0, "/", true},
      {"https", "relay.example", 8443, "/?slot=3", true},
      {"https", "[::1]", 0, "/a/b?c", true},
      {"http", "127.0.0.1", 4000, "/", true},
      {"http", "127.0.0.1", 0, "/", false},
      {"http", "localhost", 4000, "/", false},
      {"http", "relay.example", 80, "/", false},
      {"ftp", "relay.example", 21, "/", false},
      {"https", "", 0, "/", false},
      {"https", "relay.example", 0, "", false},
      {"https", "relay.example", 0, "a", false},
      {"https", "relay.example", 0, "/a b", false},
      {"https", "relay.example", 0, "/\r\nX: y", false},
      {"https", "relay.example", 0, "/#frag", false},
      {"https", "user@relay.example", 0, "/", false},
      {"https", "relay.example/x", 0, "/", false},
  };
  for (const Case& c : cases) {
    auto address = make_relay_address(c.scheme, c.host, c.port, c.target);
    EXPECT_EQ(address.ok(), c.ok) << c.scheme << "://" << c.host << ":" << c.port << c.target;
  }
  // Port 0 on https becomes 443, and only then does host_header leave the port out; an explicit
  // port such as 8443 is appended after a colon.
  auto https = make_relay_address("https", "relay.example", 0, "/").take();
  EXPECT_TRUE(https.tls);
  EXPECT_EQ(https.port, 443);
  EXPECT_EQ(https.host_header(), "relay.example");
  EXPECT_EQ(make_relay_address("https", "relay.example", 8443, "/").take().host_header(),
            "relay.example:8443");
  auto loopback = make_relay_address("http", "127.0.0.1", 4000, "/").take();
  EXPECT_FALSE(loopback.tls);
  EXPECT_EQ(loopback.host_header(), "127.0.0.1:4000");
}

// Unlike make_relay_address, relay_address drops a URL fragment instead of refusing it, so
// "/a/b?c=d#frag" gives target "/a/b?c=d", and a missing path becomes "/".
TEST(RelayAddresses, FromParsedUrls) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  const Case accepted[] = {
      {"https://relay.example/?slot=3", true, "relay.example", 443, "/?slot=3"},
      {"https://relay.example", true, "relay.example", 443, "/"},
      {"https://[::1]:8443/a/b?c=d#frag", true, "[::1]", 8443, "/a/b?c=d"},
      {"http://127.0.0.1:4000/", false, "127.0.0.1", 4000, "/"},
  };
  for (const Case& c : accepted) {
    auto address = relay_address(parse_url(c.url).take());
    ASSERT_TRUE(address.ok()) << c.url << ": " << address.error().text();
    EXPECT_EQ(address->tls, c.tls) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->target, c.target) << c.url;
  }
  // Loopback http is refused both without a port and with :80, and userinfo is refused even with
  // an empty user name.
  for (const char* url : {"http://127.0.0.1/", "http://127.0.0.1:80/", "http://localhost:4000/",
                          "https://user@relay.example/", "https://:secret@relay.example/",
                          "ws://relay.example/", "file:///relay"}) {
    EXPECT_FALSE(relay_address(parse_url(url).take()).ok()) << url;
  }
}

// Three links share one relay whose observer records each forwarded (from, to, packet). 200
// packets of 1000 bytes from a to b must arrive in order, one packet each from b and c must reach
// a (c's of exactly MAX_RELAY_PACKET bytes), and c gets nothing.
TEST_F(RelayLinks, ClientsExchangeDatagramsThroughTheRelay) {
  std::mutex seen_mutex;
  std::vector<std::tuple<EndpointId, EndpointId, Bytes>> seen;
  server = start_server({}, [&](const EndpointId& from, const EndpointId& to, ByteView packet) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(from, to, to_bytes(packet));
  });
  const auto port = server->local_endpoint().port();
  Inbox in_a, in_b, in_c;
  auto a = link(1, port, &in_a);
  auto b = link(2, port, &in_b);
  auto c = link(3, port, &in_c);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b) && wait_online(*c));
  EXPECT_TRUE(a->online());
  EXPECT_EQ(a->id(), test_key(1).id);

  // Packet i is filled with byte i (0 to 199), so the order can be checked by content.
  for (int i = 0; i < 200; ++i) a->send(b->id(), Bytes(1000, static_cast<std::uint8_t>(i)));
  b->send(a->id(), Bytes{1, 2});
  c->send(a->id(), Bytes(MAX_RELAY_PACKET, 3));
  // in_a expects 2 packets: one from b and one from c.
  ASSERT_TRUE(eventually([&] { return in_b.size() == 200 && in_a.size() == 2; }));
  const auto at_b = in_b.packets();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(at_b[i].first, a->id());
    EXPECT_EQ(at_b[i].second, Bytes(1000, static_cast<std::uint8_t>(i)));  // in order
  }
  std::size_t from_b = 0, from_c = 0;
  for (const auto& [from, packet] : in_a.packets()) {
    // Matches are counted rather than checked by position, because b's and c's packets reach a in
    // either order.
    if (from == b->id()) from_b += packet == Bytes{1, 2};
    if (from == c->id()) from_c += packet.size() == MAX_RELAY_PACKET;
  }
  EXPECT_EQ(from_b, 1u);
  EXPECT_EQ(from_c, 1u);
  EXPECT_EQ(in_c.size(), 0u);

  // The relay passed each packet once, unchanged, with its true source; the
  // three links race each other, so only a's own packets have an order.
  std::lock_guard lock(seen_mutex);
  // 202 = 200 from a, one from b, one from c.
  ASSERT_EQ(seen.size(), 202u);
  int from_a = 0;
  for (const auto& [from, to, packet] : seen) {
    if (from != a->id()) continue;
    EXPECT_EQ(to, b->id());
    EXPECT_EQ(packet, Bytes(1000, static_cast<std::uint8_t>(from_a)));
    ++from_a;
  }
  EXPECT_EQ(from_a, 200);
}

// Two packets go to ids that no link has proved, and they count as dropped_unknown. The empty
// packet and the one of MAX_RELAY_PACKET + 1 bytes count neither as dropped nor as forwarded, so
// forwarded is 1, for Bytes{7} alone, and a stays online throughout.
TEST_F(RelayLinks, PacketsForUnknownIdsAreDroppedAndTheLinkStays) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  Inbox in_b;
  auto a = link(1, port);
  auto b = link(2, port, &in_b);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  a->send(test_key(40).id, Bytes{1});
  a->send(test_key(41).id, Bytes{1});
  // Out-of-range packets never leave the client.
  a->send(b->id(), Bytes{});
  a->send(b->id(), Bytes(MAX_RELAY_PACKET + 1, 1));
  a->send(b->id(), Bytes{7});
  ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }));
  EXPECT_EQ(in_b.packets()[0].second, Bytes{7});
  EXPECT_EQ(server->stats().dropped_unknown, 2u);
  EXPECT_EQ(server->stats().forwarded, 1u);
  EXPECT_TRUE(a->online());
}

// The raw client answers as key 5 with one signature bit flipped. The relay sends REFUSED, closes
// the stream and keeps no link, so id 5 stays unknown, and a's packet to it raises dropped_unknown
// to 1.
TEST_F(RelayLinks, WrongChallengeSignatureIsRefused) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  RawLink raw(port);
  const std::string head = raw.upgrade();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  ASSERT_TRUE(raw.answer(test_key(5), /*forge=*/true));
  auto verdict = raw.read_frame();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->first, FrameType::Refused);
  EXPECT_TRUE(raw.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server->links() == 0; }));

  // Its id is not reachable: a packet for it is dropped.
  auto a = link(1, port);
  ASSERT_TRUE(wait_online(*a));
  a->send(test_key(5).id, Bytes{1});
  EXPECT_TRUE(eventually([&] { return server->stats().dropped_unknown == 1; }));
}

// A request with another Upgrade token, a POST, or no Connection header gets 400; a plain GET
// without Upgrade gets 404. The final request shows that the path and query do not matter and that
// Upgrade inside a Connection list is enough.
TEST_F(RelayLinks, RequestsThatAreNoLinkUpgradeAreRefused) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  const std::string wrong_token =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: " +
                           std::string(RELAY_LINK_UPGRADE) + "\r\nContent-Length: 0\r\n\r\n";
  const std::string no_connection =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: " + std::string(RELAY_LINK_UPGRADE) + "\r\n\r\n";
  const std::string plain = "GET /anything HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string& request : {wrong_token, post, no_connection}) {
    RawLink raw(port);
    EXPECT_TRUE(raw.upgrade(request).starts_with("HTTP/1.1 400 ")) << request;
  }
  RawLink raw(port);
  EXPECT_TRUE(raw.upgrade(plain).starts_with("HTTP/1.1 404 "));
  // The link upgrade itself is served on any path.
  RawLink other_path(port);
  const std::string on_path = "GET /some/where?slot=5 HTTP/1.1\r\nHost: x\r\nConnection: "
                              "keep-alive, Upgrade\r\nUpgrade: " +
                              std::string(RELAY_LINK_UPGRADE) + "\r\n\r\n";
  EXPECT_TRUE(other_path.upgrade(on_path).starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(other_path.answer(test_key(6)));
  auto verdict = other_path.read_frame();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->first, FrameType::Accepted);
}

// The raw link holds id 2, accepted but silent. When link b proves key 2 as well, the relay closes
// the raw stream and routes id 2 to b; links() settles at 2 (a and b), so the stale link is no
// longer counted.
TEST_F(RelayLinks, SecondLinkProvingTheSameIdReplacesTheFirst) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  // The first link: accepted, then silent, as a connection the endpoint has
  // lost track of.
  RawLink stale(port);
  ASSERT_TRUE(stale.upgrade().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(stale.answer(test_key(2)));
  auto accepted = stale.read_frame();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->first, FrameType::Accepted);

  Inbox in_b;
  auto b = link(2, port, &in_b);
  ASSERT_TRUE(wait_online(*b));
  EXPECT_TRUE(stale.closed_by_peer());
  auto a = link(1, port);
  ASSERT_TRUE(wait_online(*a));
  a->send(b->id(), Bytes{4, 2});
  ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }));
  EXPECT_EQ(in_b.packets()[0].second, (Bytes{4, 2}));
  EXPECT_TRUE(eventually([&] { return server->links() == 2; }));
}

// The relay is stopped and started again on the same endpoint. Both links notice, retry, and must
// be back within 3 s of the restart.
TEST_F(RelayLinks, ClientsComeBackAfterTheRelayRestarts) {
  server = start_server();
  RelayServerOptions same_port;
  same_port.listen = server->local_endpoint();
  const auto port = same_port.listen.port();
  Inbox in_a, in_b;
  auto a = link(1, port, &in_a);
  auto b = link(2, port, &in_b);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  a->send(b->id(), Bytes{1});
  ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }));

  server->stop();
  server.reset();
  ASSERT_TRUE(eventually([&] { return !a->online() && !b->online(); }));
  // Sent while offline: dropped, not kept for later.
  a->send(b->id(), Bytes{2});
  std::this_thread::sleep_for(300ms);  // a few failed attempts in between
  server = start_server(same_port);
  ASSERT_TRUE(server);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 3s);
  a->send(b->id(), Bytes{3});
  b->send(a->id(), Bytes{4});
  // b's second packet must be Bytes{3}, which shows that Bytes{2}, sent while offline, was lost.
  ASSERT_TRUE(eventually([&] { return in_b.size() == 2 && in_a.size() == 1; }));
  EXPECT_EQ(in_b.packets()[1].second, Bytes{3});
  EXPECT_EQ(in_a.packets()[0].second, Bytes{4});
}

// After close() the link must not reconnect: 1.5 s later it is still offline, the relay holds only
// b's link, and b's packet to a was never delivered.
TEST_F(RelayLinks, ClosedLinkStaysClosed) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  Inbox in_a;
  auto a = link(1, port, &in_a);
  auto b = link(2, port);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  // A handler given while online runs too.
  EXPECT_TRUE(wait_online(*a));
  a->close();
  ASSERT_TRUE(eventually([&] { return !a->online() && server->links() == 1; }));
  b->send(a->id(), Bytes{1});
  std::this_thread::sleep_for(1500ms);  // longer than the longest back-off
  EXPECT_FALSE(a->online());
  EXPECT_EQ(server->links(), 1u);
  EXPECT_EQ(in_a.size(), 0u);
  // Dropping the last reference closes too.
  links_.pop_back();
  b.reset();
  EXPECT_TRUE(eventually([&] { return server->links() == 0; }));
}

// A raw client first checks the relay: its 101 answer carries the ping header, and a PING frame
// (type 0x07, length 0) gets an empty PONG. Then two links with quick_keepalive stay idle for 800
// ms, several intervals, and neither drops; links() is 3, counting the raw link.
TEST_F(RelayLinks, KeepaliveHoldsAnIdleLinkToTheRelay) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  // The relay announces that it answers PING, and does.
  RawLink raw(port);
  const std::string head = raw.upgrade();
  EXPECT_NE(head.find("\r\nTavix-Relay-Link-Ping: 1\r\n"), std::string::npos) << head;
  ASSERT_TRUE(raw.answer(test_key(3)));
  ASSERT_TRUE(raw.read_frame());  // ACCEPTED
  ASSERT_TRUE(raw.write(Bytes{0x07, 0, 0}));
  auto pong = raw.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, FrameType::Pong);
  EXPECT_TRUE(pong->second.empty());

  Inbox in_b;
  auto a = link(1, port, nullptr, quick_keepalive());
  auto b = link(2, port, &in_b, quick_keepalive());
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  // Several intervals of silence: each PING is answered and no link drops.
  EXPECT_TRUE(stays_online(*a, 800ms));
  EXPECT_TRUE(b->online());
  EXPECT_EQ(server->links(), 3u);
  a->send(b->id(), Bytes{8});
  ASSERT_TRUE(eventually([&] { return in_b.size() == 1; }));
  EXPECT_EQ(server->stats().forwarded, 1u);
}

// answering announces PING and answers it; old_relay does neither. a must send PINGs and nothing
// else, at most one per 100 ms interval after each answer; the 3 to 20 bounds leave room for
// scheduling. b must send old_relay nothing at all and still stay online.
TEST_F(RelayLinks, OnlyARelayThatAnnouncedItIsPinged) {
  // A PING every interval of quiet after the last answer, well inside the
  // timeout.
  RelayLinkOptions options;
  options.keepalive_interval = 100ms;
  options.keepalive_timeout = 5s;
  HandRelay answering(/*announce_ping=*/true, /*answer_ping=*/true);
  auto a = link(1, answering.port(), nullptr, options);
  // A relay from before PING would end the link on it: it gets nothing.
  HandRelay old_relay(/*announce_ping=*/false, /*answer_ping=*/false);
  auto b = link(2, old_relay.port(), nullptr, options);
  ASSERT_TRUE(wait_online(*a) && wait_online(*b));
  EXPECT_TRUE(stays_online(*a, 650ms));
  EXPECT_TRUE(b->online());
  const auto pinged = answering.served();
  ASSERT_EQ(pinged.size(), 1u);
  EXPECT_GE(pinged[0].frames.size(), 3u);
  EXPECT_LE(pinged[0].frames.size(), 20u);
  for (FrameType type : pinged[0].frames) EXPECT_EQ(type, FrameType::Ping);
  const auto old_served = old_relay.served();
  ASSERT_EQ(old_served.size(), 1u);
  EXPECT_TRUE(old_served[0].frames.empty());
}

// silent announces PING but never answers it. With quick_keepalive, a should give up about 100 ms
// to the PING plus 150 ms of timeout after coming online, checked loosely as at least 200 ms and
// under 2 s. It then reconnects as a second served connection. The first connection's record shows
// exactly one PING, and the link closed it.
TEST_F(RelayLinks, UnansweredPingGivesTheLinkUpAndItComesBack) {
  HandRelay silent(/*announce_ping=*/true, /*answer_ping=*/false);
  auto a = link(1, silent.port(), nullptr, quick_keepalive());
  ASSERT_TRUE(wait_online(*a));
  const auto online = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !a->online(); }, 5s));
  // One interval to the PING, the timeout after it, and scheduling slack.
  const auto given_up = std::chrono::steady_clock::now() - online;
  EXPECT_GE(given_up, 200ms);
  EXPECT_LT(given_up, 2s);
  ASSERT_TRUE(eventually([&] { return silent.served().size() >= 2 && a->online(); }));
  const auto first = silent.served()[0];
  EXPECT_EQ(first.frames, std::vector<FrameType>{FrameType::Ping});
  EXPECT_TRUE(first.closed_by_link);
}

}  // namespace
}  // namespace pt::p2p
