/*
 * Exercises the durable messaging operations of a Governed thread object through ThreadFixture. A
 * send puts its wire packet in pending_output or queues it behind that packet. A receive records
 * the packet's hash and one history Event. Acknowledging a batch that matches pending_output byte
 * for byte clears it and lets the next queued control or message go out. The tests check the
 * refusal texts and that a refusal leaves history and queues as they were; after a failed save the
 * object is fenced and refuses every operation. delivery_targets and delivery_digest are checked
 * against expected recipients and digests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "thread/governed.h"
#include "thread/thread_fixture.h"

namespace pt::testing {
namespace {

// Text of `size` bytes, all the same, so only its length matters to the limits under test.
Bytes text_of(std::size_t size) { return Bytes(size, 'm'); }

// Orders targets by recipient key; the expected lists are sorted this way so they compare equal,
// as whole vectors, to what delivery_targets returns.
bool by_recipient(const DeliveryTarget& a, const DeliveryTarget& b) {
  return a.recipient < b.recipient;
}

// A text of exactly MAX_MESSAGE_BYTES is accepted and its wire packet becomes the whole pending
// output; one byte more is refused, adds no history Event and queues nothing.
TEST(SendMessage, TextLimit) {
  ThreadFixture thread(1);
  auto accepted = thread.admin().durable_send_message(text_of(MAX_MESSAGE_BYTES), thread.path(0),
                                                      SEAL_KEY);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(thread.admin().delivery.pending_output, std::vector<Bytes>{*accepted});

  // History length before the refused send, to show the refusal appended nothing.
  const std::size_t history = thread.admin().agent.history.size();
  auto refused = thread.admin().durable_send_message(text_of(MAX_MESSAGE_BYTES + 1),
                                                     thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "message/history limit");
  EXPECT_EQ(thread.admin().agent.history.size(), history);
  EXPECT_TRUE(thread.admin().delivery.queued_messages.empty());
}

// The first send goes out as pending output and each later one waits in queued_messages; every
// accepted send also adds one outgoing event.
TEST(SendMessage, SixteenMessagesQueueBehindThePendingOne) {
  ThreadFixture thread(0);
  // Runs MAX_QUEUED_MESSAGES + 1 sends, i from 0 to MAX_QUEUED_MESSAGES inclusive: one fills
  // pending output and the rest fill the queue exactly.
  for (std::size_t i = 0; i <= MAX_QUEUED_MESSAGES; ++i) {
    auto sent = thread.admin().durable_send_message(text_of(1), thread.path(0), SEAL_KEY);
    ASSERT_TRUE(sent.ok()) << i << ": " << sent.error().text();
  }
  EXPECT_EQ(thread.admin().delivery.queued_messages.size(), MAX_QUEUED_MESSAGES);
  EXPECT_EQ(thread.admin().delivery.outgoing_events.size(), MAX_QUEUED_MESSAGES + 1);

  // With the queue full, one more send is refused even though its text is within limits.
  auto refused = thread.admin().durable_send_message(text_of(1), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "outgoing queue capacity");

  // The queue read back from the saved file equals the one in memory, so each queued send was
  // written to disk.
  auto reopened = thread.reopen(0);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->delivery.queued_messages, thread.admin().delivery.queued_messages);
}

TEST(SendMessage, RefusedWhileACommitIsPending) {
  ThreadFixture thread(0);
  // add_pending leaves a membership commit awaiting delivery; while it is outstanding a message
  // send is refused.
  thread.add_pending();
  auto refused = thread.admin().durable_send_message(text_of(1), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "membership delivery pending");
}

TEST(SendMessage, BrokenOutgoingInvariantMustBeDrained) {
  ThreadFixture thread(0);
  ASSERT_TRUE(thread.admin().durable_send_message(text_of(1), thread.path(0), SEAL_KEY).ok());
  // Clearing outgoing_events while pending_output still holds a packet breaks the pairing between
  // the two lists, and the next send refuses instead of queuing behind it.
  thread.admin().delivery.outgoing_events.clear();
  auto refused = thread.admin().durable_send_message(text_of(1), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "drain legacy outgoing packets before sending");
}

// After a failed save every durable operation of the same object refuses.
TEST(SendMessage, SaveFailureFencesEveryOperation) {
  ThreadFixture thread(1);
  // Member 1's wire packet is used below as the input for the fenced administrator's receive.
  auto message = thread.at(1).durable_send_message(text_of(3), thread.path(1), SEAL_KEY);
  ASSERT_TRUE(message.ok());
  // With saves blocked, the administrator's send fails at saving, which leaves the object fenced.
  thread.block_saves(0);
  auto sent = thread.admin().durable_send_message(text_of(1), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(sent.ok());
  ASSERT_TRUE(thread.admin().fenced);

  Governed& fenced = thread.admin();
  // Copy of pending output at the moment of fencing, given back as the batch to acknowledge.
  const std::vector<Bytes> pending = fenced.delivery.pending_output;
  // Reduces a result that carries a value to a bare Status, so the send case fits the same table
  // as receive and acknowledge.
  auto status = [](auto result) -> Status {
    if (!result) return std::move(result).error();
    return {};
  };
  struct Case {
    const char* name;
    Status result;
    const char* text;
  };
  // Each error text covers several causes, so the text alone does not show the fence; the fenced
  // flag was asserted above.
  const Case cases[] = {
      {"send", status(fenced.durable_send_message(text_of(1), thread.path(0), SEAL_KEY)),
       "fenced or inactive"},
      {"receive", fenced.durable_receive_message(*message, thread.path(0), SEAL_KEY),
       "fenced, oversized or inactive"},
      {"ack", fenced.acknowledge_batch(pending, thread.path(0), SEAL_KEY),
       "fenced or mismatched outgoing batch"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }

  // Once saves work again, reopening reads the last file written before the failed send, so
  // nothing is pending or outgoing there.
  thread.unblock_saves(0);
  auto reopened = thread.reopen(0);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_TRUE(reopened->delivery.pending_output.empty());
  EXPECT_TRUE(reopened->delivery.outgoing_events.empty());
}

// A repeat receive of the same wire succeeds without touching the file: saves are blocked, yet the
// object stays unfenced and neither history nor received_messages grows.
TEST(ReceiveMessage, RepeatSucceedsWithoutASecondEvent) {
  ThreadFixture thread(1);
  auto message = thread.admin().durable_send_message(as_bytes("hi"), thread.path(0), SEAL_KEY);
  ASSERT_TRUE(message.ok());

  ASSERT_TRUE(thread.at(1).durable_receive_message(*message, thread.path(1), SEAL_KEY).ok());
  const std::size_t history = thread.at(1).agent.history.size();
  // The Event added on receipt is the one the sender recorded as its first outgoing event.
  EXPECT_EQ(thread.at(1).agent.history.back().id, thread.admin().delivery.outgoing_events[0]);
  // received_messages holds the SHA-256 of the whole wire packet, not of the text.
  EXPECT_EQ(thread.at(1).delivery.received_messages,
            std::vector<Bytes32>{crypto::sha256(*message)});

  thread.block_saves(1);  // a repeat saves nothing
  auto repeat = thread.at(1).durable_receive_message(*message, thread.path(1), SEAL_KEY);
  EXPECT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_EQ(thread.at(1).agent.history.size(), history);
  EXPECT_EQ(thread.at(1).delivery.received_messages.size(), 1u);
  EXPECT_FALSE(thread.at(1).fenced);
}

TEST(ReceiveMessage, CommitOnTheMessageEndpoint) {
  ThreadFixture thread(1);
  // The first packet of the pending batch is a membership commit; passing it to the message
  // receive is refused and nothing is recorded as received.
  const std::vector<Bytes> batch = thread.add_pending();
  auto refused = thread.at(1).durable_receive_message(batch[0], thread.path(1), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "membership commit on message endpoint");
  EXPECT_TRUE(thread.at(1).delivery.received_messages.empty());
}

TEST(ReceiveMessage, OversizedPacket) {
  ThreadFixture thread(1);
  // One byte over MAX_WIRE_BYTES, all zeros; the refusal uses the shared text.
  auto refused = thread.at(1).durable_receive_message(Bytes(MAX_WIRE_BYTES + 1, 0), thread.path(1),
                                                      SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "fenced, oversized or inactive");
}

TEST(AcknowledgeBatch, OneChangedByteIsAMismatch) {
  ThreadFixture thread(1);
  ASSERT_TRUE(thread.admin().durable_send_message(as_bytes("hi"), thread.path(0), SEAL_KEY).ok());
  std::vector<Bytes> batch = thread.admin().delivery.pending_output;
  // Flipping the low bit of the last byte makes the batch differ from pending_output by a single
  // bit; the acknowledgement is refused without fencing and the outgoing event stays.
  batch[0].back() ^= 0x01;
  auto refused = thread.admin().acknowledge_batch(batch, thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "fenced or mismatched outgoing batch");
  EXPECT_EQ(thread.admin().delivery.outgoing_events.size(), 1u);
  EXPECT_FALSE(thread.admin().fenced);

  // The fixture's acknowledge with the true batch then clears both lists.
  thread.acknowledge(0);
  EXPECT_TRUE(thread.admin().delivery.pending_output.empty());
  EXPECT_TRUE(thread.admin().delivery.outgoing_events.empty());
}

TEST(AcknowledgeBatch, EmptyBatchOnAnIdleThreadSaves) {
  ThreadFixture thread(0);
  // An empty batch matches an idle thread's empty pending output and is accepted.
  auto acked = thread.admin().acknowledge_batch({}, thread.path(0), SEAL_KEY);
  EXPECT_TRUE(acked.ok()) << acked.error().text();
  // It does write the file: with saves blocked it fails and fences.
  thread.block_saves(0);
  auto blocked = thread.admin().acknowledge_batch({}, thread.path(0), SEAL_KEY);
  EXPECT_FALSE(blocked.ok());
  EXPECT_TRUE(thread.admin().fenced);
}

// A message is sent first; member 1's removal is then expected to become pending output ahead of
// the message, and member 2's removal to queue as a control behind that commit.
TEST(AcknowledgeBatch, QueuedControlGoesOutBeforeQueuedMessage) {
  ThreadFixture thread(2);
  ASSERT_TRUE(thread.admin().durable_send_message(as_bytes("m"), thread.path(0), SEAL_KEY).ok());
  const std::vector<Bytes> first = thread.remove(1);   // the message moves behind it
  thread.remove(2);                                    // queued behind the first commit
  Governed& admin = thread.admin();
  ASSERT_EQ(admin.delivery.queued_controls.size(), 1u);
  ASSERT_EQ(admin.delivery.queued_messages.size(), 1u);
  // Copies taken now, because the lists in admin.delivery change as batches are acknowledged.
  const Bytes control = admin.delivery.queued_controls[0];
  const Bytes message = admin.delivery.queued_messages[0];

  // Acknowledging the first removal sends the queued control before the queued message, leaving
  // one outgoing event.
  ASSERT_TRUE(admin.acknowledge_batch(first, thread.path(0), SEAL_KEY).ok());
  EXPECT_EQ(admin.delivery.pending_output, std::vector<Bytes>{control});
  EXPECT_EQ(admin.delivery.queued_messages, std::vector<Bytes>{message});
  EXPECT_EQ(admin.delivery.outgoing_events.size(), 1u);

  // The message goes out only after the control is acknowledged; acknowledging the message then
  // empties both lists.
  thread.acknowledge(0);
  EXPECT_EQ(admin.delivery.pending_output, std::vector<Bytes>{message});
  EXPECT_TRUE(admin.delivery.queued_messages.empty());
  thread.acknowledge(0);
  EXPECT_TRUE(admin.delivery.pending_output.empty());
  EXPECT_TRUE(admin.delivery.outgoing_events.empty());
}

// The pending batch holds a commit at index 0 for existing members 1 and 2 and a welcome at index
// 1 for the joining key; wire_index points into that batch, and the administrator is not a target.
TEST(DeliveryTargets, CommitAndWelcome) {
  ThreadFixture thread(2);
  const std::vector<Bytes> batch = thread.add_pending();
  const Bytes32 added = key_of(thread.joining);
  auto targets = thread.admin().delivery_targets();
  ASSERT_TRUE(targets.ok()) << targets.error().text();

  std::vector<DeliveryTarget> expected = {
      {thread.key(1), 0, TargetKind::commit},
      {thread.key(2), 0, TargetKind::commit},
      {added, 1, TargetKind::welcome},
  };
  std::sort(expected.begin(), expected.end(), by_recipient);
  EXPECT_EQ(*targets, expected);
}

TEST(DeliveryTargets, MessageAndPendingRemoval) {
  ThreadFixture thread(2);
  // An idle thread has nothing to deliver, so its target list is empty.
  auto idle = thread.admin().delivery_targets();
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle->empty());

  // A message from member 1 targets every other member at wire 0, the sender excluded.
  ASSERT_TRUE(thread.at(1).durable_send_message(as_bytes("m"), thread.path(1), SEAL_KEY).ok());
  auto message = thread.at(1).delivery_targets();
  ASSERT_TRUE(message.ok());
  std::vector<DeliveryTarget> to_others = {{thread.key(0), 0, TargetKind::message},
                                           {thread.key(2), 0, TargetKind::message}};
  std::sort(to_others.begin(), to_others.end(), by_recipient);
  EXPECT_EQ(*message, to_others);

  // While member 2's removal is pending, only member 1 gets the commit; the member being removed
  // is not a target.
  thread.remove(2);
  auto removal = thread.admin().delivery_targets();
  ASSERT_TRUE(removal.ok()) << removal.error().text();
  EXPECT_EQ(*removal, (std::vector<DeliveryTarget>{{thread.key(1), 0, TargetKind::commit}}));
}

TEST(DeliveryDigest, EmptyAndTwoPackets) {
  // The explicit length of 34 keeps the label's final NUL, which the constructor taking only a
  // pointer would stop at.
  const std::string label("TavixNet/PrivateThreadDelivery/v1\0", 34);
  auto empty = delivery_digest({});
  ASSERT_TRUE(empty.ok());
  // The digest is SHA-256 of the label followed by the packets written as a JSON array of
  // byte-value arrays with no spaces; no packets gives an empty array.
  EXPECT_EQ(*empty, crypto::sha256(as_bytes(label + "[]")));

  auto two = delivery_digest({Bytes{0, 1, 2}, Bytes{0, 1}});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, crypto::sha256(as_bytes(label + "[[0,1,2],[0,1]]")));
}

}  // namespace
}  // namespace pt::testing
