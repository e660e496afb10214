/*
 * Tests the writer functions that append JSON text to a string, and the *_value builders that
 * produce nlohmann::json. Exact output is checked for byte arrays, fixed 32-byte arrays, their
 * lists, pairs, u64 limits and escaped strings. Several cases are read back with Reader through
 * parse_all to show that the writer and the reader agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace pt::json {
namespace {

// Runs a writer on a string seeded with "x" and strips it. A writer that replaced the string
// instead of appending would lose its own first character and fail the comparison.
template <class F>
std::string written(F&& write) {
  std::string out = "x";  // writers append
  write(out);
  return out.substr(1);
}

TEST(JsonWriter, ByteArrays) {
  EXPECT_EQ(written([](std::string& o) { write_bytes(o, Bytes{}); }), "[]");
  EXPECT_EQ(written([](std::string& o) { write_bytes(o, Bytes{0, 9, 10, 99, 100, 255}); }),
            "[0,9,10,99,100,255]");
  Bytes32 value{};
  value[0] = 1;
  value[31] = 200;
  // 32 elements: 1, then thirty zeros, then 200.
  std::string expected = "[1";
  for (int i = 0; i < 30; ++i) expected += ",0";
  expected += ",200]";
  EXPECT_EQ(written([&](std::string& o) { write_bytes32(o, value); }), expected);
  EXPECT_EQ(written([](std::string& o) { write_optional_bytes32(o, std::nullopt); }), "null");
  EXPECT_EQ(written([](std::string& o) { write_bytes32_list(o, {}); }), "[]");
  EXPECT_EQ(written([](std::string& o) { write_bytes_list(o, {Bytes{}, Bytes{1, 2}}); }), "[[],[1,2]]");
  EXPECT_EQ(written([](std::string& o) { write_pair_list(o, {{Bytes{1}, Bytes{}}, {Bytes{}, Bytes{2}}}); }),
            "[[[1],[]],[[],[2]]]");
}

// Covers every byte value, including the boundaries where the decimal width changes: 9/10, 99/100
// and 255.
TEST(JsonWriter, EveryByteValueReadsBack) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text;
  write_bytes(text, all);
  auto back = parse_all(text, [](Reader& r) { return r.read_bytes(); });
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all);
}

TEST(JsonWriter, LargestUnsignedIntegerRoundTrips) {
  EXPECT_EQ(written([](std::string& o) { write_u64(o, 0); }), "0");
  EXPECT_EQ(written([](std::string& o) { write_u64(o, 18446744073709551615u); }), "18446744073709551615");
  EXPECT_EQ(parse_all("18446744073709551615", [](Reader& r) { return r.read_u64(); }).value(),
            18446744073709551615u);
}

TEST(JsonWriter, StringsAreEscapedAndReadBack) {
  // The NUL is appended separately because construction from a C string stops at the first NUL.
  // The '/' and the UTF-8 bytes are expected to pass through unescaped.
  const std::string text = std::string("q\"b\\n\n\t\r\b\f\x01\x1f/\xc3\xa9") + '\0';
  const std::string out = written([&](std::string& o) { write_string(o, text); });
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u001f/\xc3\xa9\\u0000\"");
  EXPECT_EQ(parse_all(out, [](Reader& r) { return r.read_string(); }).value(), text);
  // With true, no comma is written before the key; without it, a comma comes first. The expected
  // text shows this.
  EXPECT_EQ(written([](std::string& o) {
              write_key(o, "a", true);
              write_null(o);
              write_key(o, "b");
              write_u64(o, 1);
            }),
            "\"a\":null,\"b\":1");
}

TEST(JsonWriter, Values) {
  EXPECT_EQ(bytes_value(Bytes{}).dump(), "[]");
  EXPECT_EQ(bytes_value(Bytes{0, 255}).dump(), "[0,255]");
  // Bytes become unsigned numbers, not signed ones.
  EXPECT_TRUE(bytes_value(Bytes{7})[0].is_number_unsigned());
  EXPECT_TRUE(optional_bytes32_value(std::nullopt).is_null());
  EXPECT_EQ(bytes32_list_value({}).dump(), "[]");
  EXPECT_EQ(bytes_list_value({Bytes{1}, Bytes{}}).dump(), "[[1],[]]");
  Bytes32 v{};
  std::string compact;
  write_bytes32(compact, v);
  // The value form of a Bytes32 dumps to the same text the compact writer gives.
  EXPECT_EQ(bytes32_value(v).dump(), compact);
  EXPECT_EQ(optional_bytes32_value(v).dump(), compact);
}

}  // namespace
}  // namespace pt::json
