/*
 * Tests run_group_action, which takes an action word, an identity directory, a Thread and
 * administrator as hex text, and input bytes, and answers JSON text. The fixture makes an
 * administrator and a member in one scratch directory and has the administrator create a Thread.
 * add_member then runs invitation, consent and "add" so that the member can join. The tests fix
 * the order of the checks (input size, then hex texts, then the directory and the action word).
 * They also cover how a join uses up the pending KeyPackage, and how a journal in join.enc is
 * finished or refused by the next open.
 */
#include "identity/group_action.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "identity/identity_fixture.h"
#include "thread/governed.h"
#include "thread/records.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using testing::exists;
using testing::TempDir;
using Json = nlohmann::json;

// The error expected when the test itself already holds the lock on identity.enc.
constexpr const char* BUSY = "state busy: lock acquisition failed because the operation would block";

ByteView text_bytes(const std::string& text) { return as_bytes(text); }

// An administrator with a Thread and an invitee with a pending KeyPackage,
// added by the administrator: the invitee's join input is `bundle`.
class GroupAction : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testing::init_identity(scratch_, "admin");
    member_ = testing::init_identity(scratch_, "member");
    auto created = identity_command("create-group", admin_.dir);
    ASSERT_TRUE(created) << created.error().text();
    thread_ = (*created)["thread"].get<std::string>();
    thread_id_ = *parse_hex32(thread_);
    admin_id_ = *parse_hex32(admin_.identity);
  }

  // Invitation, consent and add; returns the add's outbox answer.
  void add_member() {
    auto package = identity_command("key-package", member_.dir);
    ASSERT_TRUE(package) << package.error().text();
    auto invitation = make_invitation(admin_.dir, admin_.key, thread_id_, admin_id_,
                                      *parse_hex32(member_.identity));
    ASSERT_TRUE(invitation) << invitation.error().text();
    Invitation consented;
    {
      auto opened = open_identity(member_.dir);
      ASSERT_TRUE(opened) << opened.error().text();
      auto signed_consent = consent_to_invitation(opened->identity.agent, thread_id_, admin_id_,
                                                  std::move(invitation).take());
      ASSERT_TRUE(signed_consent) << signed_consent.error().text();
      consented = std::move(signed_consent).take();
    }
    Json request = Json::object();
    request["invitation"] = consented.to_value();
    request["package"] =
        json::bytes_value(*hex_decode((*package)["key_package"].get<std::string>()));
    auto added = run(admin_, "add", request.dump());
    ASSERT_TRUE(added) << added.error().text();
    bundle_ = (*added)["welcome"].dump();
  }

  // The answer read back as a value; its text must be that value's
  // canonical text.
  Result<Json> run(const testing::TestIdentity& who, std::string_view action,
                       const std::string& input = "") {
    // Every caller passes the administrator's identity, the member included, since the Thread is
    // always the one the administrator created.
    PT_ASSIGN_OR_RETURN(const json::AnswerText answer,
                        run_group_action(action, who.dir, thread_, admin_.identity, text_bytes(input)));
    PT_ASSIGN_OR_RETURN(Json value, json::parse_value(answer.text));
    // EXPECT rather than ASSERT: a non-canonical answer is reported, but the parsed value is still
    // returned to the test.
    EXPECT_EQ(json::compact(value), answer.text) << action;
    return value;
  }

  std::string thread_file(const testing::TestIdentity& who) const {
    return who.dir + "/" + thread_ + ".thread.enc";
  }

  TempDir scratch_;
  testing::TestIdentity admin_;
  testing::TestIdentity member_;
  std::string thread_;
  Bytes32 thread_id_{};
  Bytes32 admin_id_{};
  std::string bundle_;
};

TEST_F(GroupAction, InputBoundComesFirst) {
  // Exactly MAX_GROUP_INPUT bytes passes the size check and then fails on the hex text "bad". One
  // byte more fails on capacity first, although "bad" is just as wrong.
  const std::string at_bound(MAX_GROUP_INPUT, ' ');
  const std::string over(MAX_GROUP_INPUT + 1, ' ');
  auto over_answer = run_group_action("read", scratch_.file("none"), "bad", "bad",
                                      text_bytes(over));
  ASSERT_FALSE(over_answer);
  EXPECT_EQ(over_answer.error().text(), "group input capacity");
  auto at_answer = run_group_action("read", scratch_.file("none"), "bad", "bad",
                                    text_bytes(at_bound));
  ASSERT_FALSE(at_answer);
  EXPECT_EQ(at_answer.error().text(), "expected 64 hexadecimal characters");
  // 10 x's plus two quotes are 12 bytes, padded with spaces to exactly MAX_GROUP_INPUT. A real
  // "send" accepts it, so the bound is inclusive and trailing whitespace is allowed.
  auto read = run(admin_, "send", "\"" + std::string(10, 'x') + "\"" +
                                      std::string(MAX_GROUP_INPUT - 12, ' '));
  EXPECT_TRUE(read) << read.error().text();
}

TEST_F(GroupAction, HexTextsBeforeTheDirectory) {
  const std::string missing = scratch_.file("none");
  // 63 characters, 65 characters, and a leading '+' each fail on hex even though the directory is
  // missing, so the hex check runs before any file access.
  for (const auto& [thread, admin] :
       {std::pair{thread_.substr(1), admin_.identity}, std::pair{thread_ + "0", admin_.identity},
        std::pair{thread_, "+" + admin_.identity.substr(1)}}) {
    auto answer = run_group_action("read", missing, thread, admin, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "expected 64 hexadecimal characters");
  }
  auto upper = run_group_action("read", admin_.dir, thread_, admin_.identity, {});
  ASSERT_TRUE(upper) << upper.error().text();
  std::string capitals = thread_;
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex names the same Thread and gives an identical answer.
  auto same = run_group_action("read", admin_.dir, capitals, admin_.identity, {});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, *upper);
  // Well-formed hex with a missing directory still fails, at the directory step.
  EXPECT_FALSE(run_group_action("read", missing, thread_, admin_.identity, {}));
}

TEST_F(GroupAction, OtherWordsGoToTheThread) {
  // Action words match exactly: case, a trailing space or a word unknown to the group all give the
  // same error.
  for (const char* word : {"Join", "JOIN", "join ", "deliver", "unknown"}) {
    auto answer = run(admin_, word);
    ASSERT_FALSE(answer) << word;
    EXPECT_EQ(answer.error().text(), "unknown group action") << word;
  }
  // The lock stays held until the test ends, so "read" cannot open the identity.
  auto held = snapshot::lock(admin_.dir + "/identity.enc");
  ASSERT_TRUE(held);
  EXPECT_EQ(run(admin_, "read").error().text(), BUSY);
}

TEST_F(GroupAction, JoinNeedsAPendingKeyPackage) {
  auto answer = run(member_, "join", "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "no pending KeyPackage");
}

TEST_F(GroupAction, JoinConsumesThePendingKeyPackage) {
  ASSERT_NO_FATAL_FAILURE(add_member());
  auto joined = run(member_, "join", bundle_);
  ASSERT_TRUE(joined) << joined.error().text();
  // The answer must start with the joined Thread's hex followed by a receipt object.
  EXPECT_EQ(joined->dump().rfind(R"({"joined":")" + thread_ + R"(","receipt":{)", 0), 0u);
  EXPECT_TRUE(exists(thread_file(member_)));
  EXPECT_FALSE(exists(member_.dir + "/join.enc"));

  auto loaded = load_identity(member_.dir, member_.key);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // A successful join clears the pending KeyPackage and leaves one storage entry, where a pending
  // package keeps more than one.
  EXPECT_FALSE(loaded->pending_package);
  EXPECT_EQ(loaded->agent.storage().size(), 1u);

  // Joined: "join" is the join receipt, without a pending KeyPackage.
  auto again = run(member_, "join", bundle_);
  ASSERT_TRUE(again) << again.error().text();
  auto read = run(member_, "read");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["members"].size(), 2u);
  // Once the old package is consumed, a new one can be made.
  auto fresh = identity_command("key-package", member_.dir);
  ASSERT_TRUE(fresh) << fresh.error().text();
}

TEST_F(GroupAction, FailedJoinKeepsThePackage) {
  ASSERT_NO_FATAL_FAILURE(add_member());
  // "[1]" fails while the bundle is parsed, so nothing is imported and the pending package
  // survives for the real bundle below.
  auto malformed = run(member_, "join", "[1]");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "invalid type: integer `1`, expected an array of length 32 at line 1 column 2");
  auto loaded = load_identity(member_.dir, member_.key);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->pending_package);
  EXPECT_TRUE(run(member_, "join", bundle_));
}

// The journal a join writes before it finishes, made from the same parts.
JoinJournal journal_for(const testing::TestIdentity& who, const Bytes32& thread,
                        const Bytes32& administrator, const std::string& bundle_text) {
  JoinJournal journal;
  auto opened = open_identity(who.dir);
  EXPECT_TRUE(opened) << opened.error().text();
  // On failure a default journal is returned, after the EXPECT has already marked the test failed.
  if (!opened) return journal;
  auto bundle = parse_record<JoinBundle>(bundle_text);
  EXPECT_TRUE(bundle);
  journal.thread = thread;
  Agent& agent = opened->identity.agent;
  // The identity values come from a fresh provider that holds only the signer. This is why the
  // recovered identity below is expected to have one storage entry.
  mls::Provider fresh;
  agent.signer.store(fresh.storage());
  journal.identity.public_key = agent.signer.public_key;
  journal.identity.values = fresh.storage().pairs();
  auto group = import_welcome(std::move(agent), std::move(bundle).take(), thread, administrator);
  EXPECT_TRUE(group) << group.error().text();
  if (group) journal.group = std::move(group).take();
  return journal;
}

void write_journal(const testing::TestIdentity& who, const JoinJournal& journal) {
  auto bytes = encode_join_journal(journal);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(snapshot::save(who.dir + "/join.enc", who.key, *bytes));
}

TEST_F(GroupAction, InterruptedJoinIsFinishedByTheNextOpen) {
  ASSERT_NO_FATAL_FAILURE(add_member());
  const JoinJournal journal = journal_for(member_, thread_id_, admin_id_, bundle_);
  ASSERT_NO_FATAL_FAILURE(write_journal(member_, journal));
  ASSERT_FALSE(exists(thread_file(member_)));

  // Any action on any Thread first finishes the join.
  auto other = run_group_action("read", member_.dir, std::string(64, 'a'), admin_.identity, {});
  ASSERT_FALSE(other);
  EXPECT_FALSE(exists(member_.dir + "/join.enc"));
  auto stored = snapshot::load(thread_file(member_), member_.key);
  ASSERT_TRUE(stored);
  // The Thread file that recovery writes is byte for byte the journal's group.
  EXPECT_EQ(*stored, journal.group);
  auto loaded = load_identity(member_.dir, member_.key);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->pending_package);
  EXPECT_EQ(loaded->agent.storage().size(), 1u);
  auto read = run(member_, "read");
  ASSERT_TRUE(read) << read.error().text();

  // The same journal again, with the Thread file equal: finished silently.
  ASSERT_NO_FATAL_FAILURE(write_journal(member_, journal));
  // With a Thread file equal to the journal, recovery succeeds and simply removes the journal.
  EXPECT_TRUE(recover_join(member_.dir, member_.key));
  EXPECT_FALSE(exists(member_.dir + "/join.enc"));
}

TEST_F(GroupAction, JournalConflictingWithTheThreadFile) {
  ASSERT_NO_FATAL_FAILURE(add_member());
  JoinJournal journal = journal_for(member_, thread_id_, admin_id_, bundle_);
  ASSERT_TRUE(run(member_, "join", bundle_));
  // One appended byte makes the journal's group differ from the Thread file that the real join
  // wrote.
  journal.group.push_back(' ');
  ASSERT_NO_FATAL_FAILURE(write_journal(member_, journal));
  // Run twice to show that a refused recovery keeps join.enc, so every later open fails the same
  // way.
  for (int i = 0; i < 2; ++i) {
    auto answer = run(member_, "read");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "join recovery conflicts with existing group");
    EXPECT_TRUE(exists(member_.dir + "/join.enc"));
  }
  // Identity commands open through the same recovery and refuse too.
  EXPECT_EQ(identity_command("show", member_.dir).error().text(),
            "join recovery conflicts with existing group");
}

TEST_F(GroupAction, UnreadableJournalStops) {
  testing::write_file(member_.dir + "/join.enc", std::string(40, 'x'));
  // The file passes the owner-only check, since the first error is authentication. After chmod
  // 0644 the mode check fails first instead.
  EXPECT_EQ(run(member_, "read").error().text(), "snapshot authentication");
  ::chmod((member_.dir + "/join.enc").c_str(), 0644);
  EXPECT_EQ(run(member_, "read").error().text(), "identity files must be regular owner-only files");
  // A correctly sealed journal whose content is not a JoinJournal fails at parsing.
  ASSERT_TRUE(snapshot::save(member_.dir + "/join.enc", member_.key, as_bytes("[1,2]")));
  auto malformed = run(member_, "read");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "invalid type: integer `1`, expected an array of length 32 at line 1 column 2");
}

TEST(JoinJournalRecord, WriterAndReader) {
  JoinJournal journal;
  // Filling with 1s makes the encoded text begin with a predictable "[1,1,".
  journal.thread.fill(1);
  journal.group = {7};
  journal.identity.public_key = {2};
  auto bytes = encode_join_journal(journal);
  ASSERT_TRUE(bytes);
  const std::string text(as_text(*bytes));
  EXPECT_EQ(text.rfind(R"({"thread":[1,1,)", 0), 0u);
  EXPECT_NE(text.find(R"(],"group":[7],"identity":{"version":1,"public":[2],"values":[],)"
                      R"("pending_package":null}})"),
            std::string::npos);
  auto read = json::parse_all(text, JoinJournal::deserialize);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->thread, journal.thread);
  EXPECT_EQ(read->group, journal.group);
  // An unknown field "x" makes the whole record fail.
  auto extra = json::parse_all(R"({"thread":[],"group":[],"identity":{},"x":1})",
                               JoinJournal::deserialize);
  EXPECT_FALSE(extra);
  // The array form is read by position, and two elements are refused because the record needs
  // three.
  std::string short_form = "[";
  json::write_bytes32(short_form, journal.thread);
  short_form += ",[7]]";
  auto two = json::parse_all(short_form, JoinJournal::deserialize);
  ASSERT_FALSE(two);
  EXPECT_NE(error_text(two.error()).find("struct JoinJournal with 3 elements"), std::string::npos);
}

}  // namespace
}  // namespace pt
