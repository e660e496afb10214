/*
 * Checks how membership Change records and lists of them are written to JSON and read back. The
 * compact writer must put keys in declaration order. parse_change must accept that text, a
 * key-sorted or indented value dump, and a positional seven-element array, each reading back equal
 * to the original. Refusals are compared with exact error texts, line and column included, so
 * wording and positions are part of what is tested. The list helpers are checked for selecting a
 * prefix by revision, copying, writing and reading back.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "membership/change.h"
#include "common/json_test_text.h"
#include "membership/test_keys.h"
#include "support/sample_records.h"

namespace pt {
namespace {

using testing::filled;
using testing::int_array;

// The sample removal: its members as texts below.
const testing::ChangeValues REMOVAL{.action = ChangeAction::remove, .signature = {9, 8, 255}};

// The members of the sample Change as "key":value texts, declaration order.
const std::string THREAD_FIELD = "\"thread\":" + int_array(32, 1);
const std::string PREVIOUS = "\"previous\":" + int_array(32, 2);
const std::string REVISION = "\"revision\":5";
const std::string ACTION = "\"action\":\"remove\"";
const std::string MEMBER = "\"member\":" + int_array(32, 3);
const std::string SIGNATURE = "\"signature\":[9,8,255]";
// A removal carries no consent, so the sample text ends with an empty array.
const std::string CONSENT = "\"consent\":[]";

// Gives "ok" or the parser's error text, so each outcome compares as a string.
std::string change_outcome(std::string_view text) {
  auto r = parse_change(text);
  return r ? "ok" : r.error().text();
}

TEST(ChangeJson, CompactTextIsExact) {
  const std::string expected = "{" + THREAD_FIELD + "," + PREVIOUS + "," + REVISION + "," + ACTION + "," +
                               MEMBER + "," + SIGNATURE + "," + CONSENT + "}";
  EXPECT_EQ(testing::sample_change(REMOVAL).to_compact(), expected);
  EXPECT_TRUE(expected.ends_with(",\"consent\":[]}"));
  // serialize appends to the string it is given rather than replacing it.
  std::string appended = "x";
  testing::sample_change(REMOVAL).serialize(appended);
  EXPECT_EQ(appended, "x" + expected);
}

TEST(ChangeJson, ReadsBackEveryForm) {
  const Change c = testing::sample_change(REMOVAL);
  EXPECT_EQ(parse_change(c.to_compact()).value(), c);
  // The value form prints its keys sorted; member order does not matter.
  const std::string sorted = c.to_value().dump();
  // "action" sorts first of the keys, so it starts right after the opening brace, at index 1.
  EXPECT_EQ(sorted.find("\"action\""), 1u);
  EXPECT_LT(sorted.find("\"consent\""), sorted.find("\"member\""));
  EXPECT_LT(sorted.find("\"signature\""), sorted.find("\"thread\""));
  EXPECT_EQ(parse_change(sorted).value(), c);
  EXPECT_EQ(parse_change(c.to_value().dump(2)).value(), c);
  // The array form lists the seven members by position, in declaration order.
  const std::string array = "[" + int_array(32, 1) + "," + int_array(32, 2) + ",5,\"remove\"," + int_array(32, 3) +
                            ",[9,8,255],[]]";
  EXPECT_EQ(parse_change(array).value(), c);
}

TEST(ChangeJson, LargestRevisionIsExact) {
  Change c = testing::sample_change(REMOVAL);
  // 2^64 − 1 must come out as an exact integer through the compact writer, the parser and the
  // value form alike.
  c.revision = 18446744073709551615u;
  const std::string text = c.to_compact();
  EXPECT_NE(text.find("\"revision\":18446744073709551615,"), std::string::npos);
  EXPECT_EQ(parse_change(text).value().revision, 18446744073709551615u);
  EXPECT_EQ(c.to_value()["revision"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(ChangeJson, Actions) {
  for (auto [text, action] : {std::pair{"add", ChangeAction::add}, std::pair{"remove", ChangeAction::remove},
                              std::pair{"leave", ChangeAction::leave}}) {
    EXPECT_STREQ(change_action_text(action), text);
    const std::string quoted = std::string("\"") + text + "\"";
    // An action reads either from a bare string or from an object with that single key and a null
    // value.
    EXPECT_EQ(json::parse_all(quoted, deserialize_change_action).value(), action);
    EXPECT_EQ(json::parse_all("{" + quoted + ":null}", deserialize_change_action).value(), action);
  }
  const std::string head = "{" + THREAD_FIELD + "," + PREVIOUS + "," + REVISION + ",\"action\":";
  const std::string tail = "," + MEMBER + "," + SIGNATURE + "," + CONSENT + "}";
  EXPECT_EQ(change_outcome(head + "{\"add\":null}" + tail), "ok");
  // Variant names are case-sensitive, and columns count from the start of the whole Change text.
  EXPECT_EQ(change_outcome(head + "\"Add\"" + tail),
            "unknown variant `Add`, expected one of `add`, `remove`, `leave` at line 1 column 180");
  // In the object form the variant's value must be null, and a second key is refused.
  EXPECT_EQ(change_outcome(head + "{\"add\":1}" + tail), "invalid type: integer `1`, expected null at line 1 column 183");
  EXPECT_EQ(change_outcome(head + "{\"add\":null,\"leave\":null}" + tail), "expected `}` at line 1 column 187");
  EXPECT_EQ(change_outcome(head + "3" + tail), "expected value at line 1 column 176");
}

TEST(ChangeJson, Refusals) {
  const std::string names = "expected one of `thread`, `previous`, `revision`, `action`, `member`, `signature`, `consent`";
  const std::string all = THREAD_FIELD + "," + PREVIOUS + "," + REVISION + "," + ACTION + "," + MEMBER + "," +
                          SIGNATURE + "," + CONSENT;  // 292 bytes
  // six has one element fewer than the seven a Change needs.
  const std::string six = "[" + int_array(32, 1) + "," + int_array(32, 2) + ",5,\"remove\"," + int_array(32, 3) + ",[]]";
  // Cases cover unknown, repeated and missing keys, wrong lengths, wrong JSON types, number ranges
  // and trailing text. An empty object reports thread as the first missing key, and an eighth
  // array element is reported as trailing characters rather than as a wrong length.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"{" + all + ",\"note\":1}", "unknown field `note`, " + names + " at line 1 column 300"},
      {"{" + REVISION + "," + all + "}", "duplicate field `revision` at line 1 column 176"},
      {"{" + THREAD_FIELD + "," + PREVIOUS + "," + REVISION + "," + SIGNATURE + "," + CONSENT + "}",
       "missing field `action` at line 1 column 201"},
      {"{}", "missing field `thread` at line 1 column 2"},
      {six, "invalid length 6, expected struct Change with 7 elements at line 1 column 213"},
      {"[]", "invalid length 0, expected struct Change with 7 elements at line 1 column 2"},
      {six.substr(0, six.size() - 1) + ",[],[]]", "trailing characters at line 1 column 217"},
      {"\"change\"", "invalid type: string \"change\", expected struct Change at line 1 column 8"},
      {"7", "invalid type: integer `7`, expected struct Change at line 1 column 1"},
      {"null", "invalid type: null, expected struct Change at line 1 column 4"},
      {"{\"thread\":" + int_array(31, 1) + "}", "invalid length 31, expected an array of length 32 at line 1 column 73"},
      {"{\"thread\":" + int_array(33, 1) + "}", "invalid length 33, expected an array of length 32 at line 1 column 77"},
      {"{\"signature\":[1,256]}", "invalid value: integer `256`, expected u8 at line 1 column 19"},
      {"{\"consent\":\"abc\"}", "invalid type: string \"abc\", expected a byte array at line 1 column 16"},
      {"{\"revision\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"{" + all + "}x", "trailing characters at line 1 column 295"},
  };
  for (const auto& c : cases) EXPECT_EQ(change_outcome(c.input), c.expected) << c.input;
}

TEST(ChangeJson, Lists) {
  std::vector<Change> changes;
  for (std::uint64_t r : {1, 2, 3}) {
    Change c = testing::sample_change(REMOVAL);
    c.revision = r;
    changes.push_back(c);
  }
  // changes_up_to keeps the leading Changes whose revisions are at most the bound, so bound 0
  // keeps none and the largest value keeps all.
  EXPECT_EQ(changes_up_to(changes, 2).size(), 2u);
  EXPECT_EQ(changes_up_to(changes, 2).back().revision, 2u);
  EXPECT_TRUE(changes_up_to(changes, 0).empty());
  EXPECT_EQ(changes_up_to(changes, 18446744073709551615u), changes);
  EXPECT_TRUE(changes_up_to({}, 5).empty());
  std::vector<Change> unordered = changes;
  std::swap(unordered[1], unordered[2]);  // revisions 1, 3, 2
  // With revisions 1, 3, 2 and bound 2, only the first is kept: the prefix stops at the first
  // revision past the bound instead of filtering the rest.
  EXPECT_EQ(changes_up_to(unordered, 2).size(), 1u);

  EXPECT_EQ(clone_changes(changes), changes);
  std::string text;
  serialize_changes({}, text);
  EXPECT_EQ(text, "[]");
  text.clear();
  serialize_changes({changes[0], changes[1]}, text);
  // A list is written as compact Changes joined by commas inside brackets, and read_list reads it
  // back.
  EXPECT_EQ(text, "[" + changes[0].to_compact() + "," + changes[1].to_compact() + "]");
  std::vector<Change> back;
  json::Reader reader(text);
  ASSERT_TRUE(reader.read_list(back, Change::deserialize));
  EXPECT_EQ(back, (std::vector<Change>{changes[0], changes[1]}));
  EXPECT_EQ(changes_to_value({}).dump(), "[]");
  EXPECT_EQ(changes_to_value(changes)[2], changes[2].to_value());
  Change copy = changes[0];
  // into_value on an rvalue yields the same value as to_value.
  EXPECT_EQ(std::move(copy).into_value(), changes[0].to_value());
}

}  // namespace
}  // namespace pt
