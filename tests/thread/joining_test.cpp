/*
 * Tests Thread creation, invitations and consent, member addition, Welcome import and delivery
 * receipts, working on Governed state that is restored from sealed files. The Joining fixture
 * creates the administrator's Thread file in a scratch directory during SetUp. Tests restore that
 * file, invite invitee_, let the invitee consent, and run add to get commit and Welcome packets.
 * They then import a signed JoinBundle as the invitee. Refusal tables edit one field of a valid
 * input and check the exact or leading error text, often confirming that state or file bytes are
 * unchanged. The receipt and binding tests pin the exact bytes that get signed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "cli/experiment_agents.h"
#include "common/crypto.h"
#include "common/file.h"
#include "common/json_test_text.h"
#include "common/json_reader.h"
#include "common/temp_dir.h"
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
const Bytes32 THREAD = filled(0x31);

// Reads the whole file as bytes for before-and-after comparisons; a file that cannot be opened
// reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JoinBundle for `welcome` signed by the administrator of `admin`.
JoinBundle signed_bundle(const Governed& admin, std::vector<Change> changes, Bytes welcome) {
  // The signature starts empty and is filled in after signing. welcome_binding covers the Thread,
  // administrator, changes and welcome bytes but not the signature itself.
  JoinBundle bundle{admin.membership.thread, admin.administrator, std::move(changes),
                    std::move(welcome), {}};
  auto binding = welcome_binding(bundle);
  EXPECT_TRUE(binding.ok());
  // Signs with the administrator agent's signer, so the signature verifies against the
  // administrator's key.
  auto signature = admin.agent.signer.sign(*binding);
  EXPECT_TRUE(signature.ok());
  bundle.signature = std::move(signature).take();
  return bundle;
}

// Another Agent with the same signer and storage (no group).
Agent twin(const Agent& agent) {
  // The copy gets a fresh provider and a copy of the storage, so each refusal case can consume its
  // own Agent while invitee_ stays usable.
  Agent copy;
  copy.provider = std::make_unique<mls::Provider>();
  copy.storage().replace(agent.storage().copy());
  copy.signer = agent.signer;
  copy.credential = agent.credential;
  return copy;
}

// An administrator with a created Thread file in a scratch identity
// directory, and an invitee.
class Joining : public ::testing::Test {
 protected:
  // The administrator Agent is moved into create_thread. Only its key is kept, to pin the
  // administrator when restoring.
  void SetUp() override {
    Agent admin = cli::new_agent();
    administrator_ = key_of(admin);
    auto answer = create_thread(std::move(admin), dir_.path(), KEY, THREAD);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
  }
  std::string path() const { return thread_path(dir_.path(), THREAD); }
  // Restoring pins KEY, the administrator and THREAD, and a failed restore is recorded as a test
  // failure.
  Governed restore_admin() {
    auto restored = Governed::restore(path(), KEY, administrator_, THREAD);
    EXPECT_TRUE(restored.ok()) << restored.error().text();
    return std::move(restored).take();
  }
  Result<Invitation> invite(const Bytes32& invitee) {
    // make_invitation reads the Thread file in dir_, so it sees only state that was last saved to
    // path().
    return make_invitation(dir_.path(), KEY, THREAD, administrator_, invitee);
  }
  // The consented invitation for `invitee_`.
  Invitation consented() {
    // Invites invitee_ and has it consent. Failures are reported, yet the consented invitation is
    // still taken.
    auto invitation = invite(key_of(invitee_));
    EXPECT_TRUE(invitation.ok()) << invitation.error().text();
    auto consent = consent_to_invitation(invitee_, THREAD, administrator_, *invitation);
    EXPECT_TRUE(consent.ok()) << consent.error().text();
    return std::move(consent).take();
  }

  testing::TempDir dir_;
  Bytes32 administrator_{};
  Agent invitee_ = cli::new_agent();
};

// A key package is generated before the Thread is created, and storage ends up the same size as a
// plain created Thread, so the package's material was not carried into the Thread. Genesis is
// revision 0 and epoch 0, with the Thread bytes as group id.
TEST(Create, FreshStorageAndGenesis) {
  Agent agent = cli::new_agent();
  const Bytes32 own = key_of(agent);
  cli::key_package(agent);  // private material that must stay out of the Thread
  auto g = Governed::create(std::move(agent), THREAD);
  ASSERT_TRUE(g.ok()) << g.error().text();
  const Governed plain = created_thread(THREAD);
  EXPECT_EQ(g->agent.storage().size(), plain.agent.storage().size());
  EXPECT_EQ(g->administrator, own);
  EXPECT_EQ(g->membership.members, std::vector<Bytes32>{own});
  EXPECT_EQ(g->membership.revision, 0u);
  EXPECT_TRUE(g->changes.empty());
  EXPECT_EQ(g->agent.group->epoch(), 0u);
  EXPECT_EQ(to_bytes(g->agent.group->group_id()), Bytes(THREAD.begin(), THREAD.end()));
  EXPECT_EQ(g->agent.group->config().max_past_epochs, PAST_EPOCHS);
  EXPECT_FALSE(g->delivery.joined_welcome.has_value());
  EXPECT_FALSE(g->fenced);

  Agent short_key = cli::new_agent();
  // A 31-byte public key is refused as an identity.
  short_key.signer.public_key.resize(31);
  EXPECT_EQ(Governed::create(std::move(short_key), THREAD).error().text(), "identity length");
}

// The creation answer lists its fields in sorted order, counts one member, reports local-only
// status, and the written file restores under the same key.
TEST_F(Joining, CreateThreadAnswerAndFile) {
  const Bytes32 other = filled(0x32);
  Agent agent = cli::new_agent();
  const Bytes32 own = key_of(agent);
  auto answer = create_thread(std::move(agent), dir_.path(), KEY, other);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->dump(), "{\"administrator\":\"" + hex32(own) +
                                "\",\"members\":1,\"status\":\"local-only\",\"thread\":\"" +
                                hex32(other) + "\"}");
  EXPECT_TRUE(Governed::restore(thread_path(dir_.path(), other), KEY, own, other).ok());
}

// An existing Thread is refused and its file left alone, and a held lock gives state busy. A
// dangling symlink at the path does not stop creation. A leftover pending file makes the save fail
// with EEXIST, and no Thread file appears.
TEST_F(Joining, CreateThreadRefusals) {
  const std::string before = read_file(path());
  EXPECT_EQ(create_thread(cli::new_agent(), dir_.path(), KEY, THREAD).error().text(),
            "Thread already exists");
  EXPECT_EQ(read_file(path()), before);
  {
    auto held = snapshot::lock(path());
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(create_thread(cli::new_agent(), dir_.path(), KEY, THREAD)
                    .error()
                    .text()
                    .starts_with("state busy: "));
  }

  // A dangling link counts as absent.
  const Bytes32 linked = filled(0x33);
  // The link points at "nowhere", so the path exists only as a dangling link.
  ASSERT_EQ(::symlink("nowhere", thread_path(dir_.path(), linked).c_str()), 0);
  EXPECT_TRUE(create_thread(cli::new_agent(), dir_.path(), KEY, linked).ok());

  // A leftover pending file is not removed: the save fails.
  const Bytes32 pending = filled(0x34);
  const std::string pending_path = thread_path(dir_.path(), pending);
  std::ofstream(with_extension(pending_path, "pending")) << "x";
  EXPECT_EQ(create_thread(cli::new_agent(), dir_.path(), KEY, pending).error().text(),
            Error::os(EEXIST).text());
  // No Thread file was created at the path.
  EXPECT_NE(::access(pending_path.c_str(), F_OK), 0);
}

// The administrator signs an add Change at revision 1 that chains from the current head and has no
// consent. The invitee's consent signs join_consent_bytes with its own key, and the consented
// Change then applies to the membership.
TEST_F(Joining, InvitationAndConsent) {
  auto invitation = invite(key_of(invitee_));
  ASSERT_TRUE(invitation.ok()) << invitation.error().text();
  const Governed admin = restore_admin();
  const Change& change = invitation->change;
  EXPECT_EQ(invitation->administrator, administrator_);
  EXPECT_TRUE(invitation->changes.empty());
  EXPECT_EQ(change.thread, THREAD);
  EXPECT_EQ(change.previous, admin.membership.head);
  EXPECT_EQ(change.revision, 1u);
  EXPECT_EQ(change.action, ChangeAction::add);
  EXPECT_EQ(change.member, key_of(invitee_));
  EXPECT_TRUE(change.consent.empty());
  EXPECT_EQ(verify_strict(administrator_, change_signing_bytes(change), change.signature), nullptr);

  auto consented = consent_to_invitation(invitee_, THREAD, administrator_, *invitation);
  ASSERT_TRUE(consented.ok()) << consented.error().text();
  EXPECT_EQ(verify_strict(key_of(invitee_), join_consent_bytes(change),
                          consented->change.consent),
            nullptr);
  EXPECT_TRUE(apply_change(admin.membership, consented->change).ok());
}

TEST_F(Joining, ConsentRefusals) {
  auto invitation = invite(key_of(invitee_));
  ASSERT_TRUE(invitation.ok()) << invitation.error().text();
  const std::string pinned = "invitation does not match pinned Thread and administrator";
  const std::string not_mine = "expected unsigned joining consent for this identity";
  struct Case {
    const char* name;
    void (*edit)(Invitation&);
    std::string expected;
  };
  // The first three cases fail the pinned-Thread check. The next three are not an unsigned add for
  // this identity. Editing previous breaks the administrator's signature. A logged add with empty
  // consent fails on signature length.
  const Case cases[] = {
      {"administrator", [](Invitation& i) { i.administrator = filled(1); }, pinned},
      {"thread", [](Invitation& i) { i.change.thread = filled(1); }, pinned},
      {"256 logged", [](Invitation& i) { i.changes.assign(256, i.change); }, pinned},
      {"other key", [](Invitation& i) { i.change.member = testing::test_key(1).public_key; },
       not_mine},
      {"consented", [](Invitation& i) { i.change.consent = {1}; }, not_mine},
      {"removal", [](Invitation& i) { i.change.action = ChangeAction::remove; }, not_mine},
      {"signature", [](Invitation& i) { i.change.previous = filled(1); }, "signature"},
      // A logged add without consent.
      {"log", [](Invitation& i) { i.changes.assign(1, i.change); }, "signature length"},
  };
  // Each case edits its own copy of the valid invitation.
  for (const Case& c : cases) {
    Invitation edited = *invitation;
    c.edit(edited);
    auto refused = consent_to_invitation(invitee_, THREAD, administrator_, edited);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().text(), c.expected) << c.name;
  }
}

// Invitations need the administrator's file with no pending delivery. A member's own file gets the
// same refusal, and a Thread with no file gets ENOENT.
TEST_F(Joining, InvitationRefusals) {
  Governed admin = restore_admin();
  // Any pending packet, saved to the file, is enough to block invitations.
  admin.delivery.pending_output = {Bytes{1}};
  ASSERT_TRUE(admin.save(path(), KEY).ok());
  EXPECT_EQ(invite(key_of(invitee_)).error().text(),
            "administrator required with no pending delivery");

  // An invitee's own Thread file: not the administrator.
  admin.delivery.pending_output.clear();
  ASSERT_TRUE(admin.save(path(), KEY).ok());
  auto packets = admin.add(consented().change, cli::key_package(invitee_));
  ASSERT_TRUE(packets.ok()) << packets.error().text();
  ASSERT_TRUE(admin.save(path(), KEY).ok());
  JoinBundle bundle = signed_bundle(admin, admin.changes, packets->at(1));
  auto joined = import_welcome(std::move(invitee_), bundle, THREAD, administrator_);
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  testing::TempDir member_dir;
  // Saves the joined member's state as the member's own Thread file.
  ASSERT_TRUE(snapshot::save(thread_path(member_dir.path(), THREAD), KEY, *joined).ok());
  EXPECT_EQ(
      make_invitation(member_dir.path(), KEY, THREAD, administrator_, filled(5)).error().text(),
      "administrator required with no pending delivery");
  EXPECT_EQ(
      make_invitation(member_dir.path(), KEY, filled(7), administrator_, filled(5)).error().text(),
      Error::os(ENOENT).text());
}

TEST_F(Joining, FullHistoryRefusesInvitations) {
  Governed admin = restore_admin();
  Agent member = cli::new_agent();
  // Alternately adds and removes the same member until the change log holds MAX_CHANGES entries.
  // The next invitation is then refused for capacity.
  while (admin.changes.size() < MAX_CHANGES) {
    if (admin.membership.members.size() == 1) {
      ASSERT_EQ(testing::add_member(admin, member).size(), 2u);
    } else {
      testing::remove_member(admin, key_of(member));
    }
  }
  ASSERT_TRUE(admin.save(path(), KEY).ok());
  EXPECT_EQ(invite(filled(5)).error().text(), "membership history capacity");
}

// add advances revision and epoch to 1 and logs the consented Change. After saving and restoring,
// the joined member has the same membership and records the Welcome's SHA-256 as joined_welcome.
TEST_F(Joining, ImportWelcome) {
  Governed admin = restore_admin();
  const Invitation invitation = consented();
  auto packets = admin.add(invitation.change, cli::key_package(invitee_));
  ASSERT_TRUE(packets.ok()) << packets.error().text();
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ(admin.membership.revision, 1u);
  EXPECT_EQ(admin.changes, std::vector<Change>{invitation.change});
  EXPECT_EQ(admin.agent.group->epoch(), 1u);

  const Bytes32 member_key = key_of(invitee_);
  const JoinBundle bundle = signed_bundle(admin, admin.changes, packets->at(1));
  auto joined = import_welcome(std::move(invitee_), bundle, THREAD, administrator_);
  ASSERT_TRUE(joined.ok()) << joined.error().text();

  testing::TempDir member_dir;
  const std::string member_path = thread_path(member_dir.path(), THREAD);
  ASSERT_TRUE(snapshot::save(member_path, KEY, *joined).ok());
  auto member = Governed::restore(member_path, KEY, administrator_, THREAD);
  ASSERT_TRUE(member.ok()) << member.error().text();
  EXPECT_EQ(member->membership, admin.membership);
  EXPECT_EQ(member->delivery.joined_welcome, crypto::sha256(packets->at(1)));
  EXPECT_EQ(key_of(member->agent), member_key);
  EXPECT_EQ(member->agent.group->config().max_past_epochs, PAST_EPOCHS);

  // The commit carries the head of the membership it produces.
  auto commit = mls::decode_all<mls::MlsMessage>(packets->at(0));
  ASSERT_TRUE(commit.ok());
  auto protocol = mls::ProtocolMessage::from(std::move(commit).take());
  ASSERT_TRUE(protocol.ok());
  EXPECT_EQ(protocol->epoch(), 0u);
  const auto* sealed = std::get_if<mls::PrivateMessage>(&protocol->message);
  ASSERT_NE(sealed, nullptr);
  const Bytes32& head = admin.membership.head;
  EXPECT_EQ(sealed->authenticated_data, Bytes(head.begin(), head.end()));
}

TEST_F(Joining, ImportWelcomeRefusals) {
  Governed admin = restore_admin();
  const Invitation invitation = consented();
  auto packets = admin.add(invitation.change, cli::key_package(invitee_));
  ASSERT_TRUE(packets.ok()) << packets.error().text();
  const Bytes& welcome = packets->at(1);
  // Size, log length, Thread and administrator failures all share this one text.
  const std::string capacity = "Welcome binding or capacity";

  struct Case {
    const char* name;
    JoinBundle bundle;
    std::string expected;
  };
  JoinBundle long_log = signed_bundle(admin, admin.changes, welcome);
  long_log.changes.assign(257, admin.changes[0]);
  JoinBundle other_thread = signed_bundle(admin, admin.changes, welcome);
  other_thread.thread = filled(1);
  JoinBundle other_admin = signed_bundle(admin, admin.changes, welcome);
  other_admin.administrator = filled(1);
  JoinBundle forged = signed_bundle(admin, admin.changes, welcome);
  // Uses a valid administrator signature made for other welcome bytes, so the signature check
  // fails on content, not on length.
  forged.signature = signed_bundle(admin, admin.changes, Bytes{1}).signature;
  const Case cases[] = {
      {"empty log", signed_bundle(admin, {}, welcome), capacity},
      {"257 changes", long_log, capacity},
      {"oversize", signed_bundle(admin, admin.changes, Bytes(MAX_WIRE_BYTES + 1, 0)), capacity},
      {"thread", other_thread, capacity},
      {"administrator", other_admin, capacity},
      // At exactly the bound the size passes; the signature is checked next.
      {"at bound", JoinBundle{THREAD, administrator_, admin.changes, Bytes(MAX_WIRE_BYTES, 0), {}},
       "signature length"},
      {"forged", forged, "signature"},
      {"decode", signed_bundle(admin, admin.changes, Bytes{1, 2, 3}), "Welcome decode: "},
      {"commit", signed_bundle(admin, admin.changes, packets->at(0)), "expected Welcome"},
  };
  // import_welcome consumes its Agent, so each case gets a twin of invitee_. Matching is by prefix
  // because the decode error adds detail.
  for (const Case& c : cases) {
    auto refused = import_welcome(twin(invitee_), c.bundle, THREAD, administrator_);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_TRUE(refused.error().text().starts_with(c.expected))
        << c.name << ": " << refused.error().text();
  }
  // Another identity's addition, whoever brings it.
  EXPECT_EQ(import_welcome(cli::new_agent(), signed_bundle(admin, admin.changes, welcome), THREAD,
                           administrator_)
                .error()
                .text(),
            "Welcome is not this identity's addition");
}

// Refused additions leave the checkpoint bytes, epoch and revision untouched. A stranger's package
// does not match the member named in the Change.
TEST_F(Joining, AddRefusalsLeaveStateUnchanged) {
  Governed admin = restore_admin();
  const Invitation invitation = consented();
  const std::string before = std::string(as_text(*admin.checkpoint_bytes()));

  Agent stranger = cli::new_agent();
  auto refused = admin.add(invitation.change, cli::key_package(stranger));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "MLS roster does not match authorized membership");
  EXPECT_EQ(std::string(as_text(*admin.checkpoint_bytes())), before);
  EXPECT_EQ(admin.agent.group->epoch(), 0u);
  EXPECT_EQ(admin.membership.revision, 0u);

  Change removal = invitation.change;
  removal.action = ChangeAction::remove;
  // Only an add Change is accepted here, and a Change without consent fails on signature length.
  EXPECT_EQ(admin.add(removal, cli::key_package(invitee_)).error().text(), "expected invitation");
  Change unsigned_consent = invitation.change;
  unsigned_consent.consent.clear();
  EXPECT_EQ(admin.add(unsigned_consent, cli::key_package(invitee_)).error().text(),
            "signature length");
  EXPECT_EQ(std::string(as_text(*admin.checkpoint_bytes())), before);

  // The same invitation still goes through afterwards.
  EXPECT_TRUE(admin.add(invitation.change, cli::key_package(invitee_)).ok());
}

// The payload is 129 bytes: a 33-byte prefix that includes its final NUL, then the Thread at byte
// 33, the recipient at 65 and wire_hash at 97. The last byte, 128, still belongs to wire_hash, so
// the signature is not part of it.
TEST(Receipts, PayloadAndSignature) {
  const DeliveryReceipt receipt{filled(1), filled(2), filled(3), {9}};
  const Bytes payload = receipt_payload(receipt);
  ASSERT_EQ(payload.size(), 129u);
  EXPECT_EQ(as_text(ByteView(payload).first(33)),
            std::string_view("TavixNet/PrivateThreadReceipt/v1\0", 33));
  EXPECT_EQ(payload[33], 1);
  EXPECT_EQ(payload[65], 2);
  EXPECT_EQ(payload[97], 3);
  EXPECT_EQ(payload[128], 3);

  const Agent agent = cli::new_agent();
  const Bytes wire = {4, 5, 6};
  // make_receipt binds the Thread, the agent's own key and the SHA-256 of the wire bytes, and
  // signs the payload.
  auto made = make_receipt(agent, THREAD, wire);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->thread, THREAD);
  EXPECT_EQ(made->recipient, key_of(agent));
  EXPECT_EQ(made->wire_hash, crypto::sha256(wire));
  EXPECT_EQ(verify_strict(key_of(agent), receipt_payload(*made), made->signature), nullptr);

  Agent short_key = cli::new_agent();
  short_key.signer.public_key.resize(31);
  EXPECT_EQ(make_receipt(short_key, THREAD, wire).error().text(), "identity length");
}

TEST(Receipts, WelcomeBindingBytes) {
  // The binding is the 33-byte prefix followed by a compact JSON array of the Thread bytes, the
  // administrator bytes, the changes and the welcome. The signature {7} does not appear.
  const JoinBundle bundle{filled(1), filled(2), {}, {5, 6}, {7}};
  const Bytes binding = *welcome_binding(bundle);
  const std::string expected = std::string("TavixNet/PrivateThreadWelcome/v1\0", 33) + "[" +
                               testing::int_array(32, 1) + "," + testing::int_array(32, 2) +
                               ",[],[5,6]]";
  EXPECT_EQ(std::string(as_text(binding)), expected);

  Change c;
  c.revision = 3;
  const JoinBundle with_change{filled(1), filled(2), {c}, {}, {}};
  const std::string text(as_text(*welcome_binding(with_change)));
  // Changes are written with to_compact inside the array.
  EXPECT_TRUE(text.ends_with(",[" + c.to_compact() + "],[]]"));
}

// The experiment constructors from_welcome and invitation take no receipt path. joined_welcome
// stays unset, and PAST_EPOCHS survives a reload of the group from storage.
TEST(ExperimentConstructors, InvitationAndWelcome) {
  Governed admin = created_thread();
  Agent member = cli::new_agent();
  const Change change = cli::invitation(admin, member);
  EXPECT_EQ(change.member, key_of(member));
  EXPECT_EQ(change.revision, 1u);
  auto packets = admin.add(change, cli::key_package(member));
  ASSERT_TRUE(packets.ok()) << packets.error().text();
  Governed joined =
      cli::from_welcome(std::move(member), packets->at(1), admin.administrator, admin.changes);
  EXPECT_EQ(joined.membership, admin.membership);
  EXPECT_FALSE(joined.delivery.joined_welcome.has_value());
  EXPECT_EQ(joined.agent.group->config().max_past_epochs, PAST_EPOCHS);
  auto reloaded = mls::Group::load(*joined.agent.provider, joined.agent.group->group_id());
  ASSERT_TRUE(reloaded.ok() && reloaded->has_value());
  EXPECT_EQ((*reloaded)->config().max_past_epochs, PAST_EPOCHS);

  // More than MAX_CHANGES changes ends the process, with a message matching "MAX_CHANGES".
  EXPECT_DEATH(cli::from_welcome(cli::new_agent(), packets->at(1), admin.administrator,
                                      std::vector<Change>(MAX_CHANGES + 1, change)),
               "MAX_CHANGES");
}

}  // namespace
}  // namespace pt
