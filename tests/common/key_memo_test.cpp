#include "common/key_memo.h"

#include <atomic>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace pt {
namespace {

std::atomic<std::size_t> checks{0};

// Passes the keys whose first byte is even, and counts its calls.
bool even_first_byte(const Bytes32& key) {
  checks.fetch_add(1);
  return key[0] % 2 == 0;
}

Bytes32 key_of(std::size_t n) {
  Bytes32 key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  return key;
}

TEST(PassedKeys, AnswersAsTheCheckAndRemembersOnlyPasses) {
  PassedKeys memo;
  std::vector<Bytes32> keys;
  for (std::size_t n = 0; n < 40; ++n) keys.push_back(key_of(n));  // enough for threads

  checks = 0;
  std::vector<char> first = memo.passes_all(keys, even_first_byte);
  ASSERT_EQ(first.size(), keys.size());
  for (std::size_t n = 0; n < keys.size(); ++n) EXPECT_EQ(first[n] != 0, n % 2 == 0) << n;
  EXPECT_EQ(checks.load(), keys.size());

  // Passes are a lookup now; every refusal is checked again, one at a time
  // or all together.
  checks = 0;
  EXPECT_EQ(memo.passes_all(keys, even_first_byte), first);
  EXPECT_EQ(checks.load(), keys.size() / 2);
  checks = 0;
  EXPECT_TRUE(memo.passes(keys[2], even_first_byte));
  EXPECT_FALSE(memo.passes(keys[3], even_first_byte));
  EXPECT_EQ(checks.load(), 1u);

  // One at a time, a pass is remembered for the whole set as well.
  PassedKeys other;
  checks = 0;
  EXPECT_TRUE(other.passes(keys[4], even_first_byte));
  EXPECT_EQ(other.passes_all(keys, even_first_byte), first);
  EXPECT_EQ(checks.load(), keys.size());  // keys[4] once, the others in the set
}

TEST(PassedKeys, ItsMemoryIsBoundedAndADroppedKeyIsCheckedAgain) {
  PassedKeys memo;
  std::vector<Bytes32> keys;
  for (std::size_t n = 0; n < 3000; n += 2) keys.push_back(key_of(n));  // 1500 passing keys
  memo.passes_all(keys, even_first_byte);
  checks = 0;
  EXPECT_TRUE(memo.passes(keys.front(), even_first_byte));
  EXPECT_EQ(checks.load(), 1u);  // emptied when full, so checked again
  EXPECT_TRUE(memo.passes(keys.back(), even_first_byte));
  EXPECT_EQ(checks.load(), 1u);  // added after the set was emptied
}

}  // namespace
}  // namespace pt
