#include <gtest/gtest.h>

#include <limits>

#include "mls/secret_tree.h"

namespace pt::mls {
namespace {

Secret root_secret() { return Secret(Bytes(32, 0x5a)); }

std::string key_hex(SecretTree& tree, std::uint32_t leaf, RatchetType type, std::uint32_t g) {
  auto k = tree.key(LeafIndex(leaf), type, g);
  return k.ok() ? hex_encode(k->key) : k.error().text();
}

// The keys do not depend on the order in which leaves are first used.
TEST(SecretTree, LeafOrderDoesNotMatter) {
  SecretTree a(5, root_secret()), b(5, root_secret());
  EXPECT_EQ(a.width(), 8u);
  std::vector<std::string> forward, backward(8);
  for (std::uint32_t i = 0; i < 8; ++i) forward.push_back(key_hex(a, i, RatchetType::Application, 0));
  for (std::uint32_t i = 8; i-- > 0;) backward[i] = key_hex(b, i, RatchetType::Application, 0);
  EXPECT_EQ(forward, backward);
  EXPECT_NE(forward[0], forward[1]);
  EXPECT_NE(key_hex(a, 0, RatchetType::Handshake, 0), forward[0]);
  EXPECT_EQ(key_hex(a, 8, RatchetType::Handshake, 0), "leaf outside the tree");
}

TEST(SecretTree, EachKeyOnceWithinToleranceAndForwardDistance) {
  SecretTree tree(2, root_secret());
  SecretTree reference(2, root_secret());
  const auto app = RatchetType::Application;
  // The reference hands out every generation in order.
  std::vector<std::string> expected;
  for (std::uint32_t g = 0; g <= 21; ++g) expected.push_back(key_hex(reference, 1, app, g));

  EXPECT_EQ(key_hex(tree, 1, app, 20), expected[20]);
  struct Case {
    std::uint32_t generation;
    std::string result;
  };
  const Case cases[] = {
      {20, "generation already used"},
      {17, expected[17]},            // skipped, within the tolerance
      {17, "generation already used"},
      {15, expected[15]},            // the oldest one kept
      {14, "generation too old"},
      {0, "generation too old"},
      {21 + SENDER_RATCHET_MAX_FORWARD + 1, "generation too far ahead"},
      {21, expected[21]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_hex(tree, 1, app, c.generation), c.result) << c.generation;
  }
  // The furthest allowed step from 22 is 22 + SENDER_RATCHET_MAX_FORWARD.
  auto far = tree.key(LeafIndex(1), app, 22 + SENDER_RATCHET_MAX_FORWARD);
  ASSERT_TRUE(far.ok()) << far.error().text();
  // The other ratchet of the leaf is untouched.
  EXPECT_EQ(key_hex(tree, 1, RatchetType::Handshake, 0),
            key_hex(reference, 1, RatchetType::Handshake, 0));
}

TEST(SecretTree, SendingTakesConsecutiveGenerations) {
  SecretTree sender(2, root_secret()), receiver(2, root_secret());
  for (std::uint32_t g = 0; g < 3; ++g) {
    auto k = sender.next_key(LeafIndex(0), RatchetType::Handshake);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->generation, g);
    EXPECT_EQ(hex_encode(k->nonce).size(), 2 * AEAD_NONCE_SIZE);
    EXPECT_EQ(hex_encode(k->key), key_hex(receiver, 0, RatchetType::Handshake, g));
  }
}

// A long jump keeps only the last SENDER_RATCHET_TOLERANCE skipped keys.
TEST(SecretTree, SkippedKeysStayBounded) {
  HashRatchet r;
  r.secret = root_secret();
  ASSERT_TRUE(r.take(SENDER_RATCHET_MAX_FORWARD).ok());
  ASSERT_EQ(r.kept.size(), SENDER_RATCHET_TOLERANCE);
  EXPECT_EQ(r.kept.front().generation, SENDER_RATCHET_MAX_FORWARD - SENDER_RATCHET_TOLERANCE);
  // Within five of 1003 and unused: 998, 999, 1001 and 1002.
  ASSERT_TRUE(r.take(SENDER_RATCHET_MAX_FORWARD + 3).ok());
  ASSERT_EQ(r.kept.size(), 4u);
  EXPECT_EQ(r.kept.front().generation, 998u);
  EXPECT_EQ(r.next_generation, SENDER_RATCHET_MAX_FORWARD + 4);
}

TEST(SecretTree, LastGenerationIsRefused) {
  HashRatchet r;
  r.secret = root_secret();
  r.next_generation = std::numeric_limits<std::uint32_t>::max() - 1;
  ASSERT_TRUE(r.take_next().ok());
  auto last = r.take_next();
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().text(), "generation limit reached");
}

// A stored tree's width is a power of two no wider than 32-bit node indices
// allow; anything else is refused before the tree math sees it.
TEST(SecretTree, StoredWidthIsBounded) {
  const std::uint32_t cases[][2] = {
      {0, 0}, {1, 1}, {3, 0}, {4, 1}, {1u << 31, 1}, {(1u << 31) + 1, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& [width, valid] : cases) {
    Writer w;
    w.u32(width);
    w.vector([](Writer&) {});  // no node secrets
    w.vector([](Writer&) {});  // no leaf ratchets
    ASSERT_TRUE(w.status().ok());
    auto tree = decode_all<SecretTree>(w.take());
    EXPECT_EQ(tree.ok(), valid == 1) << width;
    if (!tree.ok()) {
      EXPECT_EQ(tree.error().text(), "invalid secret tree") << width;
    }
  }
}

}  // namespace
}  // namespace pt::mls
