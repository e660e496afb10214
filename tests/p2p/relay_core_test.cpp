#include "p2p/relay_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "p2p/relay_test_keys.h"

namespace pt::p2p {
namespace {

using testing::filled;
using testing::test_key;
using testing::TestKey;

// One endpoint linked to a core: its session, fed what the core queues.
struct Endpoint {
  Endpoint(RelayCore& c, std::uint8_t n)
      : core(c), key(test_key(n)), session(std::make_unique<EndpointSession>(key.seed, key.id)) {
    handle = core.open(filled(n));
    pump();
  }

  // Moves the core's output to the session and the session's to the core;
  // the packets delivered so far are collected.
  void pump() {
    Bytes in;
    core.take_output(handle, in);
    if (in.empty()) return;
    session->push(in);
    Bytes out;
    for (;;) {
      auto event = session->next(out);
      if (!event) {
        error = event.error().text();
        break;
      }
      if (!*event) break;
      if ((*event)->kind == EndpointSession::Event::Kind::Packet) {
        received.emplace_back((*event)->from, to_bytes((*event)->packet));
      }
    }
    if (!out.empty()) {
      core.receive(handle, out);
      pump();
    }
  }

  void send(const EndpointId& to, const Bytes& packet) {
    Bytes frame;
    write_packet_frame(frame, FrameType::Send, to, packet);
    core.receive(handle, frame);
  }

  RelayCore& core;
  TestKey key;
  std::unique_ptr<EndpointSession> session;
  LinkHandle handle;
  std::vector<std::pair<EndpointId, Bytes>> received;
  std::string error;
};

TEST(RelayCore, ForwardsBetweenProvenIds) {
  RelayCore core;
  std::vector<std::tuple<EndpointId, EndpointId, Bytes>> seen;
  core.set_observer([&](const EndpointId& from, const EndpointId& to, ByteView packet) {
    seen.emplace_back(from, to, to_bytes(packet));
  });
  Endpoint a(core, 1);
  Endpoint b(core, 2);
  ASSERT_TRUE(a.session->online());
  ASSERT_TRUE(b.session->online());
  EXPECT_EQ(core.endpoint(a.handle), a.key.id);

  a.send(b.key.id, {1, 2, 3});
  b.send(a.key.id, Bytes(MAX_RELAY_PACKET, 9));
  a.pump();
  b.pump();
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].first, a.key.id);
  EXPECT_EQ(b.received[0].second, (Bytes{1, 2, 3}));
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].first, b.key.id);
  EXPECT_EQ(a.received[0].second.size(), MAX_RELAY_PACKET);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<0>(seen[0]), a.key.id);
  EXPECT_EQ(std::get<1>(seen[0]), b.key.id);
  EXPECT_EQ(core.stats().forwarded, 2u);
}

TEST(RelayCore, DropsPacketsForIdsItDoesNotHold) {
  RelayCore core;
  Endpoint a(core, 1);
  Endpoint b(core, 2);
  a.send(test_key(3).id, {1});
  // A link that has not answered yet holds no id.
  const LinkHandle pending = core.open(filled(8));
  Bytes challenge;
  core.take_output(pending, challenge);
  a.send(test_key(8).id, {1});
  // Nor does a closed one.
  core.close(b.handle);
  a.send(b.key.id, {1});
  EXPECT_EQ(core.stats().dropped_unknown, 3u);
  EXPECT_EQ(core.stats().forwarded, 0u);
  Bytes out;
  core.take_output(pending, out);
  EXPECT_TRUE(out.empty());
}

TEST(RelayCore, QueueBoundDropsWhenFull) {
  struct Case {
    RelayLimits limits;
    std::size_t packet;
    std::size_t kept;
  };
  const Case cases[] = {
      {{.queue_frames = 3, .queue_bytes = 1 << 20}, 100, 3},
      // Bytes: room for two frames of 100-byte packets (135 bytes each).
      {{.queue_frames = 100, .queue_bytes = 270}, 100, 2},
      {{.queue_frames = 100, .queue_bytes = 269}, 100, 1},
  };
  for (const Case& c : cases) {
    RelayCore core(c.limits);
    Endpoint a(core, 1);
    Endpoint b(core, 2);
    for (int i = 0; i < 5; ++i) a.send(b.key.id, Bytes(c.packet, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(core.stats().forwarded, c.kept);
    EXPECT_EQ(core.stats().dropped_full, 5 - c.kept);
    b.pump();
    ASSERT_EQ(b.received.size(), c.kept);
    EXPECT_EQ(b.received.front().second[0], 0);  // the first ones are kept
    // Written out, the queue has room again.
    a.send(b.key.id, Bytes(c.packet, 7));
    b.pump();
    EXPECT_EQ(b.received.size(), c.kept + 1);
  }
}

TEST(RelayCore, SecondLinkWithTheSameIdReplacesTheFirst) {
  RelayCore core;
  Endpoint a(core, 1);
  Endpoint old_b(core, 2);
  a.send(old_b.key.id, {1});  // queued for the old link, never written
  Endpoint new_b(core, 2);
  ASSERT_TRUE(new_b.session->online());
  EXPECT_TRUE(core.closing(old_b.handle));
  EXPECT_FALSE(core.closing(new_b.handle));
  EXPECT_EQ(core.endpoint(old_b.handle), std::nullopt);
  EXPECT_EQ(core.endpoint(new_b.handle), new_b.key.id);
  Bytes stale;
  core.take_output(old_b.handle, stale);
  EXPECT_TRUE(stale.empty());

  a.send(new_b.key.id, {2});
  // The old link reads nothing more, and its end does not take the id along.
  old_b.send(a.key.id, {3});
  core.close(old_b.handle);
  a.send(new_b.key.id, {4});
  new_b.pump();
  a.pump();
  ASSERT_EQ(new_b.received.size(), 2u);
  EXPECT_EQ(new_b.received[0].second, Bytes{2});
  EXPECT_EQ(new_b.received[1].second, Bytes{4});
  EXPECT_TRUE(a.received.empty());
}

TEST(RelayCore, RefusedOrMalformedLinksClose) {
  RelayCore core;
  Endpoint a(core, 1);

  // A wrong signature: REFUSED, then closing; the id is not held.
  const auto b = test_key(2);
  const LinkHandle refused = core.open(filled(2));
  Bytes challenge;
  core.take_output(refused, challenge);
  Bytes body(b.id.key.begin(), b.id.key.end());
  body.resize(ANSWER_SIZE, 0x11);
  Bytes answer;
  write_frame(answer, FrameType::Answer, body);
  core.receive(refused, answer);
  EXPECT_TRUE(core.closing(refused));
  Bytes out;
  core.take_output(refused, out);
  EXPECT_EQ(out, (Bytes{0x04, 0, 0}));
  a.send(b.id, {1});
  EXPECT_EQ(core.stats().dropped_unknown, 1u);

  // A malformed frame from an online link: its queue is dropped and its id
  // released.
  Endpoint c(core, 3);
  a.send(c.key.id, {1});
  core.receive(c.handle, Bytes{0x09, 0, 0});
  EXPECT_TRUE(core.closing(c.handle));
  core.take_output(c.handle, out);
  EXPECT_TRUE(out.empty());
  a.send(c.key.id, {1});
  EXPECT_EQ(core.stats().dropped_unknown, 2u);
}

TEST(RelayCore, NewIdsPastTheLinkBoundAreRefused) {
  RelayCore core({.links = 2});
  Endpoint a(core, 1);
  Endpoint b(core, 2);
  ASSERT_TRUE(a.session->online() && b.session->online());

  // Full: a valid answer for a new id is refused, as the endpoint sees it.
  Endpoint c(core, 3);
  EXPECT_FALSE(c.session->online());
  EXPECT_EQ(c.error, "relay refused the endpoint");
  EXPECT_TRUE(core.closing(c.handle));
  EXPECT_EQ(core.endpoint(c.handle), std::nullopt);
  a.send(c.key.id, {1});
  EXPECT_EQ(core.stats().dropped_unknown, 1u);

  // An endpoint coming back under an id already held still replaces its
  // stale link.
  Endpoint b_again(core, 2);
  ASSERT_TRUE(b_again.session->online());
  EXPECT_TRUE(core.closing(b.handle));
  a.send(b.key.id, {2});
  b_again.pump();
  ASSERT_EQ(b_again.received.size(), 1u);

  // A link that goes frees its place; the refused and the replaced ones
  // never held one.
  core.close(c.handle);
  core.close(b.handle);
  Endpoint d(core, 4);
  EXPECT_FALSE(d.session->online());
  core.close(a.handle);
  Endpoint e(core, 5);
  EXPECT_TRUE(e.session->online());
  e.send(b.key.id, {3});
  b_again.pump();
  EXPECT_EQ(b_again.received.size(), 2u);
}

TEST(RelayCore, AQuietLinkShedsItsBuffers) {
  RelayCore core;
  Endpoint a(core, 1);
  Endpoint b(core, 2);
  core.shed(a.handle);
  core.shed(b.handle);
  // One read of 40 sends, the last one begun: 20 for b, 20 for no one.
  Bytes burst;
  for (int i = 0; i < 40; ++i) {
    write_packet_frame(burst, FrameType::Send, i % 2 ? b.key.id : test_key(3).id, Bytes(1000, 1));
  }
  burst.resize(burst.size() - 500);
  core.receive(a.handle, burst);
  EXPECT_EQ(core.stats().forwarded, 19u);
  EXPECT_EQ(core.stats().dropped_unknown, 20u);
  // a's read buffer goes but for the frame begun; b's queue is kept until
  // it is written.
  EXPECT_GE(core.shed(a.handle), burst.size() - 1000);
  EXPECT_EQ(core.shed(a.handle), 0u);
  EXPECT_EQ(core.shed(b.handle), 0u);
  b.pump();
  EXPECT_EQ(b.received.size(), 19u);
  EXPECT_EQ(core.shed(b.handle), 0u);  // the queue's storage went to the writer
  // The frame completes as it would have.
  Bytes rest;
  write_packet_frame(rest, FrameType::Send, b.key.id, Bytes(1000, 1));
  core.receive(a.handle, ByteView(rest).subspan(rest.size() - 500));
  b.pump();
  EXPECT_EQ(b.received.size(), 20u);
  EXPECT_EQ(core.shed(LinkHandle{99}), 0u);

  // Shed to nothing, a link whose keepalive is all it sends is answered as
  // before: its buffers grow back for the PING and its PONG.
  core.shed(a.handle);
  core.take_ready();
  core.receive(a.handle, Bytes{0x07, 0});
  core.shed(a.handle);  // the header begun is kept
  core.receive(a.handle, Bytes{0});
  EXPECT_EQ(core.take_ready(), std::vector<LinkHandle>{a.handle});
  Bytes out;
  core.take_output(a.handle, out);
  EXPECT_EQ(out, (Bytes{0x08, 0, 0}));
  EXPECT_FALSE(core.closing(a.handle));
  EXPECT_GT(core.shed(a.handle), 0u);
}

TEST(RelayCore, PingsAreAnsweredByOneWaitingPong) {
  RelayCore core;
  Endpoint a(core, 1);
  Endpoint b(core, 2);
  core.take_ready();
  const Bytes ping = {0x07, 0, 0};
  b.send(a.key.id, {5});
  // Pings that arrive before the answer is written, together or apart, get
  // one PONG behind what already waited.
  Bytes pings = ping;
  append(pings, ping);
  core.receive(a.handle, pings);
  core.receive(a.handle, ping);
  EXPECT_EQ(core.take_ready(), std::vector<LinkHandle>{a.handle});
  Bytes out;
  core.take_output(a.handle, out);
  Bytes expected;
  write_packet_frame(expected, FrameType::Deliver, b.key.id, Bytes{5});
  append(expected, Bytes{0x08, 0, 0});
  EXPECT_EQ(out, expected);
  // Once that is written, the next PING gets its own, and the endpoint takes
  // it without a word.
  core.receive(a.handle, ping);
  a.pump();
  EXPECT_EQ(a.error, "");
  EXPECT_TRUE(a.session->online());
  EXPECT_FALSE(core.closing(a.handle));
  b.send(a.key.id, {6});
  a.pump();
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].second, Bytes{6});

  // Before the answer, a PING is out of order: the link closes unanswered.
  const LinkHandle early = core.open(filled(3));
  core.take_output(early, out);
  core.receive(early, ping);
  EXPECT_TRUE(core.closing(early));
  core.take_output(early, out);
  EXPECT_TRUE(out.empty());
}

TEST(RelayCore, ReadyListsEachChangedLinkOnce) {
  RelayCore core;
  Endpoint a(core, 1);
  Endpoint b(core, 2);
  core.take_ready();
  for (int i = 0; i < 3; ++i) a.send(b.key.id, {1});
  const auto ready = core.take_ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], b.handle);
  EXPECT_TRUE(core.take_ready().empty());
}

}  // namespace
}  // namespace pt::p2p
