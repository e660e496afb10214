/*
 * Tests for how a governed thread member accepts, queues and refuses membership changes. The tests
 * cover durable_receive of an administrator's commit paired with its signed Change, apply_control
 * queuing removals behind a pending commit, durable_add failures that fence the member, preview
 * refusals, and the helpers pending_change, pending_is_message and commit_receipt_key. Each test
 * builds a ThreadFixture whose member 0 is the administrator. It then drives the delivery queues
 * (pending_output, queued_messages, queued_controls, outgoing_events) into a chosen state and
 * checks both the error text and that membership, the fence flag and the queues are left as
 * expected.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cli/experiment_agents.h"
#include "mls/codec.h"
#include "thread/governed.h"
#include "thread/thread_fixture.h"

namespace pt::testing {
namespace {

// Error text expected whenever a Change or commit does not match the member's current revision or
// its last applied pair; several tests compare against it.
constexpr char STALE[] = "stale or conflicting membership change";

// Takes the bytes by value, so the caller's copy is untouched; `at` must be below size(). Flipping
// only the lowest bit keeps the length but makes the packet differ.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

// A commit made by `sender` (any member) that removes `victim`, bound to the
// head `change` produces.
Bytes foreign_removal(Governed& sender, const Bytes32& victim, const Change& change) {
  // Computes the membership that would follow `change`, so the commit can carry the same head an
  // administrator's commit would carry.
  auto next = apply_change(sender.membership, change);
  EXPECT_TRUE(next.ok());
  Agent& agent = sender.agent;
  // The head becomes the commit's additional authenticated data, binding this commit to that exact
  // next membership.
  agent.group->set_aad(Bytes(next->head.begin(), next->head.end()));
  std::vector<mls::LeafIndex> leaves;
  // Collects every leaf whose signature key equals the victim; if none matches, the removal is
  // attempted with an empty list.
  for (const mls::Member& member : agent.group->members()) {
    if (member.signature_key == Bytes(victim.begin(), victim.end())) leaves.push_back(member.index);
  }
  auto output = agent.group->remove_members(*agent.provider, agent.signer, leaves);
  EXPECT_TRUE(output.ok());
  auto bytes = mls::encode(output->commit);
  EXPECT_TRUE(bytes.ok());
  // On an encode failure the EXPECT has already recorded it; the empty result lets the calling
  // test go on and fail on its own checks.
  return bytes.ok() ? *bytes : Bytes{};
}

// The first receive applies the pair and saves. Saves are then blocked, so a repeat that tried to
// save would fail and fence the member.
TEST(DurableReceive, ExactRepeatSucceedsWithoutSavingAndOtherCommitIsStale) {
  ThreadFixture thread(1);
  Change change;
  const std::vector<Bytes> batch = thread.add_pending(&change);
  ASSERT_TRUE(thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY).ok());
  const Membership after = thread.at(1).membership;

  thread.block_saves(1);
  auto repeat = thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY);
  EXPECT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_FALSE(thread.at(1).fenced);

  // Same Change but a commit differing in its last byte: a conflicting commit for the already
  // applied revision, refused without touching state.
  auto other = thread.at(1).durable_receive(change, flipped(batch[0], batch[0].size() - 1),
                                            thread.path(1), SEAL_KEY);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), STALE);
  EXPECT_EQ(thread.at(1).membership, after);
  EXPECT_FALSE(thread.at(1).fenced);
}

// Two adds move the revision from 1 to 3; once the second pair is applied, the first pair is stale
// rather than a harmless repeat.
TEST(DurableReceive, OnlyTheLastPairIsARepeat) {
  ThreadFixture thread(1);
  Change first;
  const std::vector<Bytes> first_batch = thread.add_pending(&first);
  ASSERT_TRUE(thread.at(1).durable_receive(first, first_batch[0], thread.path(1), SEAL_KEY).ok());
  // The administrator's batch is acknowledged before the second add is made.
  thread.acknowledge(0);
  Change second;
  const std::vector<Bytes> second_batch = thread.add_pending(&second);
  ASSERT_TRUE(thread.at(1).durable_receive(second, second_batch[0], thread.path(1), SEAL_KEY).ok());

  auto again = thread.at(1).durable_receive(first, first_batch[0], thread.path(1), SEAL_KEY);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), STALE);
  EXPECT_EQ(thread.at(1).membership.revision, 3u);
}

// Both changes extend the same revision, but the commit's authenticated head matches only
// `change`, so pairing it with `other_change` is refused.
TEST(DurableReceive, CommitForAnotherHeadBreaksTheBinding) {
  ThreadFixture thread(1);
  // Two valid additions of the same revision: the commit carries out the
  // first, the member is offered the second.
  Agent other = cli::new_agent();
  const Change other_change = cli::invitation(thread.admin(), other);
  Change change;
  const std::vector<Bytes> batch = thread.add_pending(&change);
  const Membership before = thread.at(1).membership;

  auto refused = thread.at(1).durable_receive(other_change, batch[0], thread.path(1), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "commit authorization binding");
  EXPECT_EQ(thread.at(1).membership, before);
  // Refused pairs are not added to the change log, which still holds its single entry.
  EXPECT_EQ(thread.at(1).changes.size(), 1u);
  EXPECT_FALSE(thread.at(1).fenced);
  // The rollback kept the commit's key: the right pair still applies.
  auto applied = thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY);
  EXPECT_TRUE(applied.ok()) << applied.error().text();
}

// Member 2 builds a removal commit bound to the right head. It is still refused, because the
// commit's sender is not the one the binding accepts.
TEST(DurableReceive, CommitFromAMemberBreaksTheBinding) {
  ThreadFixture thread(3);
  const Change change = thread.removal(thread.key(3));
  const Bytes commit = foreign_removal(thread.at(2), thread.key(3), change);
  const Membership before = thread.at(1).membership;

  auto refused = thread.at(1).durable_receive(change, commit, thread.path(1), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "commit authorization binding");
  EXPECT_EQ(thread.at(1).membership, before);
  // The group epoch stays equal to the membership revision, so the refused commit did not advance
  // the group state.
  EXPECT_EQ(thread.at(1).agent.group->epoch(), before.revision);
}

// A one-bit change to the signature invalidates the Change. Preview supplies the expected error,
// and durable_receive must report that same error.
TEST(DurableReceive, ForgedChangeIsRefusedBeforeTheCommit) {
  ThreadFixture thread(1);
  Change change;
  const std::vector<Bytes> batch = thread.add_pending(&change);
  Change forged = change;
  forged.signature[0] ^= 0x01;
  auto expected = thread.at(1).preview(forged);
  ASSERT_FALSE(expected.ok());

  auto refused = thread.at(1).durable_receive(forged, batch[0], thread.path(1), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), expected.error().text());
  // The commit was not taken up: it still applies with its real Change.
  EXPECT_TRUE(thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY).ok());
}

// With an own message still waiting for delivery, an incoming add is refused and the revision
// stays at its starting value of 1.
TEST(DurableReceive, AddWhileAMessageIsPendingIsRefused) {
  ThreadFixture thread(1);
  ASSERT_TRUE(thread.at(1).durable_send_message(as_bytes("hello"), thread.path(1), SEAL_KEY).ok());
  Change change;
  const std::vector<Bytes> batch = thread.add_pending(&change);

  auto refused = thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "pending local delivery");
  EXPECT_EQ(thread.at(1).membership.revision, 1u);
}

// Copying the batch into pending_output makes it look like an own commit is still waiting, which
// blocks the incoming removal.
TEST(DurableReceive, RemovalWhileACommitIsPendingIsRefused) {
  ThreadFixture thread(2);
  Change change;
  const std::vector<Bytes> batch = thread.remove(2, &change);
  // A commit waiting in the member's own batch.
  thread.at(1).delivery.pending_output = batch;

  auto refused = thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "membership delivery pending");
  // Clearing the simulated pending commit is enough for the same pair to apply.
  thread.at(1).delivery.pending_output.clear();
  EXPECT_TRUE(thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY).ok());
}

// The member is removed after sending two messages. The removal must empty every outgoing queue
// and keep the message ids, in send order, as undelivered events.
TEST(DurableReceive, OwnRemovalLeavesTheThreadInactiveAndIdle) {
  ThreadFixture thread(2);
  std::vector<Bytes32> sent;
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE(thread.at(1).durable_send_message(as_bytes(text), thread.path(1), SEAL_KEY).ok());
    sent.push_back(thread.at(1).agent.history.back().id);
  }
  Change change;
  const std::vector<Bytes> batch = thread.remove(1, &change);

  auto received = thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY);
  ASSERT_TRUE(received.ok()) << received.error().text();
  const Governed& removed = thread.at(1);
  EXPECT_FALSE(removed.agent.group->is_active());
  EXPECT_TRUE(removed.delivery.pending_output.empty());
  EXPECT_TRUE(removed.delivery.queued_messages.empty());
  EXPECT_TRUE(removed.delivery.outgoing_events.empty());
  EXPECT_EQ(removed.delivery.undelivered_events, sent);

  // Reopening from the saved file must restore the same undelivered ids and the administrator's
  // post-removal membership, showing the removal was saved.
  auto reopened = thread.reopen(1);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->delivery.undelivered_events, sent);
  EXPECT_EQ(reopened->membership, thread.admin().membership);
}

// Removing another member moves this member to a new epoch. Its two unsent messages end up as one
// re-encrypted pending packet plus one queued message, with event ids unchanged.
TEST(DurableReceive, RemovalOfAnotherReencryptsOwnMessages) {
  ThreadFixture thread(2);
  ASSERT_TRUE(thread.at(1).durable_send_message(as_bytes("one"), thread.path(1), SEAL_KEY).ok());
  ASSERT_TRUE(thread.at(1).durable_send_message(as_bytes("two"), thread.path(1), SEAL_KEY).ok());
  const std::vector<Bytes> old_pending = thread.at(1).delivery.pending_output;
  const std::vector<Bytes32> events = thread.at(1).delivery.outgoing_events;
  Change change;
  const std::vector<Bytes> batch = thread.remove(2, &change);

  ASSERT_TRUE(thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY).ok());
  ASSERT_EQ(thread.at(1).delivery.pending_output.size(), 1u);
  EXPECT_NE(thread.at(1).delivery.pending_output, old_pending);
  EXPECT_EQ(thread.at(1).delivery.queued_messages.size(), 1u);
  EXPECT_EQ(thread.at(1).delivery.outgoing_events, events);
  // The administrator, at the new epoch too, reads the first one.
  ASSERT_TRUE(thread.admin().durable_receive_message(thread.at(1).delivery.pending_output[0],
                                                     thread.path(0), SEAL_KEY).ok());
  EXPECT_EQ(thread.admin().agent.history.back().id, events[0]);
}

// Seventeen members are present; the administrator has a pending add commit and a delivered list
// holding only key(1).
TEST(ApplyControl, QueuesAtMostSixteenControlsBehindAPendingCommit) {
  ThreadFixture thread(0);
  for (int i = 0; i < 16; ++i) thread.join();
  thread.add_pending();
  const std::vector<Bytes> pending = thread.admin().delivery.pending_output;
  thread.admin().delivery.delivered = {thread.key(1)};

  // Each of the 16 removals is queued rather than committed, so apply_control returns the
  // unchanged pending batch every time.
  for (std::size_t victim = 1; victim <= 16; ++victim) {
    auto batch = thread.admin().apply_control(thread.removal(thread.key(victim)), thread.path(0),
                                              SEAL_KEY);
    ASSERT_TRUE(batch.ok()) << victim << ": " << batch.error().text();
    EXPECT_EQ(*batch, pending);
  }
  EXPECT_EQ(thread.admin().delivery.queued_controls.size(), 16u);
  // Queuing a control must not alter the delivered list.
  EXPECT_EQ(thread.admin().delivery.delivered, std::vector<Bytes32>{thread.key(1)});

  const Membership before = thread.admin().membership;
  // A 17th queued control exceeds the capacity of 16 and is refused without changing membership or
  // fencing.
  auto refused = thread.admin().apply_control(thread.removal(key_of(thread.joining)),
                                              thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "pending control capacity");
  EXPECT_EQ(thread.admin().membership, before);
  EXPECT_FALSE(thread.admin().fenced);
}

// The administrator's message is sent before the removal. The commit takes the pending slot, and
// the message is re-encrypted into queued_messages.
TEST(ApplyControl, PendingMessageMovesBehindTheCommitReencrypted) {
  ThreadFixture thread(2);
  auto message = thread.admin().durable_send_message(as_bytes("before"), thread.path(0), SEAL_KEY);
  ASSERT_TRUE(message.ok());
  const std::vector<Bytes32> events = thread.admin().delivery.outgoing_events;
  Change change;
  const std::vector<Bytes> batch = thread.remove(2, &change);

  ASSERT_EQ(batch.size(), 1u);
  // The pending packet is now the commit, not the message.
  ASSERT_TRUE(thread.admin().pending_is_message().ok());
  EXPECT_FALSE(*thread.admin().pending_is_message());
  ASSERT_EQ(thread.admin().delivery.queued_messages.size(), 1u);
  EXPECT_NE(thread.admin().delivery.queued_messages[0], *message);
  EXPECT_EQ(thread.admin().delivery.outgoing_events, events);

  // The remaining member takes the commit, then the message in the new epoch.
  ASSERT_TRUE(thread.at(1).durable_receive(change, batch[0], thread.path(1), SEAL_KEY).ok());
  auto received = thread.at(1).durable_receive_message(thread.admin().delivery.queued_messages[0],
                                                       thread.path(1), SEAL_KEY);
  ASSERT_TRUE(received.ok()) << received.error().text();
  EXPECT_EQ(thread.at(1).agent.history.back().id, events[0]);
}

// apply_control accepts only removals, so an invitation Change is refused.
TEST(ApplyControl, AddIsRefused) {
  ThreadFixture thread(0);
  Agent joiner = cli::new_agent();
  auto refused = thread.admin().apply_control(cli::invitation(thread.admin(), joiner),
                                              thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "expected removal");
}

// With saves blocked, durable_add fails after changing in-memory state, so the member is fenced.
TEST(DurableAdd, SaveFailureFencesAndTheFileKeepsTheOldState) {
  ThreadFixture thread(1);
  const Membership before = thread.admin().membership;
  thread.block_saves(0);
  Agent joiner = cli::new_agent();
  const Change change = cli::invitation(thread.admin(), joiner);

  auto failed =
      thread.admin().durable_add(change, cli::key_package(joiner), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(thread.admin().fenced);
  // Once fenced, every operation reports the storage failure first. Even durable_receive given a
  // meaningless "x" packet returns the fence error rather than a decode error.
  auto next = thread.admin().preview(thread.removal(thread.key(1)));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().text(), "storage failure; reopen required");
  auto receive = thread.admin().durable_receive(change, as_bytes("x"), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(receive.ok());
  EXPECT_EQ(receive.error().text(), "storage failure; reopen required");

  thread.unblock_saves(0);
  // After saves work again, reopening reads the file as it was before the failed add: old
  // membership, nothing pending and no fence.
  auto reopened = thread.reopen(0);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->membership, before);
  EXPECT_TRUE(reopened->delivery.pending_output.empty());
  EXPECT_FALSE(reopened->fenced);
}

// An add waits until the pending add batch is resolved.
TEST(DurableAdd, RefusedWhileABatchIsPending) {
  ThreadFixture thread(0);
  thread.add_pending();
  Agent joiner = cli::new_agent();
  auto refused = thread.admin().durable_add(cli::invitation(thread.admin(), joiner),
                                            cli::key_package(joiner), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "pending delivery must be resolved first");
}

// The removal first previews successfully. Each case then starts from a fresh fixture so one edit
// does not leak into the next.
TEST(Preview, RefusalsBeforeApplyingTheChange) {
  ThreadFixture thread(1);
  const Change change = thread.removal(thread.key(1));
  ASSERT_TRUE(thread.admin().preview(change).ok());
  struct Case {
    const char* name;
    void (*edit)(Governed&);
    const char* text;
  };
  const Case cases[] = {
      {"fenced", [](Governed& g) { g.fenced = true; }, "storage failure; reopen required"},
      {"full log", [](Governed& g) { g.changes.resize(MAX_CHANGES); },
       "membership history capacity"},
      {"applied", [](Governed& g) { g.membership.revision += 1; }, STALE},
  };
  for (const Case& c : cases) {
    ThreadFixture fresh(1);
    const Change next = fresh.removal(fresh.key(1));
    c.edit(fresh.admin());
    auto refused = fresh.admin().preview(next);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().text(), c.text) << c.name;
  }
}

// With no pending commit the removal would commit at once. A non-empty outgoing_events list blocks
// it with the "before membership change" wording.
TEST(ApplyControl, LegacyOutgoingPacketsMustBeDrained) {
  ThreadFixture thread(2);
  thread.admin().delivery.outgoing_events = {filled(0x01)};
  auto idle = thread.admin().apply_control(thread.removal(thread.key(1)), thread.path(0), SEAL_KEY);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().text(), "drain legacy outgoing packets before membership change");

  thread.admin().delivery.outgoing_events.clear();
  // After remove(1) a commit is pending, so the next removal would be queued. The leftover
  // outgoing event then gives the shorter wording and nothing is queued.
  thread.remove(1);
  thread.admin().delivery.outgoing_events = {filled(0x01)};
  auto queued = thread.admin().apply_control(thread.removal(thread.key(2)), thread.path(0),
                                             SEAL_KEY);
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().text(), "drain legacy outgoing packets");
  EXPECT_TRUE(thread.admin().delivery.queued_controls.empty());
}

// With nothing pending, pending_change returns an empty optional rather than an error.
TEST(PendingChange, NamesTheChangeOfThePendingCommit) {
  ThreadFixture thread(1);
  auto idle = thread.admin().pending_change();
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->has_value());

  Change change;
  const std::vector<Bytes> batch = thread.add_pending(&change);
  // The add produces two packets, and pending_change recovers the Change of the commit among them,
  // at revision 2.
  ASSERT_EQ(batch.size(), 2u);
  auto pending = thread.admin().pending_change();
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(**pending, change);
  EXPECT_EQ(change.revision, 2u);
  auto allowed = thread.admin().check_membership_change_allowed();
  ASSERT_FALSE(allowed.ok());
  EXPECT_EQ(allowed.error().text(), "membership delivery pending");

  // After acknowledgement the pending packet is an ordinary message, so no Change is named.
  thread.acknowledge(0);
  ASSERT_TRUE(thread.admin().durable_send_message(as_bytes("m"), thread.path(0), SEAL_KEY).ok());
  auto message = thread.admin().pending_change();
  ASSERT_TRUE(message.ok());
  EXPECT_FALSE(message->has_value());
}

// A default Governed whose pending packet cannot be decoded; rfind at position 0 checks that the
// error text starts with the "pending decode: " prefix.
TEST(PendingChange, UndecodablePacket) {
  Governed governed;
  governed.delivery.pending_output = {Bytes{0x00, 0x01}};
  auto kind = governed.pending_is_message();
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().text().rfind("pending decode: ", 0), 0u) << kind.error().text();
}

// A 2000-byte signature pushes the Change past the size limit commit_receipt_key accepts.
TEST(CommitReceiptKey, RefusesAnOversizedChange) {
  Change change;
  change.signature = Bytes(2000, 0xff);
  auto refused = commit_receipt_key(change, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "change too large");

  // With an empty signature the key is computed, and differing commit bytes for the same Change
  // give differing keys.
  change.signature.clear();
  auto one = commit_receipt_key(change, as_bytes("a"));
  auto two = commit_receipt_key(change, as_bytes("b"));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(*one, *two);
}

}  // namespace
}  // namespace pt::testing
