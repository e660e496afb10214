/*
 * Tests the checkpoint a governed Thread is saved as and restored from: the writer's compact field
 * order, a save and restore round trip, file errors, and the object and array forms the reader
 * takes. The CheckpointFile fixture saves through Governed::save, or seals raw text through
 * snapshot::save, into one temporary file, then restores with Governed::restore and compares the
 * error text. Other tests cover the binding and size limits a restore enforces, and the MLS roster
 * and epoch that must agree with the Change log. They also check that a removed member opens only
 * once its removal is logged, and that the memos of checked logs and events still catch each
 * altered byte.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "cli/experiment_agents.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/temp_dir.h"
#include "membership/check_memo.h"
#include "membership/strict.h"
#include "membership/test_keys.h"
#include "thread/governed.h"
#include "thread/governed_fixture.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using testing::created_thread;
using testing::filled;
using testing::key_of;

using testing::KEY;
// The one error text a restore gives for a broken binding or limit, whichever field broke it;
// comparing against it exactly keeps a case that fails for another reason from passing.
const char* const BINDING = "checkpoint binding or limit";

// The twelve fields in the order the writer emits them, which is also the order the array form
// must list them; both the writer test and the array form of ReaderForms walk this list, so
// reordering it changes both.
constexpr const char* FIELD_ORDER[] = {
    "received_messages", "last_received", "pending_output",     "queued_messages",
    "queued_controls",   "delivered",     "joined_welcome",     "outgoing_events",
    "undelivered_events", "mls",          "administrator",      "changes"};

// On failure the expectation is recorded and an empty text is returned, so the caller's
// comparisons fail instead of dereferencing an error.
std::string text_of(const Governed& g) {
  auto bytes = g.checkpoint_bytes();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(as_text(*bytes)) : std::string();
}

class CheckpointFile : public ::testing::Test {
 protected:
  // One fixed file name in the fixture's directory, so each save within a test overwrites the
  // previous one.
  std::string path() const { return dir_.file("t.thread.enc"); }

  // Restores with the saved state's own administrator and the given Thread, returning "ok" or the
  // restore's error text; a save failure gets a "save: " prefix so it can never match an expected
  // refusal.
  std::string restore_outcome(const Governed& g, const Bytes32& thread = EXPERIMENT_THREAD) {
    auto saved = g.save(path(), KEY);
    if (!saved) return "save: " + saved.error().text();
    auto restored = Governed::restore(path(), KEY, g.administrator, thread);
    return restored ? "ok" : restored.error().text();
  }
  // Seals `text` as the Thread file and restores it.
  std::string restore_text(const std::string& text, const Bytes32& administrator) {
    // Bypasses Governed::save so the reader can be handed text no Governed would write: fields
    // dropped or added, the array form, or trailing bytes.
    auto saved = snapshot::save(path(), KEY, as_bytes(text));
    if (!saved) return "save: " + saved.error().text();
    auto restored = Governed::restore(path(), KEY, administrator, EXPERIMENT_THREAD);
    return restored ? "ok" : restored.error().text();
  }

  testing::TempDir dir_;
};

TEST(Checkpoint, WriterIsCompactInDeclarationOrder) {
  Governed g = created_thread();
  const std::string text = text_of(g);
  EXPECT_TRUE(text.starts_with(
      "{\"received_messages\":[],\"last_received\":null,\"pending_output\":[],"
      "\"queued_messages\":[],\"queued_controls\":[],\"delivered\":[],\"joined_welcome\":null,"
      "\"outgoing_events\":[],\"undelivered_events\":[],\"mls\":{\"events\":[],\"group\":["))
      << text.substr(0, 300);
  // Compact output: no space anywhere in the text, not even between members.
  EXPECT_EQ(text.find(' '), std::string::npos);
  std::size_t at = 0;
  // Each search starts where the previous field was found, so a field written before the one
  // listed ahead of it is not found and the assertion names it.
  for (const char* field : FIELD_ORDER) {
    const std::size_t found = text.find("\"" + std::string(field) + "\":", at);
    ASSERT_NE(found, std::string::npos) << field;
    at = found;
  }
  EXPECT_TRUE(text.ends_with(",\"changes\":[]}"));

  // Digests are written as arrays of byte numbers: filled(7) begins "[7,7," where null stood
  // before.
  g.delivery.last_received = filled(7);
  g.delivery.joined_welcome = filled(8);
  const std::string digests = text_of(g);
  EXPECT_NE(digests.find("\"last_received\":[7,7,"), std::string::npos);
  EXPECT_NE(digests.find("\"joined_welcome\":[8,8,"), std::string::npos);
}

TEST_F(CheckpointFile, RestoreAfterSaveIsEqual) {
  Governed g = created_thread();
  g.delivery.received_messages = {filled(1), filled(2)};
  g.delivery.last_received = filled(3);
  g.delivery.pending_output = {Bytes{1, 2}, Bytes{3}};
  g.delivery.queued_messages = {Bytes{4}};
  g.delivery.queued_controls = {Bytes{5, 6}};
  g.delivery.delivered = {filled(4)};
  g.delivery.joined_welcome = filled(5);
  g.delivery.outgoing_events = {filled(6)};
  g.delivery.undelivered_events = {filled(7), filled(8)};
  // Set before saving yet expected false after the restore, so fenced is not carried by the
  // checkpoint.
  g.fenced = true;
  ASSERT_TRUE(g.save(path(), KEY).ok());
  auto restored = Governed::restore(path(), KEY, g.administrator, EXPERIMENT_THREAD);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_FALSE(restored->fenced);
  EXPECT_EQ(restored->membership, g.membership);
  EXPECT_EQ(restored->administrator, g.administrator);
  EXPECT_EQ(restored->delivery.pending_output, g.delivery.pending_output);
  EXPECT_EQ(restored->delivery.undelivered_events, g.delivery.undelivered_events);
  EXPECT_EQ(restored->agent.group->epoch(), 0u);
  // Every stored field, the agent's storage included.
  EXPECT_EQ(text_of(*restored), text_of(g));
}

TEST_F(CheckpointFile, FileFailures) {
  Governed g = created_thread();
  // A file that does not exist reports the OS error for ENOENT; a file sealed under KEY and opened
  // with another key fails authentication.
  EXPECT_EQ(Governed::restore(path(), KEY, g.administrator, EXPERIMENT_THREAD).error().text(),
            Error::os(ENOENT).text());
  ASSERT_TRUE(g.save(path(), KEY).ok());
  EXPECT_EQ(
      Governed::restore(path(), filled(0x43), g.administrator, EXPERIMENT_THREAD).error().text(),
      "snapshot authentication");
}

TEST_F(CheckpointFile, ReaderForms) {
  Governed g = created_thread();
  const nlohmann::json full = nlohmann::json::parse(text_of(g));

  // Only six fields are required in the object form.
  nlohmann::json sparse = full;
  // Dropping these six leaves the fields the object form requires; the absent ones read back as
  // null digests and empty lists.
  for (const char* optional : {"last_received", "queued_messages", "queued_controls",
                               "joined_welcome", "outgoing_events", "undelivered_events"}) {
    sparse.erase(optional);
  }
  EXPECT_EQ(restore_text(sparse.dump(), g.administrator), "ok");
  // Parsed directly, without a restore, so the defaults of the dropped fields can be inspected.
  auto read = json::parse_all(sparse.dump(), Checkpoint::deserialize);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->delivery.last_received.has_value());
  EXPECT_FALSE(read->delivery.joined_welcome.has_value());
  EXPECT_TRUE(read->delivery.queued_messages.empty());
  EXPECT_TRUE(read->delivery.undelivered_events.empty());

  nlohmann::json no_pending = full;
  no_pending.erase("pending_output");
  EXPECT_TRUE(restore_text(no_pending.dump(), g.administrator)
                  .starts_with("missing field `pending_output` at line 1 column "));

  // Unknown members are refused, and the message lists all twelve fields in declaration order.
  nlohmann::json extra = full;
  extra["note"] = 1;
  EXPECT_TRUE(restore_text(extra.dump(), g.administrator)
                  .starts_with("unknown field `note`, expected one of `received_messages`, "
                               "`last_received`, `pending_output`, `queued_messages`, "
                               "`queued_controls`, `delivered`, `joined_welcome`, "
                               "`outgoing_events`, `undelivered_events`, `mls`, "
                               "`administrator`, `changes` at line 1 column "));

  nlohmann::json array = nlohmann::json::array();
  // The array form takes the same values by position, in FIELD_ORDER.
  for (const char* field : FIELD_ORDER) array.push_back(full[field]);
  EXPECT_EQ(restore_text(array.dump(), g.administrator), "ok");
  // With the last element removed, 11 elements are refused against the 12 the struct needs.
  array.erase(array.size() - 1);
  EXPECT_TRUE(restore_text(array.dump(), g.administrator)
                  .starts_with("invalid length 11, expected struct Checkpoint with 12 elements"));
  EXPECT_TRUE(restore_text("7", g.administrator).find(", expected struct Checkpoint at line 1") !=
              std::string::npos);

  // Trailing whitespace is accepted after the value; any other trailing character is refused.
  EXPECT_EQ(restore_text(full.dump() + " \n", g.administrator), "ok");
  EXPECT_TRUE(restore_text(full.dump() + "x", g.administrator).starts_with("trailing characters"));
}

TEST_F(CheckpointFile, BindingsAndLimits) {
  // One packet of exactly MAX_WIRE_BYTES; "outgoing bytes" uses five of them.
  const Bytes big(MAX_WIRE_BYTES, 0);
  struct Case {
    const char* name;
    std::function<void(Governed&, std::size_t)> fill;  // extra: 0 at the limit, 1 past it
    bool opens_at_limit;
  };
  // n distinct digests filled(0), filled(1) and so on; the byte cast wraps, so 257 digests repeat
  // filled(0).
  const auto ids = [](std::size_t n) {
    std::vector<Bytes32> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = filled(static_cast<std::uint8_t>(i));
    return out;
  };
  // Limits per case: 256 changes, received digests or events, 17 queued messages, 16 queued
  // controls, 17 outgoing or undelivered events, 128 delivered, 2 pending packets and packets of
  // MAX_WIRE_BYTES. The changes and events cases hold empty records that cannot replay, so at the
  // limit they only need to fail for a reason other than the binding.
  const Case cases[] = {
      {"changes", [](Governed& g, std::size_t e) { g.changes.assign(256 + e, Change{}); }, false},
      {"received",
       [&](Governed& g, std::size_t e) { g.delivery.received_messages = ids(256 + e); }, true},
      {"events", [](Governed& g, std::size_t e) { g.agent.history.assign(256 + e, Event{}); },
       false},
      {"queued messages",
       [](Governed& g, std::size_t e) {
         // A pending batch goes with the queues, because queues behind an empty batch are refused
         // on their own.
         g.delivery.pending_output = {Bytes{1}};
         g.delivery.queued_messages.assign(17 + e, Bytes{2});
       },
       true},
      {"queued controls",
       [](Governed& g, std::size_t e) {
         g.delivery.pending_output = {Bytes{1}};
         g.delivery.queued_controls.assign(16 + e, Bytes{2});
       },
       true},
      {"outgoing", [&](Governed& g, std::size_t e) { g.delivery.outgoing_events = ids(17 + e); },
       true},
      {"undelivered",
       [&](Governed& g, std::size_t e) { g.delivery.undelivered_events = ids(17 + e); },
       true},
      {"delivered", [&](Governed& g, std::size_t e) { g.delivery.delivered = ids(128 + e); }, true},
      {"pending",
       [](Governed& g, std::size_t e) { g.delivery.pending_output.assign(2 + e, Bytes{1}); },
       true},
      {"pending size",
       [](Governed& g, std::size_t e) {
         g.delivery.pending_output = {Bytes(MAX_WIRE_BYTES + e, 0)};
       },
       true},
      {"message size",
       [&](Governed& g, std::size_t e) {
         g.delivery.pending_output = {Bytes{1}};
         g.delivery.queued_messages = {Bytes(MAX_WIRE_BYTES + e, 0)};
       },
       true},
      {"control size",
       [&](Governed& g, std::size_t e) {
         g.delivery.pending_output = {Bytes{1}};
         g.delivery.queued_controls = {Bytes(MAX_WIRE_BYTES + e, 0)};
       },
       true},
      {"outgoing bytes",  // 5 full packets: 1,310,720 bytes
       [&](Governed& g, std::size_t e) {
         g.delivery.pending_output = {big, big};
         g.delivery.queued_messages = {big, big};
         g.delivery.queued_controls = {big};
         // One byte past the five full packets counted by outgoing_bytes.
         if (e != 0) g.delivery.queued_controls.push_back(Bytes{1});
       },
       true},
  };
  // Each case is filled on a fresh Thread twice: once exactly at its limit and once a single item
  // or byte past it.
  for (const Case& c : cases) {
    Governed at_limit = created_thread();
    c.fill(at_limit, 0);
    const std::string at = restore_outcome(at_limit);
    if (c.opens_at_limit) {
      EXPECT_EQ(at, "ok") << c.name;
    } else {
      EXPECT_NE(at, BINDING) << c.name;
    }
    Governed past = created_thread();
    c.fill(past, 1);
    EXPECT_EQ(restore_outcome(past), BINDING) << c.name;
  }

  // Queues behind an empty batch.
  Governed queued = created_thread();
  queued.delivery.queued_messages = {Bytes{1}};
  EXPECT_EQ(restore_outcome(queued), BINDING);
  queued.delivery.queued_messages.clear();
  queued.delivery.queued_controls = {Bytes{1}};
  EXPECT_EQ(restore_outcome(queued), BINDING);

  // Another administrator or Thread, even with a log that would not apply.
  Governed g = created_thread();
  // A log that would not replay, to show the administrator and Thread bindings are checked before
  // the replay runs.
  g.changes = {Change{}};
  ASSERT_TRUE(g.save(path(), KEY).ok());
  EXPECT_EQ(Governed::restore(path(), KEY, filled(1), EXPERIMENT_THREAD).error().text(), BINDING);
  EXPECT_EQ(Governed::restore(path(), KEY, g.administrator, filled(1)).error().text(), BINDING);
  // Within the bindings, the replay reports its own text.
  EXPECT_EQ(Governed::restore(path(), KEY, g.administrator, EXPERIMENT_THREAD).error().text(),
            "stale or conflicting membership change");
}

TEST_F(CheckpointFile, EpochMustFollowTheLog) {
  Governed g = created_thread();
  Agent other = cli::new_agent();
  // The MLS group gains a member with no Change logged for it, so its roster no longer matches the
  // membership.
  auto added =
      g.agent.group->add_members(*g.agent.provider, g.agent.signer, {cli::key_package(other)});
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(g.agent.group->merge_pending_commit(*g.agent.provider).ok());
  EXPECT_EQ(restore_outcome(g), "MLS roster does not match authorized membership");
  // Removing that member restores the roster, but the group has moved two epochs while the log has
  // not, which the restore refuses.
  auto removed = g.agent.group->remove_members(*g.agent.provider, g.agent.signer,
                                               {g.agent.group->members().back().index});
  ASSERT_TRUE(removed.ok());
  ASSERT_TRUE(g.agent.group->merge_pending_commit(*g.agent.provider).ok());
  EXPECT_EQ(restore_outcome(g), "epoch/history mismatch");
}

TEST_F(CheckpointFile, RemovedMember) {
  Governed admin = created_thread();
  Agent member_agent = cli::new_agent();
  const std::vector<Bytes> packets = testing::add_member(admin, member_agent);
  // Two packets: the commit for the current members and the Welcome, which the new member joins
  // from.
  ASSERT_EQ(packets.size(), 2u);
  Governed member = cli::from_welcome(std::move(member_agent), packets[1],
                                           admin.administrator, admin.changes);
  EXPECT_EQ(restore_outcome(member), "ok");

  const Bytes commit = testing::remove_member(admin, key_of(member.agent));
  // The member processes its own removal, so its group becomes inactive while its log still lists
  // it.
  auto received = member.agent.receive(commit);
  ASSERT_TRUE(received.ok()) << received.error().text();
  ASSERT_FALSE(member.agent.group->is_active());
  // The log still lists the member.
  EXPECT_EQ(check_roster(member, member.membership.members).error().text(),
            "inactive MLS group still authorizes local member");
  EXPECT_EQ(restore_outcome(member), "inactive MLS group still authorizes local member");
  // Once the removal is logged the state opens, whatever its epoch.
  member.changes = admin.changes;
  EXPECT_EQ(restore_outcome(member), "ok");
}

// A restore remembers what its log and history passed; a later restore of
// the same bytes takes that, of a longer log checks only the new Changes,
// and of one changed byte checks it again and refuses it as before.
TEST_F(CheckpointFile, RememberedChecksSeeEveryChangedByte) {
  Governed g = created_thread();
  Agent first = cli::new_agent();
  Agent second = cli::new_agent();
  testing::add_member(g, first);
  testing::add_member(g, second);
  ASSERT_TRUE(g.agent.send(as_bytes("one")).ok());
  ASSERT_TRUE(g.agent.send(as_bytes("two")).ok());
  // This first restore fills the memos; the checks below confirm that every Change and every
  // history event is remembered.
  ASSERT_EQ(restore_outcome(g), "ok");
  EXPECT_EQ(LogMemo::process().remembered(EXPERIMENT_THREAD, g.administrator, g.changes),
            g.changes.size());
  for (const Event& e : g.agent.history) {
    EXPECT_TRUE(EventMemo::process().remembers(e, EXPERIMENT_THREAD));
  }

  struct Case {
    const char* name;
    // Each flip toggles one bit with XOR, so calling it a second time restores the bytes before
    // the next case runs.
    std::function<void(Governed&)> flip;  // done twice, it undoes itself
    const char* refusal;
  };
  const Case cases[] = {
      {"Change signature", [](Governed& x) { x.changes[1].signature[40] ^= 1; }, "signature"},
      {"Change consent", [](Governed& x) { x.changes[0].consent[40] ^= 1; }, "signature"},
      {"Change revision", [](Governed& x) { x.changes[1].revision ^= 1; },
       "stale or conflicting membership change"},
      {"Change member", [](Governed& x) { x.changes[0].member[7] ^= 1; }, nullptr},
      {"Event id", [](Governed& x) { x.agent.history[0].id[0] ^= 1; }, "content hash mismatch"},
      {"Event thread", [](Governed& x) { x.agent.history[1].thread[0] ^= 1; }, "event binding"},
      {"Event author", [](Governed& x) { x.agent.history[1].author[2] ^= 1; },
       "content hash mismatch"},
      {"Event payload", [](Governed& x) { x.agent.history[1].payload[0] ^= 1; },
       "content hash mismatch"},
      {"Event signature", [](Governed& x) { x.agent.history[0].signature[40] ^= 1; },
       "invalid signature"},
  };
  for (const Case& c : cases) {
    c.flip(g);
    const std::string refused = restore_outcome(g);
    if (c.refusal != nullptr) {
      EXPECT_EQ(refused, c.refusal) << c.name;
    } else {  // a changed key that is still a strict point fails the signature
      // Which refusal follows depends on whether the altered member key is still a strict point:
      // if so the Change's signature fails, otherwise the key itself is refused.
      EXPECT_EQ(refused, is_strict_key(g.changes[0].member) ? "signature" : "invalid member key");
    }
    c.flip(g);
  }
  // With every flip undone, the remembered state opens again.
  EXPECT_EQ(restore_outcome(g), "ok");

  // One Change more: the membership of a full replay.
  Agent third = cli::new_agent();
  // A longer log: the restore checks only the new Change, yet its membership must equal a full
  // replay, here the administrator and three members.
  testing::add_member(g, third);
  ASSERT_TRUE(g.save(path(), KEY).ok());
  auto restored = Governed::restore(path(), KEY, g.administrator, EXPERIMENT_THREAD);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(restored->membership, g.membership);
  EXPECT_EQ(restored->membership.members.size(), 4u);
}

TEST(Checkpoint, RosterNeedsAGroup) {
  Governed g;
  g.agent = cli::new_agent();
  // A default Governed with a fresh agent holds no group, which check_roster reports before
  // looking at the roster.
  EXPECT_EQ(check_roster(g, {}).error().text(), "missing group");
}

TEST(Checkpoint, ByteTotalsAndPath) {
  DeliveryBook book;
  EXPECT_EQ(book.outgoing_bytes(), 0u);
  book.pending_output = {Bytes(3), Bytes(4)};
  book.queued_messages = {Bytes(5)};
  book.queued_controls = {Bytes(6), Bytes(7)};
  EXPECT_EQ(book.queued_bytes(), 12u);
  // outgoing_bytes sums every pending, queued message and queued control packet: 3 + 4 + 5 + 6 + 7
  // = 25.
  EXPECT_EQ(book.outgoing_bytes(), 25u);
  std::string expected = "dir/";
  for (int i = 0; i < 32; ++i) expected += "ab";
  // The path is the directory, a slash, the Thread as 64 hex digits and ".thread.enc"; a directory
  // already ending in a slash gets no second one.
  EXPECT_EQ(thread_path("dir", filled(0xab)), expected + ".thread.enc");
  EXPECT_EQ(thread_path("dir/", filled(0xab)), expected + ".thread.enc");
}

}  // namespace
}  // namespace pt
