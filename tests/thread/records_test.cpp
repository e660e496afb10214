/*
 * Tests the JSON readers and writers of the thread records through parse_record and to_value.
 * Readers take a struct either as an object with keys in any order or as an array in field order.
 * They refuse unknown, missing or duplicate fields, wrong lengths, wrong types and trailing text,
 * with messages that end in a line and column. Byte fields must be arrays of integers from 0 to
 * 255, and hashes exactly 32 of them. Writers emit keys sorted by name, and their output reads
 * back equal to the original.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json_test_text.h"
#include "membership/test_keys.h"
#include "support/sample_records.h"
#include "thread/records.h"

namespace pt {
namespace {

using testing::filled;
using testing::int_array;

// The sample Change of log revision `revision`.
Change change_at(std::uint64_t revision) { return testing::sample_change({.revision = revision}); }

// Receipt whose three hashes are filled(1), filled(2) and filled(3) and whose signature is 7, 8,
// 9, matching RECEIPT_OBJECT and RECEIPT_ARRAY field by field.
DeliveryReceipt numbered_receipt() {
  return DeliveryReceipt{filled(1), filled(2), filled(3), {7, 8, 9}};
}

// The same receipt written as an object with keys in declaration order and as an array in field
// order.
const std::string RECEIPT_OBJECT = "{\"thread\":" + int_array(32, 1) + ",\"recipient\":" +
                                   int_array(32, 2) + ",\"wire_hash\":" + int_array(32, 3) +
                                   ",\"signature\":[7,8,9]}";
const std::string RECEIPT_ARRAY = "[" + int_array(32, 1) + "," + int_array(32, 2) + "," +
                                  int_array(32, 3) + ",[7,8,9]]";
const std::string HASH = int_array(32, 6);

// Collapses a parse into "ok" or its error text, so tables can compare outcomes as plain strings.
template <class T>
std::string outcome(std::string_view text) {
  auto r = parse_record<T>(text);
  return r ? "ok" : r.error().text();
}

TEST(Records, ConfirmationForms) {
  const std::string object = "{\"receipt\":" + RECEIPT_OBJECT + ",\"batch_hash\":" + HASH + "}";
  auto read = parse_record<Confirmation>(object);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->receipt, numbered_receipt());
  EXPECT_EQ(read->batch_hash, filled(6));

  // Another key order, the array form, and an array receipt inside either.
  for (const std::string& text :
       {"{\"batch_hash\":" + HASH + ",\"receipt\":" + RECEIPT_ARRAY + "}",
        "[" + RECEIPT_OBJECT + "," + HASH + "]", " [ " + RECEIPT_ARRAY + " , " + HASH + " ] \n"}) {
    auto other = parse_record<Confirmation>(text);
    ASSERT_TRUE(other.ok()) << text << ": " << other.error().text();
    EXPECT_EQ(other->receipt, read->receipt);
    EXPECT_EQ(other->batch_hash, read->batch_hash);
  }
}

TEST(Records, ReaderTexts) {
  // RECEIPT_OBJECT with its closing brace replaced by an extra note member.
  const std::string receipt_with_note =
      RECEIPT_OBJECT.substr(0, RECEIPT_OBJECT.size() - 1) + ",\"note\":1}";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each column is where the reader stops: the closing quote of an offending key, or the closing
  // bracket of an incomplete value. For the nested note, the prefix {"receipt": is 11 characters
  // and the key's closing quote is 3 before the end of receipt_with_note. The duplicate text is 14
  // characters, then HASH, then 13 more up to the second key's closing quote.
  const Case cases[] = {
      {"{\"note\":1}",
       "unknown field `note`, expected `receipt` or `batch_hash` at line 1 column 7"},
      {"{\"receipt\":" + receipt_with_note + "}",
       "unknown field `note`, expected one of `thread`, `recipient`, `wire_hash`, `signature` at "
       "line 1 column " +
           std::to_string(11 + receipt_with_note.size() - 3)},
      {"{\"receipt\":" + RECEIPT_OBJECT + "}",
       "missing field `batch_hash` at line 1 column " + std::to_string(RECEIPT_OBJECT.size() + 12)},
      {"{}", "missing field `receipt` at line 1 column 2"},
      {"[" + RECEIPT_OBJECT + "]",
       "invalid length 1, expected struct Confirmation with 2 elements at line 1 column " +
           std::to_string(RECEIPT_OBJECT.size() + 2)},
      {"{\"batch_hash\":" + HASH + ",\"batch_hash\":",
       "duplicate field `batch_hash` at line 1 column " + std::to_string(HASH.size() + 27)},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<Confirmation>(c.text), c.expected) << c.text;

  // One element more than the fields, and anything after the value.
  EXPECT_TRUE(outcome<Confirmation>("[" + RECEIPT_OBJECT + "," + HASH + ",1]")
                  .starts_with("trailing characters at line 1"));
  EXPECT_TRUE(outcome<DeliveryReceipt>(RECEIPT_OBJECT + " x").starts_with("trailing characters"));
}

// Every record type gives the same type and length messages; `fields` is the count named for an
// empty array, where column 2 is the closing bracket.
TEST(Records, ExpectationAndSequenceTexts) {
  struct Case {
    std::string name;
    std::size_t fields;
    std::string (*read)(std::string_view);
  };
  const Case cases[] = {
      {"Invitation", 3, outcome<Invitation>},         {"AddRequest", 2, outcome<AddRequest>},
      {"JoinBundle", 5, outcome<JoinBundle>},         {"NetworkCommit", 2, outcome<NetworkCommit>},
      {"DeliveryReceipt", 4, outcome<DeliveryReceipt>}, {"Confirmation", 2, outcome<Confirmation>},
  };
  for (const Case& c : cases) {
    // A bare integer is the wrong type, reported at column 1 with the struct's name.
    const std::string type = c.read("7");
    EXPECT_TRUE(type.starts_with("invalid type: ")) << type;
    EXPECT_NE(type.find(", expected struct " + c.name + " at line 1 column 1"), std::string::npos)
        << type;
    EXPECT_EQ(c.read("[]"), "invalid length 0, expected struct " + c.name + " with " +
                                std::to_string(c.fields) + " elements at line 1 column 2");
  }
}

TEST(Records, ByteFieldsAreStrict) {
  const std::string prefix = "[" + int_array(32, 1) + "," + int_array(32, 2) + ",";
  // Bad hashes: 31 or 33 elements, 256 or -1 as the first of 32, or a string. The replace swaps
  // the opening bracket of a 31-element array for a comma, so "[256" or "[-1" in front makes 32
  // elements with one out of range.
  const std::string refused[] = {
      int_array(31, 3), int_array(33, 3), "[256" + int_array(31, 3).replace(0, 1, ","),
      "[-1" + int_array(31, 3).replace(0, 1, ","), "\"0303030303030303030303030303030303\"",
  };
  for (const std::string& hash : refused) {
    EXPECT_NE(outcome<DeliveryReceipt>(prefix + hash + ",[]]"), "ok") << hash;
  }
  // The signature must likewise be an array of integers in the u8 range, not a string or a list
  // holding 256.
  EXPECT_NE(outcome<DeliveryReceipt>(prefix + int_array(32, 3) + ",\"sig\"]"), "ok");
  EXPECT_NE(outcome<DeliveryReceipt>(prefix + int_array(32, 3) + ",[1,256]]"), "ok");
  // An empty signature is the consumer's to refuse.
  auto empty = parse_record<DeliveryReceipt>(prefix + int_array(32, 3) + ",[]]");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->signature.empty());
}

// Invitation keys come out sorted, administrator first and change before changes; both compact and
// indented output read back equal.
TEST(Records, WritersPrintSortedKeysAndReadBack) {
  const Invitation invitation{filled(9), {change_at(1), change_at(2)}, change_at(3)};
  const std::string invitation_text = invitation.to_value().dump();
  EXPECT_TRUE(invitation_text.starts_with("{\"administrator\":"));
  EXPECT_LT(invitation_text.find("\"change\":"), invitation_text.find("\"changes\":"));
  EXPECT_EQ(parse_record<Invitation>(invitation_text).value(), invitation);
  EXPECT_EQ(parse_record<Invitation>(invitation.to_value().dump(2)).value(), invitation);

  const JoinBundle bundle{filled(1), filled(2), {change_at(1)}, {1, 2, 3}, {}};
  const std::string bundle_text = JoinBundle::to_value(bundle).dump();
  // Each key must be found at or after the previous one, which proves the keys are in alphabetical
  // order.
  const char* order[] = {"administrator", "changes", "signature", "thread", "welcome"};
  std::size_t at = 0;
  for (const char* key : order) {
    const std::size_t found = bundle_text.find("\"" + std::string(key) + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GE(found, at) << key;
    at = found;
  }
  EXPECT_EQ(parse_record<JoinBundle>(bundle_text).value(), bundle);
  // An absent bundle is written as JSON null.
  EXPECT_TRUE(JoinBundle::to_value(std::nullopt).is_null());

  const std::string receipt_text = numbered_receipt().to_value().dump();
  // Receipt keys follow name order: recipient, signature, thread, wire_hash.
  EXPECT_TRUE(receipt_text.starts_with("{\"recipient\":"));
  EXPECT_LT(receipt_text.find("\"signature\""), receipt_text.find("\"thread\""));
  EXPECT_LT(receipt_text.find("\"thread\""), receipt_text.find("\"wire_hash\""));
  EXPECT_EQ(parse_record<DeliveryReceipt>(receipt_text).value(), numbered_receipt());
}

TEST(Records, NestedRecords) {
  const Invitation invitation{filled(9), {}, change_at(1)};
  // The invitation is nested as an object inside an AddRequest object.
  auto request = parse_record<AddRequest>("{\"package\":[1,2],\"invitation\":" +
                                          invitation.to_value().dump() + "}");
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->invitation, invitation);
  EXPECT_EQ(request->package, (Bytes{1, 2}));

  // A NetworkCommit in array form, with its change in compact form and its wire as a byte array.
  auto commit = parse_record<NetworkCommit>("[" + change_at(4).to_compact() + ",[5]]");
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  EXPECT_EQ(commit->change, change_at(4));
  EXPECT_EQ(commit->wire, Bytes{5});
  // The Change reader's own rules apply inside.
  EXPECT_TRUE(outcome<NetworkCommit>("{\"change\":{\"x\":1},\"wire\":[]}")
                  .starts_with("unknown field `x`, expected one of `thread`"));
}

TEST(Records, DeliveryTargets) {
  const std::vector<DeliveryTarget> targets = {{filled(1), 0, TargetKind::commit},
                                               {filled(2), 1, TargetKind::welcome},
                                               {filled(3), 0, TargetKind::message}};
  // Each target becomes an object with sorted keys kind, recipient and wire_index, with kind
  // written as its lowercase name; an empty list gives [].
  const nlohmann::json value = DeliveryTarget::to_value(targets);
  ASSERT_EQ(value.size(), 3u);
  EXPECT_EQ(value[0]["kind"], "commit");
  EXPECT_EQ(value[1]["kind"], "welcome");
  EXPECT_EQ(value[1]["wire_index"], 1);
  EXPECT_EQ(value[2]["kind"], "message");
  EXPECT_TRUE(value[2].dump().starts_with("{\"kind\":\"message\",\"recipient\":[3,"));
  EXPECT_TRUE(value[2].dump().ends_with("],\"wire_index\":0}"));
  EXPECT_EQ(DeliveryTarget::to_value({}).dump(), "[]");
}

}  // namespace
}  // namespace pt
