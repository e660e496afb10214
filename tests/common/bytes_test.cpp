/*
 * Tests hex encoding and strict 32-byte hex parsing, the value of a single hex digit, Error texts
 * with their context and kinds, and how PT_ASSIGN_OR_RETURN propagates the first failing Result.
 */
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/hex_digit.h"
#include "common/result.h"

namespace pt {
namespace {

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  Bytes32 zero{};
  EXPECT_EQ(hex32(zero), std::string(64, '0'));
  Bytes32 ff;
  ff.fill(0xff);
  EXPECT_EQ(hex32(ff), std::string(64, 'f'));
  // Parsing accepts uppercase even though hex32 writes lowercase.
  EXPECT_EQ(parse_hex32(std::string(64, 'F')), ff);
  // Both a length one short and one long, and a single non-hex character, give nullopt.
  EXPECT_EQ(parse_hex32(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(parse_hex32(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(parse_hex32(std::string(63, 'a') + "g"), std::nullopt);
  EXPECT_EQ(hex_encode(Bytes{0x01, 0xab}), "01ab");
}

TEST(Hex, DigitValuesOfEitherCaseAndNothingElse) {
  // Each digit range and the characters just outside it.
  const std::pair<int, int> cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
      {':', -1}, {'`', -1},  {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {0, -1},
      {-1, -1},  {0xB0, -1}, {'0' + 0x100, -1},
  };
  // The inputs -1, 0xB0 and '0' + 0x100 (304) are all refused, so the value is not reduced modulo
  // 256 before the check.
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << c;
  // A byte above 0x7F, whatever the signedness of char.
  EXPECT_EQ(hex_digit_value(static_cast<char>(0xB0)), -1);
  int digits = 0;
  for (int c = 0; c < 256; ++c) digits += hex_digit_value(c) >= 0;
  // 22 is 10 decimal digits plus 6 lowercase and 6 uppercase letters.
  EXPECT_EQ(digits, 22);
}

TEST(Error, TextsAndContext) {
  EXPECT_EQ(Error::write_zero().text(), "failed to write whole buffer");
  EXPECT_EQ(Error::other("x").context("sign: ").text(), "sign: x");
  EXPECT_EQ(Error::json("missing field `a`", 1, 2).text(), "missing field `a` at line 1 column 2");
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Os);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.text(), "No such file or directory");
}

Result<int> half(int v) {
  if (v % 2) return Error::other("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  PT_ASSIGN_OR_RETURN(int h, half(v));
  PT_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  // For 8: half gives 4, then half gives 2.
  EXPECT_EQ(*quarter(8), 2);
  // For 6: half(6) gives 3, and half(3) fails with "odd", which quarter returns as it is.
  EXPECT_EQ(quarter(6).error().text(), "odd");
  Result<std::string, std::string> s = Err{std::string("bad")};
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "bad");
}

}  // namespace
}  // namespace pt
