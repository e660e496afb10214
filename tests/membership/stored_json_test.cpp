/*
 * Checks that a Stored value serializes to one exact compact JSON text, and that parse_stored
 * reads it back from the object form with members in any order, from the three-element array form,
 * and with whitespace around it. Each malformed input must give one exact error text with its line
 * and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "membership/transport_key.h"
#include "common/json_test_text.h"

namespace pt {
namespace {

using testing::int_array;

Stored sample_stored() {
  Stored s;
  s.seed.bytes().fill(200);
  s.public_key.fill(3);
  return s;
}

// Folds a parse result into one string, "ok" or the error's text, so that each case compares with
// a single EXPECT_EQ.
std::string stored_outcome(std::string_view text) {
  auto r = parse_stored(text);
  return r ? "ok" : r.error().text();
}

const std::string SEED = int_array(32, 200);
const std::string PUBLIC = int_array(32, 3);

TEST(StoredJson, CompactTextIsExact) {
  std::string out;
  sample_stored().serialize(out);
  EXPECT_EQ(out, "{\"version\":1,\"seed\":" + SEED + ",\"public\":" + PUBLIC + "}");
}

TEST(StoredJson, ReadsObjectAndArrayForms) {
  const Stored s = sample_stored();
  std::string text;
  s.serialize(text);
  EXPECT_EQ(parse_stored(text).value(), s);
  // Whitespace before and after the value is skipped, including 900 trailing spaces.
  EXPECT_EQ(parse_stored(" \n" + text + std::string(900, ' ') + "\r\n\t").value(), s);
  EXPECT_EQ(parse_stored("{\"public\":" + PUBLIC + ",\"seed\":" + SEED + ",\"version\":1}").value(), s);
  EXPECT_EQ(parse_stored("[1," + SEED + "," + PUBLIC + "]").value(), s);
  // The version is read as any u8; the loader decides which one it accepts.
  EXPECT_EQ(parse_stored("[255," + SEED + "," + PUBLIC + "]").value().version, 255);
}

TEST(StoredJson, Refusals) {
  const std::string names = "expected one of `version`, `seed`, `public`";
  // Columns count from 1 and point at the last character read. For the unknown field, "{" and the
  // body make 224 bytes, and the 8 of ,"extra" bring it to 232. For the missing `public`, column
  // 150 is the closing brace after 20 bytes of head and the 129-byte seed array.
  const std::string body = "\"version\":1,\"seed\":" + SEED + ",\"public\":" + PUBLIC;  // 223 bytes
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"{" + body + ",\"extra\":0}", "unknown field `extra`, " + names + " at line 1 column 232"},
      {"{\"seed\":" + SEED + ",\"seed\":" + SEED + "}", "duplicate field `seed` at line 1 column 144"},
      {"{\"version\":1,\"seed\":" + SEED + "}", "missing field `public` at line 1 column 150"},
      {"{\"seed\":" + SEED + "}", "missing field `version` at line 1 column 138"},
      {"[1," + SEED + "]", "invalid length 2, expected struct Stored with 3 elements at line 1 column 133"},
      {"[1," + SEED + "," + PUBLIC + ",1]", "trailing characters at line 1 column 200"},
      {"{\"version\":256}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u8 at line 1 column 14"},
      {"{\"seed\":" + int_array(31, 1) + "}", "invalid length 31, expected an array of length 32 at line 1 column 71"},
      {"\"key\"", "invalid type: string \"key\", expected struct Stored at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{" + body, "EOF while parsing an object at line 1 column 224"},
      {"{" + body + "}\n x", "trailing characters at line 2 column 2"},
  };
  // The input is printed with each failure because Case has no name field.
  for (const auto& c : cases) EXPECT_EQ(stored_outcome(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pt
