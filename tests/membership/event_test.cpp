/*
 * Checks the bytes an Event is hashed and signed over, and the checks built on them.
 * event_signing_bytes lays out a domain prefix, thread, author, parent count, parents, payload
 * length and payload, and refuses bad shapes. verify_event tests binding, shape, content hash and
 * signature in that order and returns the first failure's text. verify_event_strict must answer as
 * verify_event followed by verify_strict, and give the same answers on a second pass over the same
 * StrictKeys.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/crypto.h"
#include "membership/event.h"
#include "membership/strict.h"
#include "membership/log_builders.h"

namespace pt {
namespace {

using testing::filled;
using testing::neutral_r_signature;
using testing::test_key;
using testing::TestKey;
using testing::signed_event;
using testing::THREAD;

// Builds n parents filled with 1, 2, ..., n, strictly ascending as the shape rule demands; the
// byte cast keeps them distinct only for n up to 255.
std::vector<Bytes32> ascending(std::size_t n) {
  std::vector<Bytes32> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(filled(static_cast<std::uint8_t>(i + 1)));
  return out;
}

// With no parents and no payload, the bytes are a 24-byte prefix, the thread at 24..56, the author
// at 56..88 and two zero 4-byte big-endian counts. Id and signature are left out, so their odd
// values change nothing.
TEST(EventSigningBytes, Layout) {
  Event empty;
  empty.thread = THREAD;
  empty.author = filled(0x22);
  empty.id = filled(0x33);        // not covered
  empty.signature = Bytes(64, 4);  // not covered
  auto bytes = event_signing_bytes(empty);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 96u);
  EXPECT_EQ(as_text(ByteView(*bytes).first(24)), std::string_view("TavixNet/ThreadEvent/v1\0", 24));
  EXPECT_EQ(Bytes(bytes->begin() + 24, bytes->begin() + 56), Bytes(32, 0x11));
  EXPECT_EQ(Bytes(bytes->begin() + 56, bytes->begin() + 88), Bytes(32, 0x22));
  EXPECT_EQ(hex_encode(ByteView(*bytes).subspan(88)), "0000000000000000");

  // Computed outside this code with Python's hashlib and cryptography:
  //   sha256(b"TavixNet/ThreadEvent/v1\0" + b"\x11" * 32 + pub(1)
  //          + (2).to_bytes(4, "big") + b"\x01" * 32 + b"\x02" * 32
  //          + (5).to_bytes(4, "big") + b"hello")
  // with pub(1) the key of test_key(1).
  Event e = signed_event(test_key(1), ascending(2), to_bytes("hello"));
  auto two = event_signing_bytes(e);
  ASSERT_TRUE(two.ok());
  // Two parents and five payload bytes give 96 + 64 + 5 = 165. The parent count sits at 88, and
  // the payload length follows the two parents, at 92 + 64 = 156.
  EXPECT_EQ(two->size(), 96u + 64 + 5);
  EXPECT_EQ(hex_encode(ByteView(*two).subspan(88, 4)), "00000002");
  EXPECT_EQ(hex_encode(ByteView(*two).subspan(156, 4)), "00000005");
  // The id that signed_event stores is the SHA-256 of these bytes, so it must match the value
  // computed outside.
  EXPECT_EQ(hex32(e.id), "70aef1924bd6fc0f7aab6a78e6664cf4c4c5533783a237904358a6ababba21a1");
}

// Parents may number at most eight and must be strictly ascending, compared byte by byte down to
// the last one. The payload may reach MAX_EVENT_PAYLOAD but not exceed it, and every refusal
// shares one message.
TEST(EventSigningBytes, ShapeLimits) {
  Event base;
  base.thread = THREAD;
  struct Case {
    const char* name;
    std::vector<Bytes32> parents;
    std::size_t payload;
    bool ok;
  };
  const Case cases[] = {
      {"eight parents", ascending(8), 0, true},
      {"nine parents", ascending(9), 0, false},
      {"largest payload", {}, MAX_EVENT_PAYLOAD, true},
      {"payload one over", {}, MAX_EVENT_PAYLOAD + 1, false},
      {"equal parents", {filled(1), filled(1)}, 0, false},
      {"descending parents", {filled(2), filled(1)}, 0, false},
      {"last byte decides", {filled(1), [] { Bytes32 b = filled(1); b[31] = 0; return b; }()}, 0,
       false},
  };
  for (const auto& c : cases) {
    Event e = base;
    e.parents = c.parents;
    e.payload = Bytes(c.payload, 0x61);
    auto bytes = event_signing_bytes(e);
    EXPECT_EQ(bytes.ok(), c.ok) << c.name;
    if (bytes.ok()) {
      // An accepted shape sizes as 96 fixed bytes plus 32 per parent plus the payload, so eight
      // parents give 352.
      EXPECT_EQ(bytes->size(), 96 + 32 * c.parents.size() + c.payload) << c.name;
    } else {
      EXPECT_EQ(bytes.error(), Error::other("invalid event shape")) << c.name;
    }
  }
}

// Each faulty Event keeps the other checks passing where it can, and the cases with two faults
// show which check runs first. The order is binding (thread, 64-byte signature, own id not among
// the parents), then shape, then content hash, then signature.
TEST(VerifyEvent, ChecksInOrder) {
  const TestKey author = test_key(4);
  const Event good = signed_event(author, ascending(2), to_bytes("a message"));

  // Hash and signature are right for its own Thread: only the binding is wrong.
  const Event other_thread = signed_event(author, good.parents, good.payload, filled(0x12));
  Event short_signature = good;
  short_signature.signature.pop_back();
  Event long_signature = good;
  long_signature.signature.push_back(0);
  Event own_parent = good;
  own_parent.parents = {good.id};
  Event own_parent_bad_shape = good;  // nine parents, one of them its id
  own_parent_bad_shape.parents = ascending(8);
  own_parent_bad_shape.parents.push_back(good.id);
  Event other_thread_bad_shape = other_thread;  // the binding is checked first
  other_thread_bad_shape.parents = ascending(9);
  // Signed with no parents and then given nine, so the binding passes and the shape is the first
  // check to fail.
  Event nine = signed_event(author, {}, {});
  nine.parents = ascending(9);
  Event changed_payload = good;
  changed_payload.payload[0] ^= 1;
  Event changed_and_rehashed = changed_payload;
  // Rehashing the changed payload passes the hash check, which leaves the old signature to fail.
  changed_and_rehashed.id = crypto::sha256(*event_signing_bytes(changed_payload));
  Event other_signer = good;
  other_signer.signature = test_key(5).sign(*event_signing_bytes(good));
  Event other_author = good;
  other_author.author = test_key(5).public_key;
  // The id is recomputed for the new author, so only the signature, still made by key 4, is wrong.
  other_author.id = crypto::sha256(*event_signing_bytes(other_author));

  struct Case {
    const char* name;
    const Event& event;
    const char* text;
  };
  const Case cases[] = {
      {"valid", good, nullptr},
      {"valid, no parents, empty payload", signed_event(author, {}, {}), nullptr},
      {"other thread", other_thread, "event binding"},
      {"other thread, before the shape", other_thread_bad_shape, "event binding"},
      {"63-byte signature", short_signature, "event binding"},
      {"65-byte signature", long_signature, "event binding"},
      {"own id as parent", own_parent, "event binding"},
      {"own id as parent, before the shape", own_parent_bad_shape, "event binding"},
      {"nine parents", nine, "invalid event shape"},
      {"payload changed", changed_payload, "content hash mismatch"},
      {"payload and id changed", changed_and_rehashed, "invalid signature"},
      {"signed by another key", other_signer, "invalid signature"},
      {"author replaced", other_author, "invalid signature"},
  };
  for (const auto& c : cases) {
    Status s = verify_event(c.event, THREAD);
    ASSERT_EQ(s.ok(), c.text == nullptr) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind(), ErrorKind::Other) << c.name;
      EXPECT_EQ(s.error().text(), c.text) << c.name;
    }
  }
}

// The check of a saved or received Event verifies a good signature once; its
// answers are those of verify_event and then verify_strict, also for the
// signatures that only one of the two refuses.
TEST(VerifyEventStrict, AnswersAsBothChecksInTurn) {
  const TestKey author = test_key(4);
  const Event good = signed_event(author, ascending(2), to_bytes("a message"));
  const Bytes signed_bytes = *event_signing_bytes(good);
  Event other_thread = good;
  other_thread.thread = filled(0x12);
  Event changed_payload = good;
  changed_payload.payload[0] ^= 1;
  // Flipping a bit in the second half of the signature changes S.
  Event one_bit_of_s = good;
  one_bit_of_s.signature[40] ^= 1;
  Event neutral_r = good;  // the plain equation holds
  // neutral_r_signature gives a signature whose R is the neutral point yet which satisfies the
  // plain equation, so only the strict check refuses it.
  neutral_r.signature = neutral_r_signature(author, signed_bytes);
  Event s_plus_l = good;  // the same scalar, not reduced
  const Bytes32 order_l = *parse_hex32(
      "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // sodium_add adds the two 32-byte little-endian numbers into the first, so S + L is the same
  // scalar modulo the group order without being its reduced form.
  sodium_add(s_plus_l.signature.data() + 32, order_l.data(), 32);
  Event mixed_author = good;  // a canonical key with an order-2 part
  const Bytes32 order_two = *parse_hex32(
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // crypto_core_ed25519_add returns 0 on success. The id and signature are then rebuilt, so only
  // the key's order-2 part is at fault.
  ASSERT_EQ(crypto_core_ed25519_add(mixed_author.author.data(), author.public_key.data(),
                                    order_two.data()),
            0);
  mixed_author.id = crypto::sha256(*event_signing_bytes(mixed_author));
  mixed_author.signature = author.sign(*event_signing_bytes(mixed_author));

  const struct {
    const char* name;
    const Event& event;
    const char* text;
  } cases[] = {
      {"valid", good, nullptr},
      {"other thread", other_thread, "event binding"},
      {"payload changed", changed_payload, "content hash mismatch"},
      {"one bit of S", one_bit_of_s, "invalid signature"},
      {"R neutral, plain equation holds", neutral_r, "strict signature encoding"},
      {"S + L", s_plus_l, "invalid signature"},
      {"author with order-2 part", mixed_author, "invalid signature"},
  };
  // One StrictKeys serves both rounds, so the second round sees whatever the first left in it and
  // must still answer alike.
  StrictKeys known;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::string reference = "accepted";
      // The reference runs the two checks in turn: verify_event's text if it refuses, else
      // verify_strict's text if that refuses, else accepted.
      if (Status plain = verify_event(c.event, THREAD); !plain) {
        reference = plain.error().text();
      } else if (const char* refused = verify_strict(
                     c.event.author, *event_signing_bytes(c.event), c.event.signature)) {
        reference = refused;
      }
      auto got = verify_event_strict(c.event, THREAD, known);
      // An error holds verify_event's refusal; a value holds verify_strict's refusal text, or null
      // when the Event is accepted.
      const std::string text = !got ? got.error().text() : *got ? *got : "accepted";
      EXPECT_EQ(text, c.text ? c.text : "accepted") << c.name << " round " << round;
      EXPECT_EQ(text, reference) << c.name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace pt
