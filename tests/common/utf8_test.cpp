#include <gtest/gtest.h>

#include "common/utf8.h"

namespace pt {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy(as_bytes("ok \xC3\xA9")), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy(as_bytes("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal part: one replacement.
  EXPECT_EQ(utf8_lossy(as_bytes("\xE2\x82" "x")), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_lossy(as_bytes("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pt
