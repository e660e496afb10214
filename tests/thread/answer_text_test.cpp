// The answers' text written directly against the compact dump of the JSON
// value the same answer makes: byte for byte, over records, outboxes and
// texts with bytes that are no UTF-8.
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "membership/change.h"
#include "membership/event.h"
#include "membership/test_keys.h"
#include "thread/dispatcher.h"
#include "thread/records.h"

namespace pt {
namespace {

using Json = nlohmann::json;
using testing::filled;

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// Every byte value once, in order.
Bytes all_bytes() {
  Bytes out;
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

template <class T>
std::string sorted_text(const T& value) {
  std::string out;
  json::Codec{}.write_sorted(out, value);
  return out;
}

// The outbox answer as a JSON value, built member by member: the reference
// the written text must equal once printed.
Json outbox_value(const Outbox& o) {
  Json value = Json::object();
  value["batch"] = json::bytes_list_value(o.batch);
  value["batch_hash"] = json::bytes32_value(o.batch_hash);
  value["change"] = o.change ? o.change->to_value() : Json(nullptr);
  value["delivered"] = json::bytes32_list_value(o.delivered);
  value["queued_controls"] = o.queued_controls;
  value["queued_messages"] = o.queued_messages;
  value["targets"] = DeliveryTarget::to_value(o.targets);
  value["welcome"] = JoinBundle::to_value(o.welcome);
  return value;
}

std::vector<Change> sample_changes() {
  std::vector<Change> changes;
  Change first;
  changes.push_back(first);  // every byte string empty, revision 0
  Change second;
  second.thread = filled(0x42);
  second.previous = filled(0xff);
  second.revision = MAX_U64;
  second.action = ChangeAction::remove;
  second.member = filled(0x80);
  second.signature = all_bytes();
  changes.push_back(second);
  Change third = second;
  third.action = ChangeAction::leave;
  third.revision = 1;
  third.consent = Bytes(64, 0x7f);
  changes.push_back(third);
  return changes;
}

std::vector<Event> sample_events() {
  Event bare;
  Event full;
  full.id = filled(1);
  full.thread = filled(0x42);
  full.author = filled(0xc3);
  full.parents = {filled(2), filled(3), filled(200)};
  full.payload = all_bytes();
  full.signature = Bytes(64, 9);
  return {bare, full};
}

JoinBundle sample_bundle(std::size_t changes) {
  JoinBundle bundle;
  bundle.thread = filled(0x42);
  bundle.administrator = filled(0xaa);
  std::vector<Change> all = sample_changes();
  bundle.changes.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(changes));
  bundle.welcome = all_bytes();
  bundle.signature = Bytes(64, 0xee);
  return bundle;
}

DeliveryReceipt sample_receipt() {
  DeliveryReceipt receipt;
  receipt.thread = filled(0x42);
  receipt.recipient = filled(7);
  receipt.wire_hash = filled(0);
  receipt.signature = all_bytes();
  return receipt;
}

TEST(AnswerText, RecordsAsTheirValuesPrint) {
  for (const Change& change : sample_changes()) {
    EXPECT_EQ(sorted_text(change), json::compact(change.to_value()));
  }
  const std::vector<Change> changes = sample_changes();
  EXPECT_EQ(sorted_text(changes), json::compact(changes_to_value(changes)));
  EXPECT_EQ(sorted_text(std::vector<Change>{}), "[]");

  const std::vector<Event> events = sample_events();
  EXPECT_EQ(sorted_text(events), json::compact(events_to_value(events)));

  for (std::size_t n : {0u, 1u, 3u}) {
    const JoinBundle bundle = sample_bundle(n);
    EXPECT_EQ(sorted_text(bundle), json::compact(JoinBundle::to_value(bundle))) << n;
  }
  EXPECT_EQ(sorted_text(std::optional<JoinBundle>()), "null");

  EXPECT_EQ(sorted_text(sample_receipt()), json::compact(sample_receipt().to_value()));
  EXPECT_EQ(sorted_text(DeliveryReceipt{}), json::compact(DeliveryReceipt{}.to_value()));

  const std::vector<DeliveryTarget> targets = {
      {filled(1), 0, TargetKind::commit},
      {filled(2), 1, TargetKind::welcome},
      {filled(3), MAX_U64, TargetKind::message}};
  EXPECT_EQ(sorted_text(targets), json::compact(DeliveryTarget::to_value(targets)));

  Invitation invitation;
  invitation.administrator = filled(0xaa);
  invitation.changes = sample_changes();
  invitation.change = sample_changes()[2];
  EXPECT_EQ(sorted_text(invitation), json::compact(invitation.to_value()));
}

TEST(AnswerText, OutboxesAsTheirValuesPrint) {
  std::vector<Outbox> outboxes;
  outboxes.emplace_back();  // nothing pending

  Outbox message;  // one packet, its targets, some of them delivered
  message.batch = {Bytes{1, 2, 3}};
  message.batch_hash = filled(0x5a);
  message.targets = {{filled(1), 0, TargetKind::message}, {filled(2), 0, TargetKind::message}};
  message.delivered = {filled(2)};
  message.queued_messages = 3;
  outboxes.push_back(message);

  Outbox control = message;  // one commit packet with its change
  control.change = sample_changes()[1];
  control.targets = {{filled(1), 0, TargetKind::commit}};
  control.queued_controls = MAX_U64;
  control.queued_messages = MAX_U64;
  outboxes.push_back(control);

  Outbox addition;  // [commit, Welcome], the change and the bundle
  addition.batch = {all_bytes(), Bytes{}};
  addition.batch_hash = filled(0xff);
  addition.change = sample_changes()[0];
  addition.targets = {{filled(1), 0, TargetKind::commit}, {filled(9), 1, TargetKind::welcome}};
  addition.welcome = sample_bundle(3);
  outboxes.push_back(addition);

  Outbox welcome_only = addition;  // a bundle without a change
  welcome_only.change.reset();
  welcome_only.delivered = {filled(1), filled(9)};
  outboxes.push_back(welcome_only);

  for (std::size_t i = 0; i < outboxes.size(); ++i) {
    std::string text;
    outboxes[i].write(text);
    EXPECT_EQ(text, json::compact(outbox_value(outboxes[i]))) << "outbox " << i;
  }
}

TEST(AnswerText, ObjectsOfPlainMembers) {
  const json::AnswerText text = json::AnswerObject()
                                    .add("acknowledged", true)
                                    .add("joined", std::string("ab\x01"))
                                    .add("recorded", false)
                                    .add("revision", MAX_U64)
                                    .finish();
  const Json value = {{"recorded", false},
                      {"acknowledged", true},
                      {"revision", MAX_U64},
                      {"joined", "ab\x01"}};
  EXPECT_EQ(text.text, json::compact(value));
  EXPECT_EQ(json::AnswerObject().finish().text, "{}");
}

// Texts as a JSON string value prints them: escapes, and each invalid UTF-8
// part replaced by U+FFFD.
TEST(AnswerText, TextsAsStringValuesPrint) {
  const std::vector<std::string> table = {
      "",
      "plain",
      "quote \" backslash \\ solidus / del \x7f",
      std::string("nul \0 tab \t line \n bell \x07 esc \x1b", 30),
      "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two, three and four bytes
      "\x80",                                    // a lone continuation
      "\xc0\xaf",                                // overlong
      "\xe0\x80\xaf",                            // overlong, three bytes
      "\xed\xa0\x80",                            // an encoded surrogate
      "\xf4\x90\x80\x80",                        // past U+10FFFF
      "\xf5\xff\xfe",                            // never a lead
      "\xe2\x82",                                // cut short at the end
      "\xe2\x82x",                               // cut short before ASCII
      "\xf0\x9f\x98",                            // four bytes cut short
      "a\xf0\x9f\xc3\xa9z",                      // cut short before a good sequence
  };
  for (const std::string& text : table) {
    EXPECT_EQ(sorted_text(text), json::compact(Json(text))) << ::testing::PrintToString(text);
  }

  // Random texts from the bytes that matter most to the decoder.
  const std::uint8_t pool[] = {'a',  '"',  '\\', '/',  0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90,
                               0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed,
                               0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xfe, 0xff};
  std::mt19937 random(17);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 10, '\0');
    for (char& c : text) c = static_cast<char>(pool[random() % sizeof pool]);
    ASSERT_EQ(sorted_text(text), json::compact(Json(text))) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace pt
