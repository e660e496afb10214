/*
 * Tests the relay link wire protocol without sockets: FrameReader parsing in each direction, the
 * packet frame layout, the EndpointSession and RelaySession handshakes with their frame-order
 * rules, admission refusal, and LinkKeepalive timing on a clock the test supplies. A frame, as the
 * frame helper builds it, is a one-byte type, a big-endian 16-bit body length and the body.
 * Sessions take bytes through push(), and each next(out) call returns an error, nothing yet, or
 * one event, while appending any reply frames to out.
 */
#include "p2p/relay_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "p2p/relay_test_keys.h"

namespace pt::p2p {
namespace {

using testing::filled;
using testing::test_key;

// Builds a header for type and length, followed by body_bytes bytes of 0xAB. A smaller body_bytes
// makes a truncated frame, and 0 gives a bare header; for example, frame(0x06, 100, 50) is 3 + 50
// bytes that declare 100.
Bytes frame(std::uint8_t type, std::size_t length, std::size_t body_bytes) {
  Bytes out = {type, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.resize(out.size() + body_bytes, 0xAB);
  return out;
}
Bytes frame(std::uint8_t type, std::size_t length) { return frame(type, length, length); }

// The ANSWER frame of `key` to `challenge`.
Bytes answer_frame(const testing::TestKey& key, const Bytes32& challenge) {
  // The body is the 32-byte id followed by the 64-byte Ed25519 signature, 96 bytes in all, the one
  // ANSWER length the reader allows.
  Bytes body(key.id.key.begin(), key.id.key.end());
  append(body, crypto::ed25519_sign(key.seed, challenge_message(challenge)).take());
  Bytes out;
  write_frame(out, FrameType::Answer, body);
  return out;
}

// Every frame of `bytes`, or the first error.
Result<std::vector<std::pair<FrameType, std::size_t>>> frames(FrameDirection direction,
                                                              ByteView bytes) {
  // PT_ASSIGN_OR_RETURN returns the first reader error as the whole result; an empty optional
  // means no whole frame is left.
  FrameReader reader(direction);
  reader.push(bytes);
  std::vector<std::pair<FrameType, std::size_t>> out;
  for (;;) {
    PT_ASSIGN_OR_RETURN(auto f, reader.next());
    if (!f) return out;
    out.emplace_back(f->type, f->body.size());
  }
}

// Each direction takes only its own types. ANSWER and CHALLENGE have fixed lengths of 96 and 32;
// ACCEPTED, REFUSED, PING and PONG have length 0; SEND and DELIVER carry a 32-byte id plus 1 to
// MAX_RELAY_PACKET packet bytes.
TEST(RelayFrames, ValidFramesOfEachDirection) {
  struct Case {
    FrameDirection direction;
    std::uint8_t type;
    std::size_t length;
  };
  const Case cases[] = {
      {FrameDirection::ToRelay, 0x02, 96},            // ANSWER
      {FrameDirection::ToRelay, 0x05, 33},            // SEND of a 1-byte packet
      {FrameDirection::ToRelay, 0x05, 0xFFFF},        // SEND of the largest packet
      {FrameDirection::ToEndpoint, 0x01, 32},         // CHALLENGE
      {FrameDirection::ToEndpoint, 0x03, 0},          // ACCEPTED
      {FrameDirection::ToEndpoint, 0x04, 0},          // REFUSED
      {FrameDirection::ToEndpoint, 0x06, 33},         // DELIVER
      {FrameDirection::ToEndpoint, 0x06, 0xFFFF},
      {FrameDirection::ToRelay, 0x07, 0},             // PING
      {FrameDirection::ToEndpoint, 0x08, 0},          // PONG
  };
  for (const Case& c : cases) {
    const Bytes bytes = frame(c.type, c.length);
    auto got = frames(c.direction, bytes);
    ASSERT_TRUE(got.ok()) << int(c.type) << "/" << c.length << ": " << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(static_cast<int>((*got)[0].first), c.type);
    EXPECT_EQ((*got)[0].second, c.length);
  }
  // The largest 16-bit length less the 32-byte id: 65535 - 32 = 65503.
  EXPECT_EQ(MAX_RELAY_PACKET, 0xFFFFu - 32);
}

// Direction matters: 0x01 is valid only toward the endpoint and 0x02 only toward the relay, and
// 0x07 and 0x08 are likewise one-way.
TEST(RelayFrames, RefusedHeaders) {
  struct Case {
    FrameDirection direction;
    std::uint8_t type;
    std::size_t length;
    const char* error;
  };
  const Case cases[] = {
      // Types that travel the other way, and unknown ones.
      {FrameDirection::ToRelay, 0x01, 32, "relay link frame type"},
      {FrameDirection::ToRelay, 0x03, 0, "relay link frame type"},
      {FrameDirection::ToRelay, 0x06, 40, "relay link frame type"},
      {FrameDirection::ToEndpoint, 0x02, 96, "relay link frame type"},
      {FrameDirection::ToEndpoint, 0x05, 40, "relay link frame type"},
      {FrameDirection::ToRelay, 0x00, 0, "relay link frame type"},
      {FrameDirection::ToEndpoint, 0x07, 0, "relay link frame type"},
      {FrameDirection::ToRelay, 0x08, 0, "relay link frame type"},
      {FrameDirection::ToRelay, 0x09, 0, "relay link frame type"},
      {FrameDirection::ToEndpoint, 0x09, 0, "relay link frame type"},
      {FrameDirection::ToEndpoint, 0xFF, 0, "relay link frame type"},
      // Fixed sizes one off, and packets with nothing after the id.
      {FrameDirection::ToRelay, 0x02, 95, "relay link frame length"},
      {FrameDirection::ToRelay, 0x02, 97, "relay link frame length"},
      {FrameDirection::ToRelay, 0x05, 32, "relay link frame length"},
      {FrameDirection::ToRelay, 0x05, 0, "relay link frame length"},
      {FrameDirection::ToEndpoint, 0x01, 31, "relay link frame length"},
      {FrameDirection::ToEndpoint, 0x01, 33, "relay link frame length"},
      {FrameDirection::ToEndpoint, 0x03, 1, "relay link frame length"},
      {FrameDirection::ToEndpoint, 0x04, 0xFFFF, "relay link frame length"},
      {FrameDirection::ToEndpoint, 0x06, 32, "relay link frame length"},
      {FrameDirection::ToRelay, 0x07, 1, "relay link frame length"},
      {FrameDirection::ToEndpoint, 0x08, 0xFFFF, "relay link frame length"},
  };
  for (const Case& c : cases) {
    // The header alone is judged: no body needs to arrive first.
    const Bytes header = frame(c.type, c.length, 0);
    auto got = frames(c.direction, header);
    ASSERT_FALSE(got.ok()) << int(c.type) << "/" << c.length;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Pushing the stream one byte at a time must yield the same four frames as pushing it whole, and
// must leave nothing buffered.
TEST(RelayFrames, SplitAnywhereGivesTheSameFrames) {
  Bytes stream = frame(0x01, 32);
  append(stream, frame(0x03, 0));
  append(stream, frame(0x06, 1200));
  append(stream, frame(0x06, 33));
  FrameReader reader(FrameDirection::ToEndpoint);
  std::vector<std::size_t> lengths;
  for (std::uint8_t byte : stream) {
    reader.push(ByteView(&byte, 1));
    for (;;) {
      auto f = reader.next();
      ASSERT_TRUE(f.ok());
      if (!*f) break;
      lengths.push_back((*f)->body.size());
    }
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{32, 0, 1200, 33}));
  EXPECT_EQ(reader.buffered(), 0u);

  // An incomplete frame waits, and a following bad header is still refused
  // once it is reached.
  FrameReader partial(FrameDirection::ToEndpoint);
  // Declares a 100-byte body but carries only 50 bytes, so next() reports nothing yet rather than
  // an error.
  Bytes cut = frame(0x06, 100, 50);
  partial.push(cut);
  auto none = partial.next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  Bytes rest(50, 1);
  // 0x02 (ANSWER) is a to-relay type, so once the 100-byte DELIVER completes, the next call fails
  // on this header.
  append(rest, frame(0x02, 96));
  partial.push(rest);
  ASSERT_TRUE(partial.next().ok());
  EXPECT_FALSE(partial.next().ok());
}

// Forty 1200-byte DELIVER frames are followed by the header and 10 body bytes of a 1000-byte one.
// Reading consumes the whole frames, but storage keeps every byte read until shed() releases what
// was consumed.
TEST(RelayFrames, ShedKeepsOnlyTheIncompleteFrame) {
  FrameReader reader(FrameDirection::ToEndpoint);
  Bytes burst;
  for (int i = 0; i < 40; ++i) append(burst, frame(0x06, 1200));
  append(burst, frame(0x06, 1000, 10));
  reader.push(burst);
  int whole = 0;
  for (;;) {
    auto f = reader.next();
    ASSERT_TRUE(f.ok());
    if (!*f) break;
    ++whole;
  }
  EXPECT_EQ(whole, 40);
  // The 48 kB read is kept for the next one until shed; then only the 13
  // bytes of the frame begun stay.
  const std::size_t held = reader.storage();
  // The burst is 40 × 1203 + 13 = 48133 bytes, and storage holds at least that much.
  EXPECT_GE(held, burst.size());
  // shed() returns the number of bytes it released, so a second call with nothing consumed returns
  // 0.
  EXPECT_EQ(reader.shed(), held - 13);
  EXPECT_EQ(reader.buffered(), 13u);
  EXPECT_EQ(reader.storage(), 13u);
  EXPECT_EQ(reader.shed(), 0u);

  // The frame completes as it would have.
  reader.push(Bytes(990, 0xAB));
  auto rest = reader.next();
  ASSERT_TRUE(rest.ok() && *rest);
  EXPECT_EQ((*rest)->body.size(), 1000u);
  // With no partial frame left, shedding leaves no storage at all.
  ASSERT_TRUE(reader.next().ok());
  reader.shed();
  EXPECT_EQ(reader.storage(), 0u);
}

// A SEND for a 3-byte packet is header 0x05 with length 35 (32 id bytes + 3), then the id, then
// the packet; packet_frame_size(3) gives the same total of 38.
TEST(RelayFrames, PacketFrameLayout) {
  const auto key = test_key(3);
  Bytes out;
  const Bytes packet = {9, 8, 7};
  write_packet_frame(out, FrameType::Send, key.id, packet);
  Bytes expected = {0x05, 0x00, 35};
  append(expected, key.id.key);
  append(expected, packet);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), packet_frame_size(packet.size()));
}

// Runs one EndpointSession against bytes from the relay; the events it gave
// as text, "error: ..." last when it failed.
std::vector<std::string> endpoint_events(const Bytes& from_relay, Bytes& out) {
  const auto key = test_key(1);
  EndpointSession session(key.seed, key.id);
  session.push(from_relay);
  std::vector<std::string> events;
  for (;;) {
    auto event = session.next(out);
    if (!event) {
      events.push_back("error: " + event.error().text());
      return events;
    }
    if (!*event) return events;
    if ((*event)->kind == EndpointSession::Event::Kind::Online) {
      events.push_back("online");
    } else {
      events.push_back("packet " + std::to_string((*event)->packet.size()) + " from " +
                       (*event)->from.hex().substr(0, 4));
    }
  }
}

// A lone CHALLENGE yields no event, only the ANSWER written to out.
TEST(RelaySessions, EndpointAnswersTheChallengeWithItsSignature) {
  const auto key = test_key(1);
  const Bytes32 challenge = filled(0x5A);
  Bytes from_relay;
  write_frame(from_relay, FrameType::Challenge, challenge);
  Bytes out;
  EXPECT_TRUE(endpoint_events(from_relay, out).empty());

  // The answer: the id, then a signature over the label, a NUL and the
  // challenge, nothing else.
  ASSERT_EQ(out.size(), FRAME_HEADER_SIZE + ANSWER_SIZE);
  EXPECT_EQ(out[0], 0x02);
  // The id starts at byte 3, after the header; the signature starts at byte 35, after the id, and
  // must verify under the id as a public key.
  EXPECT_TRUE(std::equal(key.id.key.begin(), key.id.key.end(), out.begin() + 3));
  std::string signed_text("TavixNet/RelayLinkChallenge/v1");
  signed_text.push_back('\0');
  Bytes signed_bytes = to_bytes(signed_text);
  append(signed_bytes, challenge);
  EXPECT_EQ(challenge_message(challenge), signed_bytes);
  EXPECT_TRUE(crypto::ed25519_verify(key.id.key, signed_bytes, ByteView(out).subspan(35)));
}

// The order is CHALLENGE, then ACCEPTED (event "online"), then DELIVER packets. REFUSED after the
// challenge gives its own error; any other frame in the wrong state ends the session with the
// out-of-order error, after whatever events came before it.
TEST(RelaySessions, EndpointEventsInOrder) {
  const auto peer = test_key(2);
  Bytes challenge;
  write_frame(challenge, FrameType::Challenge, filled(1));
  Bytes accepted;
  write_frame(accepted, FrameType::Accepted, {});
  Bytes refused;
  write_frame(refused, FrameType::Refused, {});
  Bytes deliver;
  write_packet_frame(deliver, FrameType::Deliver, peer.id, Bytes(10, 4));
  Bytes pong;
  write_frame(pong, FrameType::Pong, {});
  const std::string from = " from " + peer.id.hex().substr(0, 4);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) append(all, p);
    return all;
  };
  struct Case {
    Bytes input;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {cat({challenge, accepted, deliver, deliver}),
       {"online", "packet 10" + from, "packet 10" + from}},
      {cat({challenge, refused}), {"error: relay refused the endpoint"}},
      {cat({deliver}), {"error: relay link frame out of order"}},
      {cat({accepted}), {"error: relay link frame out of order"}},
      {cat({challenge, deliver}), {"error: relay link frame out of order"}},
      {cat({challenge, challenge}), {"error: relay link frame out of order"}},
      {cat({challenge, accepted, accepted}), {"online", "error: relay link frame out of order"}},
      {cat({challenge, accepted, challenge}), {"online", "error: relay link frame out of order"}},
      {cat({challenge, accepted, refused}), {"online", "error: relay link frame out of order"}},
      // A PONG is taken silently once online, and only then.
      {cat({challenge, accepted, pong, deliver, pong, pong}), {"online", "packet 10" + from}},
      {cat({pong}), {"error: relay link frame out of order"}},
      {cat({challenge, pong}), {"error: relay link frame out of order"}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(endpoint_events(c.input, out), c.events);
  }
}

// Only a signature over this challenge's message, made by the key the answer names, is accepted. A
// signature for another challenge, by another key, with a flipped bit, or under an id that is not
// a usable key is refused: REFUSED is written and the session stays refused.
TEST(RelaySessions, RelayAcceptsOnlyAValidAnswer) {
  const auto key = test_key(1);
  const auto other = test_key(2);
  const Bytes32 challenge = filled(0x33);
  const Bytes message = challenge_message(challenge);
  const Bytes good = crypto::ed25519_sign(key.seed, message).take();
  const Bytes for_other_challenge =
      crypto::ed25519_sign(key.seed, challenge_message(filled(0x34))).take();
  const Bytes by_other_key = crypto::ed25519_sign(other.seed, message).take();
  Bytes flipped = good;
  flipped[5] ^= 1;
  Bytes32 small_order{};  // the neutral point: no key
  small_order[0] = 1;

  auto answer = [](const Bytes32& id, const Bytes& signature) {
    Bytes body(id.begin(), id.end());
    append(body, signature);
    Bytes out;
    write_frame(out, FrameType::Answer, body);
    return out;
  };
  struct Case {
    const char* name;
    Bytes input;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", answer(key.id.key, good), true},
      {"another challenge", answer(key.id.key, for_other_challenge), false},
      {"another key", answer(key.id.key, by_other_key), false},
      {"flipped bit", answer(key.id.key, flipped), false},
      {"not a key", answer(small_order, good), false},
  };
  for (const Case& c : cases) {
    RelaySession session(challenge);
    Bytes out;
    // start() writes the CHALLENGE frame, 3 + 32 bytes; out is then cleared, so only the verdict
    // is compared below.
    session.start(out);
    ASSERT_EQ(out.size(), FRAME_HEADER_SIZE + CHALLENGE_SIZE) << c.name;
    out.clear();
    session.push(c.input);
    auto event = session.next(out);
    Bytes verdict;
    if (c.accepted) {
      ASSERT_TRUE(event.ok()) << c.name << ": " << event.error().text();
      ASSERT_TRUE(*event);
      EXPECT_EQ((*event)->kind, RelaySession::Event::Kind::Accepted);
      EXPECT_EQ((*event)->id, key.id);
      EXPECT_EQ(session.endpoint(), key.id);
      write_frame(verdict, FrameType::Accepted, {});
    } else {
      ASSERT_FALSE(event.ok()) << c.name;
      EXPECT_EQ(event.error().text(), "relay link answer refused");
      EXPECT_EQ(session.state(), RelaySession::State::Refused);
      write_frame(verdict, FrameType::Refused, {});
      // Nothing more is read.
      EXPECT_FALSE(session.next(out).ok());
    }
    EXPECT_EQ(out, verdict) << c.name;
  }
}

// A correctly signed answer from an id that the LinkAdmission rejects gets REFUSED and the
// capacity error instead of ACCEPTED.
TEST(RelaySessions, RelayRefusesAValidAnswerWithoutRoom) {
  struct Room final : LinkAdmission {
    bool admits(const EndpointId& id) const override { return id == allowed; }
    EndpointId allowed;
  };
  const auto key = test_key(1);
  const Bytes32 challenge = filled(0x35);
  const Bytes answer = answer_frame(key, challenge);
  Bytes accepted;
  write_frame(accepted, FrameType::Accepted, {});
  Bytes refused;
  write_frame(refused, FrameType::Refused, {});

  Room room;
  for (const bool has_room : {false, true}) {
    // The first pass admits only key 2, so key 1 is turned away; the second pass admits key 1.
    room.allowed = has_room ? key.id : test_key(2).id;
    RelaySession session(challenge, &room);
    session.push(answer);
    Bytes out;
    auto event = session.next(out);
    if (has_room) {
      ASSERT_TRUE(event.ok() && *event);
      EXPECT_EQ((*event)->id, key.id);
      EXPECT_EQ(out, accepted);
    } else {
      ASSERT_FALSE(event.ok());
      EXPECT_EQ(event.error().text(), "relay link capacity");
      EXPECT_EQ(session.state(), RelaySession::State::Refused);
      EXPECT_EQ(out, refused);
    }
  }
}

// Before acceptance only an ANSWER is in order; once accepted, PING and SEND become events.
TEST(RelaySessions, RelayOrderOfFrames) {
  const auto key = test_key(1);
  const auto peer = test_key(2);
  const Bytes32 challenge = filled(0x44);
  const Bytes answer = answer_frame(key, challenge);
  Bytes send;
  write_packet_frame(send, FrameType::Send, peer.id, Bytes(7, 1));
  Bytes ping;
  write_frame(ping, FrameType::Ping, {});

  {
    // A PING once online is the caller's to answer: the session writes
    // nothing for it.
    RelaySession session(challenge);
    Bytes in = answer;
    append(in, ping);
    append(in, send);
    session.push(in);
    Bytes out;
    // The first event is the acceptance; out is cleared, so any bytes written for the PING would
    // show up.
    ASSERT_TRUE(session.next(out).ok());
    out.clear();
    auto pinged = session.next(out);
    ASSERT_TRUE(pinged.ok() && *pinged);
    EXPECT_EQ((*pinged)->kind, RelaySession::Event::Kind::Ping);
    EXPECT_TRUE(out.empty());
    auto sent = session.next(out);
    ASSERT_TRUE(sent.ok() && *sent);
    EXPECT_EQ((*sent)->kind, RelaySession::Event::Kind::Send);
  }
  {
    // Sends right behind the answer are forwarded once it is accepted.
    RelaySession session(challenge);
    Bytes in = answer;
    append(in, send);
    session.push(in);
    Bytes out;
    auto first = session.next(out);
    ASSERT_TRUE(first.ok() && *first);
    auto second = session.next(out);
    ASSERT_TRUE(second.ok() && *second);
    EXPECT_EQ((*second)->kind, RelaySession::Event::Kind::Send);
    EXPECT_EQ((*second)->id, peer.id);
    EXPECT_EQ((*second)->packet.size(), 7u);
  }
  // A SEND or PING before any answer, and a second ANSWER after acceptance, must each end in the
  // out-of-order error; the loop drains events until an error appears or nothing whole is left.
  for (const Bytes& bad : {send, ping, [&] {
         Bytes twice = answer;
         append(twice, answer);
         return twice;
       }()}) {
    RelaySession session(challenge);
    session.push(bad);
    Bytes out;
    Result<std::optional<RelaySession::Event>> event = std::optional<RelaySession::Event>();
    do {
      event = session.next(out);
    } while (event.ok() && *event);
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error().text(), "relay link frame out of order");
  }
}

// Drives both sides against each other through two buffers: CHALLENGE to the endpoint, ANSWER
// back, ACCEPTED to the endpoint. After that the endpoint is online and writes nothing more.
TEST(RelaySessions, EndpointAndRelayTalk) {
  const auto key = test_key(9);
  RelaySession relay(filled(0x77));
  EndpointSession endpoint(key.seed, key.id);
  Bytes to_endpoint;
  relay.start(to_endpoint);
  Bytes to_relay;
  endpoint.push(to_endpoint);
  to_endpoint.clear();
  ASSERT_TRUE(endpoint.next(to_relay).ok());
  relay.push(to_relay);
  auto accepted = relay.next(to_endpoint);
  ASSERT_TRUE(accepted.ok() && *accepted);
  EXPECT_EQ((*accepted)->id, key.id);
  endpoint.push(to_endpoint);
  to_relay.clear();
  auto online = endpoint.next(to_relay);
  ASSERT_TRUE(online.ok() && *online);
  EXPECT_TRUE(endpoint.online());
  EXPECT_TRUE(to_relay.empty());
}

using Clock = LinkKeepalive::Clock;
using namespace std::chrono_literals;

// With the default interval and timeout, a PING falls due after 20 s without a read, and the link
// is Dead 10 s after an unanswered PING. heard() moves wake() to one interval after the read.
TEST(RelayKeepalive, PingsAfterSilenceAndGivesUpWhenUnanswered) {
  const Clock::time_point t0{};  // the clock is the test's
  struct Step {
    std::chrono::milliseconds at;
    enum { Poll, Heard } what;
    LinkKeepalive::Due due;  // for Poll
  };
  using Due = LinkKeepalive::Due;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the busy case the last read is at 45 s, so the PING falls due at 45 + 20 = 65 s. In the
  // late-timer case the first poll comes at 90 s, so the PING goes then and Dead comes at 90 + 10
  // = 100 s, counted from the PING.
  const Case cases[] = {
      {"quiet link pings once, then gives up",
       {{19'999ms, Step::Poll, Due::Nothing},
        {20'000ms, Step::Poll, Due::Ping},
        {20'001ms, Step::Poll, Due::Nothing},
        {29'999ms, Step::Poll, Due::Nothing},
        {30'000ms, Step::Poll, Due::Dead}}},
      {"an answer puts the next ping an interval after it",
       {{20'000ms, Step::Poll, Due::Ping},
        {20'050ms, Step::Heard, Due::Nothing},
        {30'000ms, Step::Poll, Due::Nothing},
        {40'049ms, Step::Poll, Due::Nothing},
        {40'050ms, Step::Poll, Due::Ping}}},
      {"any read keeps a busy link from pinging",
       {{15'000ms, Step::Heard, Due::Nothing},
        {30'000ms, Step::Heard, Due::Nothing},
        {45'000ms, Step::Heard, Due::Nothing},
        {64'999ms, Step::Poll, Due::Nothing},
        {65'000ms, Step::Poll, Due::Ping}}},
      {"a late timer still waits the whole timeout for the answer",
       {{90'000ms, Step::Poll, Due::Ping},
        {99'999ms, Step::Poll, Due::Nothing},
        {100'000ms, Step::Poll, Due::Dead}}},
  };
  for (const Case& c : cases) {
    LinkKeepalive keepalive(t0);
    EXPECT_EQ(keepalive.wake(), t0 + KEEPALIVE_INTERVAL) << c.name;
    for (const Step& step : c.steps) {
      if (step.what == Step::Heard) {
        keepalive.heard(t0 + step.at);
        EXPECT_EQ(keepalive.wake(), t0 + step.at + KEEPALIVE_INTERVAL) << c.name;
      } else {
        EXPECT_EQ(keepalive.poll(t0 + step.at), step.due) << c.name << " at " << step.at.count();
      }
    }
  }
}

TEST(RelayKeepalive, WakeComesNoLaterThanWhatFallsDue) {
  // An interval shorter than the timeout: the answer to a PING makes the
  // next one due before the timeout would have, and a driver that sleeps
  // until wake() must not miss it.
  const Clock::time_point t0{};
  // An interval of 1 s with a timeout of 10 s.
  LinkKeepalive keepalive(t0, 1s, 10s);
  EXPECT_EQ(keepalive.wake(), t0 + 1s);
  ASSERT_EQ(keepalive.poll(t0 + 1s), LinkKeepalive::Due::Ping);
  // After a PING, wake() is one interval later (2 s), well before the 11 s deadline.
  EXPECT_EQ(keepalive.wake(), t0 + 2s);
  keepalive.heard(t0 + 1050ms);
  EXPECT_EQ(keepalive.poll(t0 + 2s), LinkKeepalive::Due::Nothing);
  // The answer at 1.05 s moves the next PING to 2.05 s, and wake() follows it.
  EXPECT_EQ(keepalive.wake(), t0 + 2050ms);
  ASSERT_EQ(keepalive.poll(t0 + 2050ms), LinkKeepalive::Due::Ping);
  // Unanswered, the link still lasts the whole timeout.
  for (auto at : {3050ms, 5000ms, 12'049ms}) {
    EXPECT_EQ(keepalive.poll(t0 + at), LinkKeepalive::Due::Nothing) << at.count();
  }
  // The PING at 2.05 s goes unanswered; polls in between report Nothing rather than another PING,
  // and the link is Dead at 2.05 + 10 = 12.05 s.
  EXPECT_EQ(keepalive.poll(t0 + 12'050ms), LinkKeepalive::Due::Dead);
}

}  // namespace
}  // namespace pt::p2p
