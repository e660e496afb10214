#include "p2p/endpoint_id.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/crypto.h"

namespace pt::p2p {
namespace {

std::string base32(const Bytes32& key, bool upper) {
  const char* alphabet = upper ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" : "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Bytes32 sample_key() {
  Bytes32 seed{};
  seed.fill(7);
  return crypto::ed25519_public(seed).take();
}

TEST(EndpointId, TextFormsOfAKey) {
  Bytes32 key = sample_key();
  std::string hex = hex32(key);
  for (const std::string& text : {hex, base32(key, true), base32(key, false)}) {
    auto id = parse_endpoint_id(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error().text();
    EXPECT_EQ(id->key, key);
    EXPECT_EQ(id->hex(), hex);
  }
}

TEST(EndpointId, RefusedTexts) {
  Bytes32 key = sample_key();
  std::string b32 = base32(key, true);
  std::string bad_tail = b32;
  // The last character carries 4 unused bits; setting one is not canonical.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  bad_tail.back() = alphabet[alphabet.find(b32.back()) | 1];
  Bytes32 small_order{};  // the neutral element
  small_order[0] = 1;
  Bytes32 off_curve{};
  off_curve[0] = 2;
  std::string upper_hex = hex32(key);
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(c));
  const std::string cases[] = {
      "",
      upper_hex,
      hex32(key).substr(1),
      hex32(key) + "0",
      b32.substr(0, 51),
      b32 + "=",
      bad_tail,
      std::string(64, 'g'),
      std::string(52, '1'),
      hex32(small_order),
      hex32(off_curve),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_endpoint_id(text).ok()) << text;
  }
}

// Keys are remembered once they pass; a refused key, or one a bit away from
// a remembered key, is checked again each time and gives the check's own
// verdict.
TEST(EndpointId, RememberedKeysAndTheirNeighbours) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes32 key = sample_key();
  std::vector<Bytes32> keys{key};
  for (std::size_t bit = 0; bit < 256; bit += 7) {
    Bytes32 near = key;
    near[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    keys.push_back(near);
  }
  Bytes32 neutral{};
  neutral[0] = 1;
  keys.push_back(neutral);
  bool some_refused = false;
  for (int round = 0; round < 3; ++round) {
    for (const Bytes32& k : keys) {
      const bool expected = crypto_core_ed25519_is_valid_point(k.data()) == 1;
      some_refused |= !expected;
      EXPECT_EQ(is_valid_endpoint_key(k), expected) << hex32(k) << " round " << round;
      EXPECT_EQ(parse_endpoint_id(hex32(k)).ok(), expected) << hex32(k);
    }
  }
  EXPECT_TRUE(some_refused);
  EXPECT_TRUE(is_valid_endpoint_key(key));
}

// Ids checked ahead in one batch, none of them seen before (valid keys, their
// neighbours, which are mostly no points, the neutral element, texts without
// a key), then each parsed: every answer is the point check's own, every
// text the one parsing gives alone.
TEST(EndpointId, KeysCheckedAheadParseAsAlone) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  const auto add = [&](const Bytes32& key, bool hexadecimal) {
    ids.push_back(hexadecimal ? hex32(key) : base32(key, false));
    const bool valid = crypto_core_ed25519_is_valid_point(key.data()) == 1;
    expected.push_back(valid ? hex32(key) : "invalid endpoint id key");
  };
  for (std::uint8_t n = 0; n < 8; ++n) {
    Bytes32 seed{};
    seed.fill(static_cast<std::uint8_t>(40 + n));
    Bytes32 key{};
    Bytes sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(key.data(), sk.data(), seed.data());
    add(key, n % 2 == 0);
    Bytes32 near = key;
    near[n] ^= 1;
    add(near, n % 2 == 1);
  }
  Bytes32 neutral{};
  neutral[0] = 1;
  add(neutral, true);
  ids.push_back("not an id");
  expected.push_back("invalid endpoint id length");
  ids.push_back(std::string(64, 'X'));
  expected.push_back("invalid endpoint id encoding");

  const std::vector<std::string_view> views(ids.begin(), ids.end());
  check_endpoint_keys_ahead(views);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto parsed = parse_endpoint_id(ids[i]);
      EXPECT_EQ(parsed ? parsed->hex() : parsed.error().text(), expected[i]) << ids[i];
    }
  }
  EXPECT_NE(std::count(expected.begin(), expected.end(), "invalid endpoint id key"), 0);
}

}  // namespace
}  // namespace pt::p2p
