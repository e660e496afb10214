#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "membership/strict.h"
#include "membership/test_keys.h"

namespace pt {
namespace {

using testing::neutral_r_signature;
using testing::test_key;
using testing::TestKey;

using testing::ed25519::BASE;
using testing::ed25519::from_hex;
using testing::ed25519::NEUTRAL;
using testing::ed25519::ORDER_L;
using testing::ed25519::ORDER_TWO;
using testing::ed25519::point_sum;
using testing::ed25519::s_of;
using testing::ed25519::with_r;
using testing::ed25519::with_s;

struct KeyCase {
  const char* name;
  Bytes32 key;
  bool strict;
};

TEST(StrictKey, EncodingsAndOrders) {
  const KeyCase cases[] = {
      {"generated key", test_key(1).public_key, true},
      {"base point", BASE, true},
      {"zero bytes, y = 0, order 4", Bytes32{}, false},
      {"neutral element", NEUTRAL, false},
      {"neutral with sign bit, x = 0",
       from_hex("0100000000000000000000000000000000000000000000000000000000000080"), false},
      {"order 2", ORDER_TWO, false},
      {"order 8",
       from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), false},
      {"y = p", from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       false},
      {"y = p + 3, decodes as y = 3",
       from_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"y = 3, canonical with a small-order part",
       from_hex("0300000000000000000000000000000000000000000000000000000000000000"), false},
      {"y = 2, no point", from_hex("0200000000000000000000000000000000000000000000000000000000000000"),
       false},
  };
  // A StrictKeys asked for every key, twice, answers as is_strict_key: it
  // remembers only the keys that passed.
  StrictKeys known;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(is_strict_key(c.key), c.strict) << c.name;
      EXPECT_EQ(known.check(c.key), c.strict) << c.name << " round " << round;
    }
  }
  // The same from a set that checked them all at once, each key twice and
  // enough of them to be checked on several threads, one held before.
  std::vector<Bytes32> keys;
  for (const auto& c : cases) keys.insert(keys.end(), {c.key, c.key});
  StrictKeys together;
  ASSERT_TRUE(together.check(cases[0].key));
  together.check_all(keys);
  together.check_all({});
  for (const auto& c : cases) EXPECT_EQ(together.check(c.key), c.strict) << c.name << " at once";
}

// More keys than the process remembers as strict, then the first of them and
// keys that are refused: the answers stay those of the full check.
TEST(StrictKey, AnswersStayTheSamePastTheRememberedKeys) {
  constexpr std::uint32_t KEYS = 1100;
  for (std::uint32_t n = 0; n < KEYS; ++n) ASSERT_TRUE(is_strict_key(test_key(n).public_key)) << n;
  for (std::uint32_t n : {0u, 1u, KEYS - 1}) EXPECT_TRUE(is_strict_key(test_key(n).public_key)) << n;
  EXPECT_FALSE(is_strict_key(ORDER_TWO));
  EXPECT_FALSE(is_strict_key(NEUTRAL));
  EXPECT_FALSE(is_strict_key(point_sum(test_key(0).public_key, ORDER_TWO)));
}

// P of prime order plus T = (0, -1) is a canonical point on the curve whose
// order is 2L; a library that skips the subgroup test accepts it.
TEST(StrictKey, RefusesPrimeOrderPointPlusSmallOrderPoint) {
  const Bytes32 order_four{};  // y = 0
  for (std::uint32_t n = 0; n < 8; ++n) {
    Bytes32 p = test_key(n).public_key;
    ASSERT_TRUE(is_strict_key(p)) << n;
    for (const Bytes32& t : {ORDER_TWO, order_four}) {
      Bytes32 mixed = point_sum(p, t);
      // Canonical: decoding and encoding again gives the same bytes.
      EXPECT_EQ(point_sum(mixed, NEUTRAL), mixed) << n;
      EXPECT_NE(mixed, p);
      EXPECT_FALSE(is_strict_key(mixed)) << n << " " << hex32(mixed);
    }
  }
}

class VerifyStrict : public ::testing::Test {
 protected:
  TestKey key = test_key(7);
  Bytes message = to_bytes("strict signatures");
  Bytes good = key.sign(message);
};

TEST_F(VerifyStrict, CasesInOrder) {
  Bytes32 s = s_of(good);
  Bytes32 s_top = s;
  s_top[31] |= 0x80;
  Bytes32 l_minus_one = ORDER_L;
  l_minus_one[0] -= 1;
  // S + L: the same scalar modulo L, not reduced.
  Bytes32 s_plus_l{};
  std::memcpy(s_plus_l.data(), s.data(), 32);
  sodium_add(s_plus_l.data(), ORDER_L.data(), 32);
  Bytes32 s_flipped = s;
  s_flipped[0] ^= 1;
  Bytes32 r{};
  std::memcpy(r.data(), good.data(), 32);
  Bytes other_message = message;
  other_message[3] ^= 0x10;
  Bytes neutral_r = neutral_r_signature(key, message);
  // The plain equation holds for it; only the strict R test refuses it.
  ASSERT_TRUE(crypto::ed25519_verify(key.public_key, message, neutral_r));

  struct Case {
    const char* name;
    Bytes32 key;
    Bytes message;
    Bytes signature;
    const char* expected;
  };
  const char* LENGTH = "signature length";
  const char* ENCODING = "strict signature encoding";
  const char* SIGNATURE = "signature";
  const Case cases[] = {
      {"valid", key.public_key, message, good, nullptr},
      {"valid over empty message", key.public_key, {}, key.sign({}), nullptr},
      {"63 bytes", key.public_key, message, Bytes(good.begin(), good.end() - 1), LENGTH},
      {"65 bytes", key.public_key, message, [&] { Bytes b = good; b.push_back(0); return b; }(),
       LENGTH},
      {"empty signature", key.public_key, message, {}, LENGTH},
      {"length before key", Bytes32{}, message, Bytes(63), LENGTH},
      {"zero key", Bytes32{}, message, good, ENCODING},
      {"neutral key", NEUTRAL, message, good, ENCODING},
      {"key with order-2 part", point_sum(key.public_key, ORDER_TWO), message, good, ENCODING},
      {"R neutral, plain equation holds", key.public_key, message, neutral_r, ENCODING},
      {"R of order 2", key.public_key, message, with_r(good, ORDER_TWO), ENCODING},
      {"R with order-2 part", key.public_key, message, with_r(good, point_sum(r, ORDER_TWO)),
       ENCODING},
      {"S = L", key.public_key, message, with_s(good, ORDER_L), ENCODING},
      {"S + L", key.public_key, message, with_s(good, s_plus_l), ENCODING},
      {"top bit of S", key.public_key, message, with_s(good, s_top), ENCODING},
      {"S = L - 1", key.public_key, message, with_s(good, l_minus_one), SIGNATURE},
      {"one bit of S", key.public_key, message, with_s(good, s_flipped), SIGNATURE},
      {"one bit of message", key.public_key, other_message, good, SIGNATURE},
      {"other signer", test_key(8).public_key, message, good, SIGNATURE},
  };
  const auto text = [](const char* refusal) { return std::string(refusal ? refusal : "accepted"); };
  // The keys remembered across the whole table change no answer.
  StrictKeys known;
  for (const auto& c : cases) {
    const char* got = verify_strict(c.key, c.message, c.signature);
    EXPECT_EQ(text(got), text(c.expected)) << c.name;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(text(verify_strict(c.key, c.message, c.signature, known)), text(c.expected))
          << c.name << " round " << round;
    }
    auto io = verify_strict_io(c.key, c.message, c.signature);
    EXPECT_EQ(io.ok(), c.expected == nullptr) << c.name;
    if (!io.ok() && c.expected) {
      EXPECT_EQ(io.error(), Error::other(c.expected)) << c.name;
    }
  }
}

TEST(UnixSeconds, WholeSecondsAndZeroBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch - seconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(500)), 0u);
  EXPECT_EQ(unix_seconds(epoch - hours(24 * 365 * 30)), 0u);
  EXPECT_EQ(unix_seconds(epoch), 0u);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1700000000)), 1700000000u);
  EXPECT_GT(unix_now(), 1700000000u);
}

}  // namespace
}  // namespace pt
