/*
 * Tests of the Agent as a member of an MLS group, of record_event's history limits and of the
 * error texts. Groups come from make_group, messages from send or from raw_message, which skips
 * Event encoding so that any payload can be injected. state_of captures storage, history and
 * epoch, so most tests compare a snapshot before and after a refused input to show nothing
 * changed. Many tests then send one more message to show the group still works after the refusal.
 */
#include "thread/agent.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "thread/agent_fixture.h"

namespace pt {
namespace {

using testing::encoded;
using testing::event_of_json_size;
using testing::filled;
using testing::GROUP_ID;
using testing::history_json_size;
using testing::make_group;
using testing::raw_message;
using testing::signed_event;

// compare(0, n, prefix) takes at most prefix.size() characters from the start, so a text shorter
// than the prefix compares unequal and yields false.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The whole observable state of an agent.
struct Snapshot {
  mls::Storage::Map storage;
  std::vector<Event> history;
  std::uint64_t epoch = 0;
  // The defaulted comparison checks storage, history and epoch member by member, so one changed
  // stored value is enough to make two snapshots differ.
  bool operator==(const Snapshot&) const = default;
};

// Epoch 0 stands for an agent without a group, so such an agent can still be snapshotted and
// compared.
Snapshot state_of(const Agent& agent) {
  return {agent.storage().copy(), agent.history, agent.group ? agent.group->epoch() : 0};
}

// On failure it records a test failure and returns empty bytes, so the caller keeps running.
Bytes send_ok(Agent& agent, std::string_view text) {
  auto message = agent.send(as_bytes(text));
  EXPECT_TRUE(message.ok()) << message.error().text();
  return message.ok() ? *message : Bytes{};
}

// A receive that must yield `expected`.
void expect_payload(Agent& agent, const Bytes& message, std::string_view expected) {
  // receive yields a result holding an optional payload; the ASSERTs return only from this helper,
  // not from the calling test.
  auto received = agent.receive(message);
  ASSERT_TRUE(received.ok()) << received.error().text();
  // An ok result without a value is what a merged commit gives, so a missing value here means no
  // application payload came back.
  ASSERT_TRUE(received->has_value());
  EXPECT_EQ(as_text(**received), expected);
}

// Passing no authors list is the default; an unexpected success records a failure and returns an
// empty string, which then fails the caller's comparison too.
std::string receive_error(Agent& agent, const Bytes& message,
                          std::optional<std::span<const Bytes32>> authors = std::nullopt) {
  auto received = agent.receive(message, authors);
  EXPECT_FALSE(received.ok());
  return received.ok() ? std::string() : received.error().text();
}

TEST(Agent, CreateStoresSignerAndBasicCredential) {
  Agent agent = cli::new_agent();
  ASSERT_EQ(agent.signer.public_key.size(), 32u);
  EXPECT_EQ(agent.signer.scheme, mls::SIGNATURE_SCHEME_ED25519);
  // The signer must also be readable back from the agent's storage under its public key and
  // scheme.
  auto stored = mls::SignatureKeyPair::read(agent.storage(), agent.signer.public_key,
                                            mls::SIGNATURE_SCHEME_ED25519);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->public_key, agent.signer.public_key);
  EXPECT_EQ(agent.credential.credential.credential_type, mls::CredentialType::Basic);
  // A Basic credential carries the raw signature public key as its identity.
  EXPECT_EQ(agent.credential.credential.data, agent.signer.public_key);
  EXPECT_EQ(agent.credential.signature_key, agent.signer.public_key);
  EXPECT_FALSE(agent.group.has_value());
  EXPECT_TRUE(agent.history.empty());
  // A second fresh agent gets a different key, so keys are not fixed.
  EXPECT_NE(cli::new_agent().signer.public_key, agent.signer.public_key);
}

TEST(Agent, WithoutGroup) {
  Agent agent = cli::new_agent();
  auto sent = agent.send(as_bytes("x"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "missing group");
  const Snapshot before = state_of(agent);
  // Ten bytes reach the group check and fail there, while the oversize input below fails first,
  // before any group is needed.
  EXPECT_EQ(receive_error(agent, Bytes(10, 0)), "no group");
  EXPECT_EQ(receive_error(agent, Bytes(MAX_WIRE_BYTES + 1, 0)), "oversize");
  EXPECT_EQ(state_of(agent), before);
}

TEST(AgentDeathTest, JoinRefusesAnythingButAWelcome) {
  std::vector<Agent> agents = make_group(2);
  const Bytes application = send_ok(agents[0], "not a Welcome");
  Agent joiner = cli::new_agent();
  // join_welcome aborts rather than returning an error, hence death tests; the empty pattern
  // accepts any death message for the three undecodable bytes.
  EXPECT_DEATH(cli::join_welcome(joiner, application), "expected Welcome");
  EXPECT_DEATH(cli::join_welcome(joiner, Bytes{1, 2, 3}), "");
}

TEST(Agent, SendAndReceiveRecordTheSameEvent) {
  std::vector<Agent> agents = make_group(3);
  for (const Agent& agent : agents) {
    ASSERT_TRUE(agent.group.has_value());
    EXPECT_EQ(agent.group->member_count(), 3u);
  }
  const Bytes message = send_ok(agents[0], "hello");
  ASSERT_EQ(agents[0].history.size(), 1u);
  const Event event = agents[0].history[0];
  EXPECT_EQ(event.thread, GROUP_ID);
  EXPECT_EQ(Bytes(event.author.begin(), event.author.end()), agents[0].signer.public_key);
  EXPECT_TRUE(event.parents.empty());
  EXPECT_EQ(as_text(event.payload), "hello");
  // The sender's recorded Event must already pass verification against the group id used as its
  // thread.
  EXPECT_TRUE(verify_event(event, GROUP_ID).ok());
  for (std::size_t i = 1; i < agents.size(); ++i) {
    expect_payload(agents[i], message, "hello");
    // Each receiver ends with exactly the sender's history, so both sides record the same Event.
    EXPECT_EQ(agents[i].history, agents[0].history);
  }
  // The receivers' reply names the first Event as its parent.
  expect_payload(agents[0], send_ok(agents[1], "reply"), "reply");
  ASSERT_EQ(agents[0].history.size(), 2u);
  EXPECT_EQ(agents[0].history[1].parents, std::vector<Bytes32>{event.id});
}

TEST(Agent, OversizeChangesNothingAndTheLimitItselfIsProcessed) {
  std::vector<Agent> agents = make_group(2);
  const Snapshot before = state_of(agents[1]);
  // MAX_WIRE_BYTES + 1 bytes fail at once as oversize.
  EXPECT_EQ(receive_error(agents[1], Bytes(MAX_WIRE_BYTES + 1, 0)), "oversize");
  EXPECT_EQ(state_of(agents[1]), before);
  // Exactly at the limit the bytes are decoded (and refused as no message).
  EXPECT_TRUE(starts_with(receive_error(agents[1], Bytes(MAX_WIRE_BYTES, 0)), "decode: "));
  EXPECT_EQ(state_of(agents[1]), before);
}

TEST(Agent, ReplayLeavesTheStateOfTheFirstDelivery) {
  std::vector<Agent> agents = make_group(2);
  const Bytes message = send_ok(agents[0], "once");
  expect_payload(agents[1], message, "once");
  const Snapshot after_first = state_of(agents[1]);
  // A second delivery of the same ciphertext fails inside MLS processing, and the state after the
  // first delivery is kept.
  EXPECT_TRUE(starts_with(receive_error(agents[1], message), "process: "));
  EXPECT_EQ(state_of(agents[1]), after_first);
}

TEST(Agent, EveryOneByteChangeConsumesNothing) {
  std::vector<Agent> agents = make_group(2);
  const Bytes message = send_ok(agents[0], "intact");
  const Snapshot before = state_of(agents[1]);
  // Flipping the low bit of each byte in turn: every changed copy must fail and leave the state as
  // it was.
  for (std::size_t i = 0; i < message.size(); ++i) {
    Bytes changed = message;
    changed[i] ^= 0x01;
    auto received = agents[1].receive(changed);
    EXPECT_FALSE(received.ok()) << "byte " << i;
    EXPECT_EQ(state_of(agents[1]), before) << "byte " << i;
  }
  // The intact message still decrypts afterward, so none of the failed attempts used up its place
  // in the receiver's state.
  expect_payload(agents[1], message, "intact");
}

TEST(Agent, PayloadThatIsNoEventLeavesNoTrace) {
  std::vector<Agent> agents = make_group(2);
  const Snapshot before = state_of(agents[1]);
  const std::string error = receive_error(agents[1], raw_message(agents[0], as_bytes("plain")));
  // The JSON reader's error comes back with the "event: " prefix and its position in the text.
  EXPECT_TRUE(starts_with(error, "event: ")) << error;
  EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  EXPECT_EQ(state_of(agents[1]), before);
  // The sender's ratchet moved one step that the receiver never saw.
  expect_payload(agents[1], send_ok(agents[0], "proper"), "proper");
}

TEST(Agent, EventMustBeFollowedOnlyByBlanks) {
  std::vector<Agent> agents = make_group(2);
  // Seed 3 is not agents[0]'s key, so this author mismatch can only be reported after the reader
  // accepted the trailing blanks.
  Event event = signed_event(filled(3), to_bytes("x"));
  // The Event's author is not the MLS sender; blanks pass the reader first.
  const std::string blank = event.to_compact() + " \t\r\n";
  EXPECT_EQ(receive_error(agents[1], raw_message(agents[0], as_bytes(blank))),
            "MLS sender and Event author differ");
  const std::string trailing = event.to_compact() + " x";
  // Any non-blank character after the Event fails in the reader, before the author check is
  // reached.
  EXPECT_TRUE(starts_with(receive_error(agents[1], raw_message(agents[0], as_bytes(trailing))),
                          "event: trailing characters"));
}

// An Event by `agent`'s own signer, signed over its content as given.
Event own_event(const Agent& agent, std::string_view payload, const Bytes32& thread = GROUP_ID) {
  Event e;
  e.thread = thread;
  // The author is copied from the signer's public key, which the first test shows is 32 bytes.
  std::copy(agent.signer.public_key.begin(), agent.signer.public_key.end(), e.author.begin());
  e.payload = to_bytes(payload);
  auto bytes = event_signing_bytes(e);
  EXPECT_TRUE(bytes.ok());
  if (!bytes) return e;
  // The id is SHA-256 of the signing bytes and the signature covers the same bytes, so changing a
  // field afterward breaks one or both.
  e.id = crypto::sha256(*bytes);
  auto signature = agent.signer.sign(*bytes);
  EXPECT_TRUE(signature.ok());
  if (signature) e.signature = *signature;
  return e;
}

TEST(Agent, RefusedEventsLeaveNoTrace) {
  std::vector<Agent> agents = make_group(2);
  Event other_thread = own_event(agents[0], "x", filled(0x0a));
  Event bad_signature = own_event(agents[0], "x");
  // A flipped signature byte leaves id and content intact, so only the signature check fails.
  bad_signature.signature[0] ^= 1;
  Event changed = own_event(agents[0], "x");
  // A payload changed after signing no longer matches the id, which gives the content hash error.
  changed.payload = to_bytes("y");
  Event own_id_as_parent = own_event(agents[0], "x");
  // An Event naming its own id as parent is refused with the same binding error as one from
  // another thread.
  own_id_as_parent.parents = {own_id_as_parent.id};
  const struct {
    Event event;
    std::string_view error;
  } cases[] = {
      {signed_event(filled(3), to_bytes("x")), "MLS sender and Event author differ"},
      {other_thread, "event verify: event binding"},
      {own_id_as_parent, "event verify: event binding"},
      {bad_signature, "event verify: invalid signature"},
      {changed, "event verify: content hash mismatch"},
  };
  const Snapshot before = state_of(agents[1]);
  for (const auto& c : cases) {
    // Each case goes out as a new MLS message from agents[0], so every refusal also skips one of
    // the sender's ratchet steps.
    const Bytes message = raw_message(agents[0], as_bytes(c.event.to_compact()));
    EXPECT_EQ(receive_error(agents[1], message), c.error);
    EXPECT_EQ(state_of(agents[1]), before);
  }
  // After five refused messages a proper one is still accepted.
  expect_payload(agents[1], send_ok(agents[0], "still accepted"), "still accepted");
}

TEST(Agent, GroupIdOtherThan32Bytes) {
  std::vector<Agent> agents;
  agents.push_back(cli::new_agent());
  agents.push_back(cli::new_agent());
  Agent& creator = agents[0];
  auto group = mls::Group::create(*creator.provider, creator.signer, creator.credential,
                                  Bytes(16, 0x09), participant_config());
  ASSERT_TRUE(group.ok());
  creator.group = std::move(group).take();
  auto added = creator.group->add_members(*creator.provider, creator.signer,
                                          {cli::key_package(agents[1])});
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(creator.group->merge_pending_commit(*creator.provider).ok());
  cli::join_welcome(agents[1], encoded(*added->welcome));

  auto sent = creator.send(as_bytes("x"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "Thread length");
  // The injected Event carries the 32-byte GROUP_ID as its thread, yet the receiver refuses it
  // over the thread id length.
  const Bytes message = raw_message(creator, as_bytes(own_event(creator, "x").to_compact()));
  EXPECT_EQ(receive_error(agents[1], message), "Thread ID length");
}

TEST(Agent, CommitIsMergedWithoutPayloadOrHistory) {
  std::vector<Agent> agents = make_group(3);
  Agent& creator = agents[0];
  const std::uint64_t epoch = agents[1].group->epoch();
  auto removal = creator.group->remove_members(*creator.provider, creator.signer,
                                               {agents[2].group->own_leaf_index()});
  ASSERT_TRUE(removal.ok()) << removal.error().text();
  ASSERT_TRUE(creator.group->merge_pending_commit(*creator.provider).ok());
  const Bytes commit = encoded(removal->commit);

  auto received = agents[1].receive(commit);
  ASSERT_TRUE(received.ok()) << received.error().text();
  // A commit gives an ok result with no payload and adds nothing to history.
  EXPECT_FALSE(received->has_value());
  EXPECT_TRUE(agents[1].history.empty());
  // Merging the removal moves the epoch up by exactly one and leaves two members.
  EXPECT_EQ(agents[1].group->epoch(), epoch + 1);
  EXPECT_EQ(agents[1].group->member_count(), 2u);

  auto own_removal = agents[2].receive(commit);
  ASSERT_TRUE(own_removal.ok()) << own_removal.error().text();
  // The removed member processes its own removal without error, but its group is no longer active.
  EXPECT_FALSE(agents[2].group->is_active());
  auto stale = agents[2].send(as_bytes("after removal"));
  ASSERT_FALSE(stale.ok());
  // Sending afterward fails during encryption.
  EXPECT_TRUE(starts_with(stale.error().text(), "encrypt: ")) << stale.error().text();
}

TEST(Agent, AuthorsListRefusesNonMembersButNotCommits) {
  std::vector<Agent> agents = make_group(3);
  const std::vector<Bytes32> none;
  // This snapshot is taken before agents[0] sends; sending does not touch agents[1]'s state, so it
  // is still the state before receiving.
  const Snapshot before = state_of(agents[1]);
  const Bytes message = send_ok(agents[0], "from a member");
  // An empty authors list refuses the Event, and the state stays unchanged.
  EXPECT_EQ(receive_error(agents[1], message, std::span<const Bytes32>(none)),
            "Event author is no longer a member");
  EXPECT_EQ(state_of(agents[1]), before);
  const std::vector<Bytes32> other{filled(1)};
  EXPECT_EQ(receive_error(agents[1], message, std::span<const Bytes32>(other)),
            "Event author is no longer a member");
  // The list only has to contain the author; the extra filled(1) entry does not hurt.
  std::vector<Bytes32> with_author{filled(1), agents[0].history.back().author};
  auto accepted = agents[1].receive(message, std::span<const Bytes32>(with_author));
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_TRUE(accepted->has_value());

  Agent& creator = agents[0];
  auto removal = creator.group->remove_members(*creator.provider, creator.signer,
                                               {agents[2].group->own_leaf_index()});
  ASSERT_TRUE(removal.ok());
  ASSERT_TRUE(creator.group->merge_pending_commit(*creator.provider).ok());
  // A commit is merged even with an empty authors list, since it carries no Event to check.
  auto merged = agents[1].receive(encoded(removal->commit), std::span<const Bytes32>(none));
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  EXPECT_FALSE(merged->has_value());
  EXPECT_EQ(agents[1].group->epoch(), creator.group->epoch());
}

TEST(Agent, KnownEventIsAcceptedAgainAndConflictIsRolledBack) {
  std::vector<Agent> agents = make_group(2);
  expect_payload(agents[1], send_ok(agents[0], "first"), "first");
  const Event first = agents[0].history[0];
  const std::vector<Event> history = agents[1].history;

  // The same Event in a second MLS message: its payload, no new entry.
  expect_payload(agents[1], raw_message(agents[0], as_bytes(first.to_compact())), "first");
  EXPECT_EQ(agents[1].history, history);

  // The next Event's id taken by another entry in the receiver's history.
  const Bytes next = send_ok(agents[0], "second");
  Event squatter = agents[0].history[1];
  squatter.payload = to_bytes("other");
  // The squatter keeps the real next Event's id with a different payload and is placed straight
  // into the receiver's history.
  agents[1].history.push_back(squatter);
  const Snapshot before = state_of(agents[1]);
  EXPECT_EQ(receive_error(agents[1], next), "conflicting Event");
  // The refusal rolls back the MLS state as well; after the squatter is removed, the same message
  // still decrypts.
  EXPECT_EQ(state_of(agents[1]), before);
  agents[1].history.pop_back();
  expect_payload(agents[1], next, "second");
}

TEST(Agent, RollbackReportsALostGroup) {
  std::vector<Agent> agents = make_group(2);
  // With empty storage the group cannot be reloaded once the bad input has failed, so the rollback
  // reports a lost group.
  agents[1].storage().replace({});
  EXPECT_EQ(receive_error(agents[1], Bytes{1, 2, 3}), "lost group");
}

TEST(Agent, RollbackReportsAGroupThatCannotBeLoaded) {
  std::vector<Agent> agents = make_group(2);
  mls::Storage::Map damaged = agents[1].storage().copy();
  // Every stored value becomes one 0xff byte, so loading the group for the rollback fails with its
  // own prefix.
  for (auto& [key, value] : damaged) value = Bytes{0xff};
  agents[1].storage().replace(std::move(damaged));
  EXPECT_TRUE(starts_with(receive_error(agents[1], Bytes{1, 2, 3}), "rollback: "));
}

TEST(Agent, ParentsAreTheEightSmallestHeads) {
  std::vector<Agent> agents = make_group(2);
  Agent& sender = agents[0];
  // Ten unreferenced Events, out of order; one more that names two of them.
  for (std::uint8_t v : {9, 3, 10, 1, 7, 2, 8, 5, 4, 6}) {
    sender.history.push_back(event_of_json_size(filled(v), 600));
  }
  Event joining = event_of_json_size(filled(20), 600);
  joining.parents = {filled(1), filled(2)};
  sender.history.push_back(joining);
  send_ok(sender, "child");
  const std::vector<Bytes32> expected{filled(3), filled(4), filled(5), filled(6),
                                      filled(7), filled(8), filled(9), filled(10)};
  EXPECT_EQ(sender.history.back().parents, expected);

  // With the Event just sent as the only head, it is the only parent.
  const Bytes32 child = sender.history.back().id;
  // History reduced to the child alone makes it the only head.
  sender.history = {sender.history.back()};
  send_ok(sender, "grandchild");
  EXPECT_EQ(sender.history.back().parents, std::vector<Bytes32>{child});
}

TEST(Agent, PayloadOverTheEventLimitChangesNothing) {
  std::vector<Agent> agents = make_group(2);
  const Snapshot before = state_of(agents[0]);
  // One byte over MAX_EVENT_PAYLOAD is refused before anything is stored.
  auto sent = agents[0].send(Bytes(MAX_EVENT_PAYLOAD + 1, 'a'));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "invalid event shape");
  EXPECT_EQ(state_of(agents[0]), before);
  // Exactly MAX_EVENT_PAYLOAD bytes are accepted and delivered, so the limit is inclusive.
  const Bytes largest = Bytes(MAX_EVENT_PAYLOAD, 'a');
  auto message = agents[0].send(largest);
  ASSERT_TRUE(message.ok()) << message.error().text();
  expect_payload(agents[1], *message, as_text(largest));
}

TEST(RecordEvent, CountLimit) {
  Agent agent = cli::new_agent();
  for (std::size_t i = 0; i < MAX_HISTORY_EVENTS; ++i) {
    // The two low bytes of i give each id its own value while i fits in 16 bits; the other bytes
    // stay zero, so none equals filled(0xee).
    Bytes32 id = filled(0);
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(record_event(agent, event_of_json_size(id, 600)).ok()) << i;
  }
  auto refused = record_event(agent, event_of_json_size(filled(0xee), 600));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "history capacity");
  EXPECT_EQ(agent.history.size(), MAX_HISTORY_EVENTS);
  // An Event already present is still accepted on a full history.
  EXPECT_TRUE(record_event(agent, agent.history[7]).ok());
}

TEST(RecordEvent, ByteLimit) {
  Agent agent = cli::new_agent();
  for (std::uint8_t v = 1; v <= 4; ++v) {
    // Four Events of 500,000 bytes each leave `rest` bytes of the budget.
    ASSERT_TRUE(record_event(agent, event_of_json_size(filled(v), 500'000)).ok());
  }
  const std::size_t rest = MAX_HISTORY_BYTES - history_json_size(agent.history);
  // One byte over the remaining budget is refused, and the history keeps its four entries.
  auto over = record_event(agent, event_of_json_size(filled(0xf0), rest + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "history capacity");
  EXPECT_EQ(agent.history.size(), 4u);
  EXPECT_TRUE(record_event(agent, event_of_json_size(filled(0xf1), rest)).ok());
  // An Event that fills the budget exactly is accepted, so MAX_HISTORY_BYTES is an inclusive
  // limit.
  EXPECT_EQ(history_json_size(agent.history), MAX_HISTORY_BYTES);
}

TEST(RecordEvent, SameIdOtherContentConflicts) {
  Agent agent = cli::new_agent();
  const Event event = signed_event(filled(1), to_bytes("a"));
  ASSERT_TRUE(record_event(agent, event).ok());
  // Recording an identical Event twice succeeds and keeps a single entry.
  ASSERT_TRUE(record_event(agent, event).ok());
  EXPECT_EQ(agent.history.size(), 1u);
  // Each variant keeps the id and differs in one field, including a shorter signature; every one
  // is a conflict.
  std::vector<Event> variants(6, event);
  variants[0].thread = filled(2);
  variants[1].author = filled(3);
  variants[2].parents = {filled(4)};
  variants[3].payload = to_bytes("b");
  variants[4].signature[0] ^= 1;
  variants[5].signature.pop_back();
  for (const Event& variant : variants) {
    auto refused = record_event(agent, variant);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "conflicting Event");
  }
  EXPECT_EQ(agent.history, std::vector<Event>{event});
}

TEST(Agent, SendOnAFullHistoryEncryptsThenRefuses) {
  std::vector<Agent> agents = make_group(2);
  Agent& sender = agents[0];
  for (std::size_t i = 0; i < MAX_HISTORY_EVENTS; ++i) {
    // Only the first byte varies over the all-0x80 pattern.
    Bytes32 id = filled(0x80);
    id[0] = static_cast<std::uint8_t>(i);
    sender.history.push_back(event_of_json_size(id, 600));
  }
  auto refused = sender.send(as_bytes("lost"));
  ASSERT_FALSE(refused.ok());
  // The send fails only after encrypting, so the sender's ratchet has already moved for a message
  // nobody receives.
  EXPECT_EQ(refused.error().text(), "history capacity");
  EXPECT_EQ(sender.history.size(), MAX_HISTORY_EVENTS);
  // Emptying the history lets the next send succeed.
  sender.history.clear();
  // The receiver skips the ratchet step of the refused message.
  expect_payload(agents[1], send_ok(sender, "kept"), "kept");
}

TEST(ErrorText, InnerErrors) {
  EXPECT_EQ(error_text(Error::other("event binding")), "event binding");
  EXPECT_EQ(error_text(Error::json("trailing characters", 1, 7)),
            "trailing characters at line 1 column 7");
  // OS errors turn into the system's message for the error number.
  EXPECT_EQ(error_text(Error::os(ENOENT)), "No such file or directory");
}

TEST(ErrorText, Prefixes) {
  const Error inner = Error::json("expected value", 2, 3);
  // Each wrapper puts its own prefix before the inner text, keeping the line and column of JSON
  // errors.
  EXPECT_EQ(event_error(inner).text(), "event: expected value at line 2 column 3");
  EXPECT_EQ(event_verify_error(Error::other("event binding")).text(),
            "event verify: event binding");
  EXPECT_EQ(merge_error(Error::other("x")).text(), "merge: x");
  EXPECT_EQ(encrypt_error(Error::other("inactive")).text(), "encrypt: inactive");
}

}  // namespace
}  // namespace pt
