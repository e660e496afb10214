/*
 * Checks the JSON form of Event. to_compact writes an object with the fields in declaration order
 * and each byte field as a list of integers. json::parse_all with Event::deserialize reads back
 * three forms: that object, a six-element array in the same order, and the sorted-key output of
 * events_to_value. Each refusal carries an exact message with line and column, and reading applies
 * none of the size limits that signing enforces.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "membership/event.h"
#include "common/json_test_text.h"
#include "membership/test_keys.h"

namespace pt {
namespace {

using testing::filled;
using testing::int_array;

// Each 32-byte field gets a different fill, so a swapped field would change the text; filled(n)
// prints as int_array(32, n).
Event sample_event() {
  Event e;
  e.id = filled(1);
  e.thread = filled(2);
  e.author = filled(3);
  e.parents = {filled(4), filled(5)};
  e.payload = {104, 105};
  e.signature = {0, 255};
  return e;
}

// Collapses a parse into one string, "ok" or the error text, so each refusal case is a single
// comparison.
std::string event_outcome(std::string_view text) {
  auto r = json::parse_all(text, Event::deserialize);
  return r ? "ok" : r.error().text();
}

TEST(EventJson, CompactTextIsExact) {
  EXPECT_EQ(sample_event().to_compact(),
            "{\"id\":" + int_array(32, 1) + ",\"thread\":" + int_array(32, 2) + ",\"author\":" + int_array(32, 3) +
                ",\"parents\":[" + int_array(32, 4) + "," + int_array(32, 5) + "],\"payload\":[104,105],\"signature\":[0,255]}");
  // A default Event prints its three 32-byte fields as zeros and its lists empty.
  Event bare;
  EXPECT_EQ(bare.to_compact(), "{\"id\":" + int_array(32, 0) + ",\"thread\":" + int_array(32, 0) + ",\"author\":" +
                                   int_array(32, 0) + ",\"parents\":[],\"payload\":[],\"signature\":[]}");
}

TEST(EventJson, ReadsBackEveryForm) {
  const Event e = sample_event();
  EXPECT_EQ(json::parse_all(e.to_compact(), Event::deserialize).value(), e);
  const std::string array = "[" + int_array(32, 1) + "," + int_array(32, 2) + "," + int_array(32, 3) + ",[" + int_array(32, 4) +
                            "," + int_array(32, 5) + "],[104,105],[0,255]]";
  EXPECT_EQ(json::parse_all(array, Event::deserialize).value(), e);

  const nlohmann::json value = events_to_value({e, Event{}});
  ASSERT_EQ(value.size(), 2u);
  const std::string printed = value[0].dump();
  std::vector<std::size_t> at;
  // The key positions in the dump must ascend, so events_to_value writes the keys alphabetically,
  // not in declaration order.
  for (const char* key : {"author", "id", "parents", "payload", "signature", "thread"}) {
    at.push_back(printed.find(std::string("\"") + key + "\""));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(json::parse_all(printed, Event::deserialize).value(), e);
  EXPECT_EQ(json::parse_all(value[1].dump(), Event::deserialize).value(), Event{});
  EXPECT_EQ(events_to_value({}).dump(), "[]");
  EXPECT_EQ(clone_events({e, Event{}}), (std::vector<Event>{e, Event{}}));
}

// Columns point at the last character read when the error arose. In {"payload":[],"payload" the
// second key ends at column 23. In the missing-`thread` case, the six characters of {"id": plus a
// 65-character array put the closing brace at 72.
TEST(EventJson, Refusals) {
  const std::string compact = sample_event().to_compact();
  const std::string names = "expected one of `id`, `thread`, `author`, `parents`, `payload`, `signature`";
  const std::string five = "[" + int_array(32, 1) + "," + int_array(32, 2) + "," + int_array(32, 3) + ",[],[]]";
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {compact.substr(0, compact.size() - 1) + ",\"extra\":[]}",
       "unknown field `extra`, " + names + " at line 1 column " + std::to_string(compact.size() + 7)},
      {"{\"payload\":[],\"payload\":[]}", "duplicate field `payload` at line 1 column 23"},
      {"{\"id\":" + int_array(32, 1) + "}", "missing field `thread` at line 1 column 72"},
      {five, "invalid length 5, expected struct Event with 6 elements at line 1 column 205"},
      {five.substr(0, five.size() - 1) + ",[],[]]", "trailing characters at line 1 column 209"},
      {"{\"parents\":[" + int_array(31, 4) + "]}", "invalid length 31, expected an array of length 32 at line 1 column 75"},
      {"{\"parents\":" + int_array(32, 4) + "}",
       "invalid type: integer `4`, expected an array of length 32 at line 1 column 13"},
      {"{\"payload\":\"hi\"}", "invalid type: string \"hi\", expected a byte array at line 1 column 15"},
      {"false", "invalid type: boolean `false`, expected struct Event at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_outcome(c.input), c.expected) << c.input;
}

TEST(EventJson, NoLimitsWhenReading) {
  // Limits belong to the signed bytes and the check, not to the reader.
  Event big = sample_event();
  big.parents.assign(9, filled(4));
  // Nine parents and a payload one byte over MAX_EVENT_PAYLOAD are both refused by
  // event_signing_bytes, yet the reader takes them back unchanged.
  big.payload.assign(MAX_EVENT_PAYLOAD + 1, 7);
  EXPECT_EQ(json::parse_all(big.to_compact(), Event::deserialize).value(), big);
}

}  // namespace
}  // namespace pt
