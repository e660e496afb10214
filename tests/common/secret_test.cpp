#include "common/secret.h"

#include <utility>

#include <gtest/gtest.h>

namespace pt {
namespace {

Bytes32 filled(std::uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

TEST(SecretKey, ClearAndMoveLeaveZeros) {
  SecretKey key(filled(7));
  EXPECT_EQ(key.bytes(), filled(7));
  SecretKey taken(std::move(key));
  EXPECT_EQ(taken.bytes(), filled(7));
  EXPECT_EQ(key.bytes(), Bytes32{});  // NOLINT: the moved-from state is the point

  SecretKey assigned;
  assigned = std::move(taken);
  EXPECT_EQ(assigned.bytes(), filled(7));
  EXPECT_EQ(taken.bytes(), Bytes32{});  // NOLINT

  assigned.clear();
  EXPECT_EQ(assigned.bytes(), Bytes32{});
}

TEST(SecretKey, EqualityComparesEveryByte) {
  Bytes32 last = filled(1);
  last[31] = 2;
  EXPECT_EQ(SecretKey(filled(1)), SecretKey(filled(1)));
  EXPECT_FALSE(SecretKey(filled(1)) == SecretKey(last));
}

TEST(SecretBytes, GrowsAndConvertsLikeBytes) {
  SecretBytes buffer = to_secret(as_bytes("abc"));
  for (int i = 0; i < 1000; ++i) buffer.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(buffer.size(), 1003u);
  const ByteView view = buffer;
  EXPECT_EQ(as_text(view.first(3)), "abc");
}

TEST(SecretBytes, EqualsPlainBytesOfTheSameContent) {
  const SecretBytes secret = to_secret(as_bytes("abc"));
  EXPECT_TRUE(secret == to_bytes("abc"));
  EXPECT_FALSE(secret == to_bytes("abd"));
  EXPECT_FALSE(secret == to_bytes("ab"));
  EXPECT_FALSE(secret == Bytes{});
}

// The text is wiped where it lies when it dies: it must not move while it
// grows within the capacity it was made with.
TEST(SecretText, StaysInPlaceWithinItsCapacity) {
  SecretText text(4096);
  const char* const start = text.str().data();
  for (int i = 0; i < 4096; ++i) text.str() += static_cast<char>('a' + i % 26);
  EXPECT_EQ(text.str().data(), start);
  EXPECT_EQ(text.bytes().size(), 4096u);
  EXPECT_EQ(as_text(text.bytes().first(3)), "abc");
}

}  // namespace
}  // namespace pt
