/*
 * End-to-end tests of Group: create, add and remove members, join from a Welcome, exchange
 * application messages, process and merge commits and proposals, reload from storage, and the
 * limits set by GroupConfig. Participant bundles a Provider whose storage holds all persisted
 * state. rebuilt() copies that storage into a fresh Participant and loads the group from it, so
 * the tests show that state survives a reload. Messages always pass as encoded bytes through
 * process(), as a peer would receive them. hand_made() and update_proposal() build handshake
 * messages outside Group to reach a receiver's validation checks. A committer merges its pending
 * commit, and each receiver processes and merges the commit, before either uses the new epoch.
 */
#include "mls/group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/hpke.h"
#include "mls/group_state.h"
#include "mls/welcome.h"
#include "key_package_fixture.h"

namespace pt::mls {
namespace {

// Every test uses this one group id; rebuilt() and hand_made() read the stored group under it.
const Bytes GROUP_ID(32, 9);

// One participant: its provider (storage), signer and group.
struct Participant {
  Provider provider;
  SignatureKeyPair signer;
  CredentialWithKey credential;
  std::optional<Group> group;

  Participant() {
    // The signer is stored at construction so that rebuilt() can read it back from a copy of this
    // storage.
    signer = SignatureKeyPair::generate().take();
    signer.store(provider.storage());
    // A basic credential whose identity is the signature public key.
    credential = {Credential::basic(signer.public_key), signer.public_key};
  }

  KeyPackage package() { return build_key_package(provider, signer, credential).take(); }

  // The caller must have set group first.
  Group& g() { return *group; }

  // A package with the given lifetime, signed again; its private keys are
  // stored under its new reference.
  KeyPackage package_with_lifetime(Lifetime lifetime) {
    // The package's private keys are stored under its reference, read here before the package is
    // changed.
    KeyPackage kp = package();
    auto keys = read_key_package_private(provider.storage(), key_package_ref(kp).take()).take();
    // Changing the lifetime changes the signed leaf node, so the package must be re-signed, and
    // its reference changes with it.
    kp.leaf_node.leaf_node_source = LeafNodeSource::key_package(lifetime);
    resign_key_package(kp, signer.private_key);
    // The same keys are stored again under the new reference, so a Welcome for this package can
    // still be decrypted.
    EXPECT_TRUE(store_key_package_private(provider.storage(), kp, *keys).ok());
    return kp;
  }
};

// Wall-clock seconds, the unit of the lifetime bounds.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Bytes wire(const MlsMessage& m) { return encode(m).take(); }

// Decodes the bytes as a peer would and lets the group process them.
Result<ProcessedMessage> process(Participant& p, ByteView bytes) {
  // Each PT_ macro returns the error at once, so a decode failure never reaches the group.
  PT_ASSIGN_OR_RETURN(MlsMessage m, decode_all<MlsMessage>(bytes));
  PT_ASSIGN_OR_RETURN(ProtocolMessage pm, ProtocolMessage::from(std::move(m)));
  return p.g().process_message(p.provider, pm);
}

// Processes a commit and merges it.
Status receive_commit(Participant& p, ByteView bytes) {
  PT_ASSIGN_OR_RETURN(ProcessedMessage out, process(p, bytes));
  // An application message or a proposal is reported as "not a commit" and nothing is merged.
  if (out.kind != ProcessedMessage::Kind::staged_commit) return Error::other("not a commit");
  return p.g().merge_staged_commit(p.provider, *out.staged_commit);
}

Bytes send(Participant& p, std::string_view text) {
  return wire(p.g().create_message(p.provider, p.signer, as_bytes(text)).take());
}

std::string receive_text(Participant& p, ByteView bytes) {
  auto out = process(p, bytes);
  // Errors come back as text, so a failed EXPECT_EQ shows the reason.
  if (!out) return "error: " + out.error().text();
  if (out->kind != ProcessedMessage::Kind::application) return "error: not application";
  return std::string(as_text(out->application_data));
}

// A participant rebuilt from a copy of another one's storage.
std::unique_ptr<Participant> rebuilt(Participant& p) {
  // The new Participant makes its own signer first; it is replaced below by the one read from the
  // copied storage.
  auto copy = std::make_unique<Participant>();
  copy->provider.storage().replace(p.provider.storage().copy());
  copy->signer = *SignatureKeyPair::read(copy->provider.storage(), p.signer.public_key,
                                         SIGNATURE_SCHEME_ED25519);
  copy->credential = p.credential;
  // load gives a Result holding an optional: ok with no value would mean no group is stored.
  auto loaded = Group::load(copy->provider, GROUP_ID);
  EXPECT_TRUE(loaded.ok() && loaded->has_value());
  copy->group = std::move(**loaded);
  return copy;
}

// `n` participants in one group: the first creates it and adds the others in
// one commit; all join from the same encoded Welcome.
std::vector<std::unique_ptr<Participant>> make_group(std::size_t n, const GroupConfig& config) {
  std::vector<std::unique_ptr<Participant>> all;
  for (std::size_t i = 0; i < n; ++i) all.push_back(std::make_unique<Participant>());
  Participant& creator = *all[0];
  creator.group = Group::create(creator.provider, creator.signer, creator.credential, GROUP_ID,
                                config)
                      .take();
  // A group of one needs no commit and no Welcome.
  if (n == 1) return all;
  std::vector<KeyPackage> packages;
  for (std::size_t i = 1; i < n; ++i) packages.push_back(all[i]->package());
  // One commit adds everyone. The creator merges it before anyone joins, so all reach epoch 1
  // together.
  CommitOutput out = creator.g().add_members(creator.provider, creator.signer, packages).take();
  EXPECT_TRUE(creator.g().merge_pending_commit(creator.provider).ok());
  EXPECT_TRUE(out.welcome.has_value());
  const Bytes welcome_bytes = wire(*out.welcome);
  for (std::size_t i = 1; i < n; ++i) {
    // Each joiner decodes its own copy of the same bytes.
    MlsMessage m = decode_all<MlsMessage>(welcome_bytes).take();
    auto joined = Group::join(all[i]->provider, config, std::get<Welcome>(m.message.value()));
    EXPECT_TRUE(joined.ok()) << joined.error().text();
    all[i]->group = std::move(joined).take();
  }
  return all;
}

// A handshake message from `p` built by hand, as PublicMessage, in the
// current epoch; a commit gets a placeholder confirmation tag, so that a
// receiver's checks before the key schedule are what refuses it.
Bytes hand_made(Participant& p, Content content, Bytes aad = {}) {
  // Epoch, own leaf, context and membership key are read from storage, not from the Group object.
  const GroupRecord record = read_group_record(p.provider.storage(), GROUP_ID).take().value();
  FramedContent framed;
  framed.group_id = GROUP_ID;
  framed.epoch = record.current.context.epoch;
  framed.sender = Sender::member(record.current.own_leaf);
  framed.authenticated_data = std::move(aad);
  framed.content = std::move(content);
  const bool is_commit = framed.content.get_if<Commit>() != nullptr;
  AuthenticatedContent signed_content =
      sign_framed_content(WireFormat::PublicMessage, std::move(framed), p.signer.private_key,
                          record.current.context)
          .take();
  // Set after signing and before the membership tag is computed, so the membership tag still
  // matches the message.
  if (is_commit) signed_content.auth.confirmation_tag = Bytes(HASH_SIZE, 0);
  PublicMessage message =
      to_public_message(signed_content, record.current.membership_key, record.current.context)
          .take();
  // The message wrapped and encoded the same way Group's own output would be.
  return wire(MlsMessage{ProtocolVersion::Mls10, MessageBody(std::move(message))});
}

// The error of processing `bytes`, or "accepted".
std::string outcome(Participant& p, ByteView bytes) {
  auto out = process(p, bytes);
  // "accepted" is returned for any successful result, whatever its kind.
  return out ? "accepted" : out.error().text();
}

// Handshake messages go as PublicMessage, which is how hand_made() sends them, so they are not
// refused for their wire format.
GroupConfig public_handshake() {
  GroupConfig config;
  config.encrypt_handshake = false;
  return config;
}

TEST(Group, EightMembersSendRemoveCatchUpAndReload) {
  auto p = make_group(8, GroupConfig{});
  for (auto& member : p) {
    // After the single add commit, every member sees 8 members at epoch 1.
    EXPECT_EQ(member->g().member_count(), 8u);
    EXPECT_EQ(member->g().epoch(), 1u);
  }
  // The joiners' KeyPackage keys are gone from their storage.
  EXPECT_EQ(p[1]->provider.storage().size(), 3u);  // signer, group, epoch keys

  // Everyone sends before anyone receives; delivery in reverse order.
  std::vector<Bytes> sent;
  // All eight send in epoch 1, each from its own sender ratchet.
  for (std::size_t i = 0; i < 8; ++i) sent.push_back(send(*p[i], "member " + std::to_string(i)));
  // i-- > 0 runs i from 7 down to 0, giving the reverse order of delivery.
  for (std::size_t i = 8; i-- > 0;) {
    for (std::size_t r = 0; r < 8; ++r) {
      if (r == i) continue;
      EXPECT_EQ(receive_text(*p[r], sent[i]), "member " + std::to_string(i));
    }
  }
  // A replay is refused, also by a participant rebuilt from its storage.
  EXPECT_FALSE(process(*p[1], sent[0]).ok());
  // Still refused after a rebuild, so the used generation is in storage and not only in memory.
  p[1] = rebuilt(*p[1]);
  EXPECT_FALSE(process(*p[1], sent[0]).ok());
  // The own message is refused.
  EXPECT_FALSE(process(*p[0], sent[0]).ok());

  // A changed byte is refused and consumes nothing.
  const Bytes valid = send(*p[0], "valid");
  Bytes corrupt = valid;
  // Flipping the last byte breaks the AEAD tag.
  corrupt.back() ^= 1;
  EXPECT_FALSE(process(*p[1], corrupt).ok());
  // The untouched message still decrypts, so the refused attempt did not advance p[1]'s ratchet.
  EXPECT_EQ(receive_text(*p[1], valid), "valid");

  // Remove member 7; member 6 is offline.
  const LeafIndex removed = p[7]->g().own_leaf_index();
  // The commit will carry "head" as its authenticated data, which the receivers check below.
  p[0]->g().set_aad(to_bytes("head"));
  CommitOutput removal = p[0]->g().remove_members(p[0]->provider, p[0]->signer, {removed}).take();
  EXPECT_FALSE(removal.welcome.has_value());
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  const Bytes commit = wire(removal.commit);
  // Members 1 to 5 merge now; 6 is offline and 7 is the one removed.
  for (std::size_t i = 1; i <= 5; ++i) {
    auto out = process(*p[i], commit);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->authenticated_data, to_bytes("head"));
    EXPECT_EQ(out->sender_credential, p[0]->credential.credential);
    ASSERT_TRUE(p[i]->g().merge_staged_commit(p[i]->provider, *out->staged_commit).ok());
  }
  const Bytes future = send(*p[0], "only continuing members");
  // p[7] has not merged the commit, so it cannot read epoch 2.
  EXPECT_NE(receive_text(*p[7], future), "only continuing members");

  // The offline member, rebuilt from storage, catches up by merging the commit before reading the
  // epoch-2 message.
  p[6] = rebuilt(*p[6]);
  ASSERT_TRUE(receive_commit(*p[6], commit).ok());
  EXPECT_EQ(receive_text(*p[6], future), "only continuing members");
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(receive_text(*p[i], future), "only continuing members");
  }

  // The removed member's message of the old epoch: no past epochs are kept.
  const Bytes stale = send(*p[7], "stale");
  EXPECT_FALSE(process(*p[1], stale).ok());

  // The removed member merges its removal: inactive, post-commit leaves.
  ASSERT_TRUE(receive_commit(*p[7], commit).ok());
  // Once it merges its own removal, the member is inactive in epoch 2, sees the 7 remaining
  // members, and cannot send.
  EXPECT_FALSE(p[7]->g().is_active());
  EXPECT_EQ(p[7]->g().members().size(), 7u);
  EXPECT_EQ(p[7]->g().epoch(), 2u);
  EXPECT_FALSE(p[7]->g().create_message(p[7]->provider, p[7]->signer, as_bytes("x")).ok());
  // The inactive state, member list and old leaf index all survive a reload.
  auto reloaded = rebuilt(*p[7]);
  EXPECT_FALSE(reloaded->g().is_active());
  EXPECT_EQ(reloaded->g().members().size(), 7u);
  EXPECT_EQ(reloaded->g().own_leaf_index(), removed);

  // A rebuilt participant continues where it stood: sends and receives.
  p[3] = rebuilt(*p[3]);
  const Bytes from_rebuilt = send(*p[3], "after reload");
  for (std::size_t i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(receive_text(*p[i], from_rebuilt), "after reload");
  EXPECT_EQ(receive_text(*p[3], send(*p[2], "to rebuilt")), "to rebuilt");
}

TEST(Group, PublicHandshakeMessagesAndLateJoiner) {
  GroupConfig config;
  config.encrypt_handshake = false;
  auto p = make_group(3, config);
  Participant late;
  // Sent in epoch 1, which the late joiner never has the keys for.
  const Bytes before = send(*p[0], "before the late joiner");
  CommitOutput add = p[0]->g().add_members(p[0]->provider, p[0]->signer, {late.package()}).take();
  // encrypt_handshake is false, so the commit is a PublicMessage with a membership tag.
  ASSERT_TRUE(std::holds_alternative<PublicMessage>(add.commit.message.value()));
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  for (std::size_t i : {1, 2}) ASSERT_TRUE(receive_commit(*p[i], wire(add.commit)).ok());
  late.group = Group::join(late.provider, config, std::get<Welcome>(add.welcome->message.value()))
                   .take();
  // The joiner starts in epoch 2 and holds no secrets for epoch 1.
  EXPECT_FALSE(process(late, before).ok());
  EXPECT_EQ(receive_text(late, send(*p[1], "hello")), "hello");
  EXPECT_EQ(receive_text(*p[2], send(late, "reply")), "reply");

  // A PublicMessage commit with a changed membership tag is refused.
  CommitOutput removal = p[0]->g().remove_members(p[0]->provider, p[0]->signer,
                                                  {p[2]->g().own_leaf_index()}).take();
  // A reference into removal.commit, so flipping the tag changes the bytes that wire() encodes.
  // The second flip restores it.
  auto& pub = std::get<PublicMessage>(removal.commit.message.value());
  (*pub.membership_tag)[0] ^= 1;
  EXPECT_FALSE(process(*p[1], wire(removal.commit)).ok());
  // An encrypting group refuses public handshake messages.
  (*pub.membership_tag)[0] ^= 1;
  GroupConfig encrypting = config;
  encrypting.encrypt_handshake = true;
  // set_config switches p[1] to encrypted handshakes: the same commit is refused, then accepted
  // once the config is set back.
  ASSERT_TRUE(p[1]->g().set_config(p[1]->provider, encrypting).ok());
  EXPECT_FALSE(process(*p[1], wire(removal.commit)).ok());
  ASSERT_TRUE(p[1]->g().set_config(p[1]->provider, config).ok());
  EXPECT_TRUE(receive_commit(*p[1], wire(removal.commit)).ok());
}

TEST(Group, RefusedMessagesConsumeNothing) {
  auto p = make_group(3, GroupConfig{});
  const Bytes valid = send(*p[1], "kept");
  struct Case {
    const char* name;
    void (*change)(PrivateMessage&);
  };
  // Each case changes one field of a fresh decode of valid and sends it to p[2].
  const Case cases[] = {
      {"wrong group id", [](PrivateMessage& m) { m.group_id[0] ^= 1; }},
      {"future epoch", [](PrivateMessage& m) { ++m.epoch; }},
      {"past epoch not kept", [](PrivateMessage& m) { --m.epoch; }},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::Proposal; }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(0); }},
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"ciphertext", [](PrivateMessage& m) { m.ciphertext[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    MlsMessage m = decode_all<MlsMessage>(valid).take();
    c.change(std::get<PrivateMessage>(m.message.value()));
    EXPECT_FALSE(process(*p[2], wire(m)).ok()) << c.name;
  }
  // Welcomes and key packages are no group messages.
  EXPECT_FALSE(ProtocolMessage::from(MlsMessage{ProtocolVersion::Mls10,
                                                MessageBody(p[0]->package())})
                   .ok());
  // After every refusal the original message is still unread and decrypts.
  EXPECT_EQ(receive_text(*p[2], valid), "kept");
}

TEST(Group, PendingCommitIsStoredUntilMerged) {
  auto p = make_group(2, GroupConfig{});
  // Nothing is pending yet, so a merge fails.
  EXPECT_FALSE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  Participant joiner;
  CommitOutput add = p[0]->g().add_members(p[0]->provider, p[0]->signer, {joiner.package()}).take();
  // Rebuilt before merging: the pending commit must come from storage, and the epoch is still 1.
  p[0] = rebuilt(*p[0]);
  EXPECT_EQ(p[0]->g().epoch(), 1u);
  // Merging after the reload moves the group to epoch 2.
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  EXPECT_EQ(p[0]->g().epoch(), 2u);
  ASSERT_TRUE(receive_commit(*p[1], wire(add.commit)).ok());
  joiner.group =
      Group::join(joiner.provider, GroupConfig{}, std::get<Welcome>(add.welcome->message.value()))
          .take();
  EXPECT_EQ(receive_text(joiner, send(*p[1], "three")), "three");
  EXPECT_EQ(receive_text(*p[0], send(joiner, "joined")), "joined");
}

TEST(Group, RemovedMemberCanJoinAgain) {
  auto p = make_group(3, GroupConfig{});
  CommitOutput removal = p[0]->g().remove_members(p[0]->provider, p[0]->signer,
                                                  {p[2]->g().own_leaf_index()}).take();
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  // p[2] merges its own removal and becomes inactive.
  ASSERT_TRUE(receive_commit(*p[2], wire(removal.commit)).ok());
  ASSERT_FALSE(p[2]->g().is_active());
  // A fresh package from the same participant; the join below replaces its old, inactive group.
  CommitOutput add = p[0]->g().add_members(p[0]->provider, p[0]->signer, {p[2]->package()}).take();
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  auto joined =
      Group::join(p[2]->provider, GroupConfig{}, std::get<Welcome>(add.welcome->message.value()));
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  p[2]->group = std::move(joined).take();
  EXPECT_TRUE(p[2]->g().is_active());
  EXPECT_EQ(receive_text(*p[2], send(*p[0], "again")), "again");
  // A second leaf with a member's signature key is refused.
  EXPECT_FALSE(p[0]->g().add_members(p[0]->provider, p[0]->signer, {p[1]->package()}).ok());
}

TEST(Group, RatchetLimitsComeFromTheSettings) {
  struct Case {
    std::uint32_t tolerance;
    std::uint32_t max_forward;
    int sent;
    // Seven messages are sent. Reading the last one first jumps from generation 0 to 6, leaving
    // the first message 6 generations behind.
    bool oldest_after_newest;  // the first message still readable after the last
    bool newest_first;         // the last message readable before any other
  };
  // Tolerance 5 cannot keep generation 0 six behind, while 10 can. A maximum forward distance of 5
  // refuses the jump of 6, while 6 allows it. When the newest message is refused, the loop stops
  // before the oldest is tried.
  const Case cases[] = {
      {5, 1000, 7, false, true},
      {10, 1000, 7, true, true},
      {5, 5, 7, true, false},
      {10, 6, 7, true, true},
  };
  for (const Case& c : cases) {
    GroupConfig config;
    config.out_of_order_tolerance = c.tolerance;
    config.maximum_forward_distance = c.max_forward;
    auto p = make_group(2, config);
    std::vector<Bytes> sent;
    for (int i = 0; i < c.sent; ++i) sent.push_back(send(*p[0], "m" + std::to_string(i)));
    const bool newest = process(*p[1], sent.back()).ok();
    EXPECT_EQ(newest, c.newest_first) << c.tolerance << "/" << c.max_forward;
    if (!newest) continue;
    EXPECT_EQ(process(*p[1], sent.front()).ok(), c.oldest_after_newest)
        << c.tolerance << "/" << c.max_forward;
  }
}

TEST(Group, PastEpochMessagesFollowTheSetting) {
  struct Case {
    std::uint32_t max_past_epochs;
    int epochs_behind;
    bool sender_removed;  // the first of those commits removes the sender
    bool accepted;
  };
  // With 0 kept epochs, even one epoch behind is refused. With 17, a message 17 epochs behind is
  // accepted and one 18 behind is not.
  const Case cases[] = {
      {0, 1, false, false}, {17, 1, false, true},  {17, 17, false, true},
      {17, 18, false, false},
      // The sender's leaf is blank, then taken by a new member.
      {17, 1, true, true},  {17, 3, true, true},
  };
  for (const Case& c : cases) {
    GroupConfig config;
    config.max_past_epochs = c.max_past_epochs;
    auto p = make_group(3, config);
    const Bytes old_message = send(*p[1], "old");
    // Each round is one commit by p[0], merged only by p[0]. The first commit may remove the
    // sender at leaf 1.
    for (int e = 0; e < c.epochs_behind; ++e) {
      Participant extra;
      auto out = e == 0 && c.sender_removed
                     ? p[0]->g().remove_members(p[0]->provider, p[0]->signer, {LeafIndex(1)})
                     : p[0]->g().add_members(p[0]->provider, p[0]->signer, {extra.package()});
      ASSERT_TRUE(out.ok());
      ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
    }
    // After the removal, a later add has reused leaf 1 for a new member, so the old message must
    // be judged by the tree of its own epoch.
    if (c.sender_removed && c.epochs_behind > 1) {
      EXPECT_NE(p[0]->g().members()[1].signature_key, p[1]->signer.public_key);
    }
    // Rebuilt so that the kept past epochs must come from storage.
    p[0] = rebuilt(*p[0]);
    auto got = process(*p[0], old_message);
    EXPECT_EQ(got.ok(), c.accepted) << c.max_past_epochs << " past epochs, " << c.epochs_behind
                                    << " behind" << (got ? "" : ": " + got.error().text());
    if (!got) continue;
    EXPECT_EQ(got->sender_credential, p[1]->credential.credential);
    // The message is reported with its own epoch, 1, and the credential its sender had then.
    EXPECT_EQ(got->epoch, 1u);
    // Accepted once only.
    EXPECT_FALSE(process(*p[0], old_message).ok());
  }
}

TEST(Group, WelcomeWithoutTreeFailsClearly) {
  GroupConfig config;
  // Without the ratchet tree extension, the Welcome carries no tree and the joiner has no way to
  // get one.
  config.ratchet_tree_extension = false;
  Participant creator;
  Participant joiner;
  creator.group = Group::create(creator.provider, creator.signer, creator.credential, GROUP_ID,
                                config)
                      .take();
  CommitOutput out =
      creator.g().add_members(creator.provider, creator.signer, {joiner.package()}).take();
  auto joined = Group::join(joiner.provider, config, std::get<Welcome>(out.welcome->message.value()));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text(), "welcome carries no ratchet tree");
  // A Welcome for nobody here.
  Participant stranger;
  // The stranger holds no private keys for any package in the Welcome, so the join fails.
  EXPECT_FALSE(
      Group::join(stranger.provider, config, std::get<Welcome>(out.welcome->message.value())).ok());
}

TEST(Group, LoadFindsNothingOrRefusesBrokenState) {
  Participant p;
  auto none = Group::load(p.provider, GROUP_ID);
  ASSERT_TRUE(none.ok());
  // ok with no value: no group is stored under the id.
  EXPECT_FALSE(none->has_value());
  p.group = Group::create(p.provider, p.signer, p.credential, GROUP_ID, GroupConfig{}).take();
  // Unparsable bytes under the group's storage key make load fail rather than report no group.
  p.provider.storage().put(group_key(GROUP_ID), Bytes{1, 2, 3});
  EXPECT_FALSE(Group::load(p.provider, GROUP_ID).ok());
  // create fails while an entry is stored under that key.
  EXPECT_FALSE(Group::create(p.provider, p.signer, p.credential, GROUP_ID, GroupConfig{}).ok());
}

TEST(Group, StoredStateOf128MembersWith17PastEpochs) {
  GroupConfig config;
  config.max_past_epochs = 17;
  // 111 members plus 17 adds, one per epoch, gives the 128 checked below.
  auto p = make_group(111, config);
  for (int e = 0; e < 17; ++e) {
    // Each epoch some members send, so the kept secret trees hold ratchets.
    for (std::size_t i = 0; i < 8; ++i) {
      // i * 13 + 1 gives the senders 1, 14, ..., 92, all below 111.
      EXPECT_EQ(receive_text(*p[5], send(*p[i * 13 + 1], "traffic")), "traffic");
    }
    Participant extra;
    CommitOutput add =
        p[0]->g().add_members(p[0]->provider, p[0]->signer, {extra.package()}).take();
    ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
    ASSERT_TRUE(receive_commit(*p[5], wire(add.commit)).ok());
  }
  std::size_t bytes = 0;
  // Sum of key and value sizes over every stored entry of p[5].
  for (const auto& [key, value] : p[5]->provider.storage().pairs()) bytes += key.size() + value.size();
  ASSERT_EQ(p[5]->g().member_count(), 128u);
  std::printf("stored state of a 128-member group with 17 past epochs: %zu bytes in %zu entries\n",
              bytes, p[5]->provider.storage().size());
  // The whole stored state must stay under 256 KiB.
  EXPECT_LT(bytes, 256u * 1024);
}

// The adder checks the package's lifetime; the other members and the joiner
// do not, so an add read after the package expired still goes through.
TEST(Group, ReceivedAddIsJudgedWithoutTheClock) {
  auto p = make_group(2, GroupConfig{});
  Participant expired;
  // A lifetime from 0 to 1 has long passed, so the adder refuses it.
  auto refused = p[0]->g().add_members(p[0]->provider, p[0]->signer,
                                       {expired.package_with_lifetime({0, 1})});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "key package expired or not yet valid");

  Participant joiner;
  const std::uint64_t now = now_seconds();
  CommitOutput add = p[0]->g().add_members(p[0]->provider, p[0]->signer,
                                           {joiner.package_with_lifetime({now - 10, now + 1})})
                         .take();
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  while (now_seconds() <= now + 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto received = receive_commit(*p[1], wire(add.commit));
  EXPECT_TRUE(received.ok()) << received.error().text();
  auto joined =
      Group::join(joiner.provider, GroupConfig{}, std::get<Welcome>(add.welcome->message.value()));
  EXPECT_TRUE(joined.ok()) << joined.error().text();
}

TEST(Group, CommitWithTwoContextExtensionProposalsIsRefused) {
  // Public handshakes, so the hand-made PublicMessage passes the wire-format check and reaches the
  // proposal checks.
  auto p = make_group(2, public_handshake());
  Commit commit;
  for (int i = 0; i < 2; ++i) {
    commit.proposals.emplace_back(Proposal(GroupContextExtensions{}));
  }
  EXPECT_EQ(outcome(*p[1], hand_made(*p[0], Content(std::move(commit)))),
            "commit holds more than one group context extensions proposal");
}

// An Update proposal of `p`'s leaf with fresh keys, after `change`, signed.
Bytes update_proposal(Participant& p, const std::function<void(LeafNode&)>& change) {
  // The sender's own leaf is read from stored state, as hand_made() does.
  const GroupRecord record = read_group_record(p.provider.storage(), GROUP_ID).take().value();
  const LeafIndex own = record.current.own_leaf;
  LeafNode leaf = *record.current.tree.leaf_node(own);
  leaf.encryption_key = hpke::generate_key_pair().take().public_key;
  leaf.leaf_node_source = LeafNodeSource::update();
  change(leaf);
  // Re-signed after the change, so only the update rules, not the signature, decide the outcome.
  leaf.signature = sign_with_label(p.signer.private_key, "LeafNodeTBS",
                                   leaf_node_tbs(leaf, GROUP_ID, own).take())
                       .take();
  return hand_made(p, Content(Proposal(Update{std::move(leaf)})));
}

TEST(Group, UpdateProposalNeedsFreshKeys) {
  struct Case {
    const char* name;
    std::function<void(LeafNode&, const LeafNode&)> change;  // the leaf and the old one
    const char* outcome;
  };
  const Case cases[] = {
      {"fresh encryption key", [](LeafNode&, const LeafNode&) {}, "accepted"},
      {"old encryption key",
       [](LeafNode& leaf, const LeafNode& old) { leaf.encryption_key = old.encryption_key; },
       "update keeps its encryption key"},
      {"other credential",
       [](LeafNode& leaf, const LeafNode&) { leaf.credential = Credential::basic({1, 2, 3}); },
       "update changes the credential"},
  };
  for (const Case& c : cases) {
    // A fresh group for each case, so a proposal accepted earlier cannot change a later outcome.
    auto p = make_group(2, public_handshake());
    const GroupRecord record =
        read_group_record(p[1]->provider.storage(), GROUP_ID).take().value();
    const LeafNode old = *record.current.tree.leaf_node(record.current.own_leaf);
    const Bytes proposal = update_proposal(*p[1], [&](LeafNode& leaf) { c.change(leaf, old); });
    EXPECT_EQ(outcome(*p[0], proposal), c.outcome) << c.name;
  }
}

// A commit's new leaf brings a fresh encryption key and keeps the credential.
TEST(Group, CommitLeafNeedsFreshKeyAndSameCredential) {
  struct Case {
    const char* name;
    bool keep_key;
    bool other_credential;
    const char* outcome;
  };
  const Case cases[] = {
      {"old encryption key", true, false, "update path leaf keeps its encryption key"},
      {"other credential", false, true, "commit leaf changes the credential"},
  };
  auto p = make_group(2, public_handshake());
  const GroupRecord record = read_group_record(p[0]->provider.storage(), GROUP_ID).take().value();
  const LeafNode old = *record.current.tree.leaf_node(record.current.own_leaf);
  for (const Case& c : cases) {
    UpdatePath path;
    path.leaf_node = old;
    // A commit leaf with a zero parent hash. The receiver's credential and key checks are expected
    // to refuse it first.
    path.leaf_node.leaf_node_source = LeafNodeSource::commit(Bytes(HASH_SIZE, 0));
    if (!c.keep_key) path.leaf_node.encryption_key = hpke::generate_key_pair().take().public_key;
    if (c.other_credential) path.leaf_node.credential = Credential::basic({1, 2, 3});
    // One path node with a fresh key and no encrypted path secrets.
    path.nodes.push_back({hpke::generate_key_pair().take().public_key, {}});
    Commit commit;
    commit.path = std::move(path);
    EXPECT_EQ(outcome(*p[1], hand_made(*p[0], Content(std::move(commit)))), c.outcome) << c.name;
  }
}

// A basic identity belongs to one member: an add of a second leaf with it is
// refused by the adder and by a receiver of such a commit.
TEST(Group, AddOfARepeatedIdentityIsRefused) {
  auto p = make_group(2, public_handshake());
  Participant twin;
  // The twin keeps its own signature key but copies p[1]'s credential, so only the identity
  // repeats.
  twin.credential.credential = p[1]->credential.credential;
  const KeyPackage kp = twin.package();
  auto refused = p[0]->g().add_members(p[0]->provider, p[0]->signer, {kp});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "two members share an identity");
  Commit commit;
  // The commit is hand-built so that the receiver's own identity check is reached, past the
  // adder's.
  commit.proposals.emplace_back(Proposal(Add{kp}));
  EXPECT_EQ(outcome(*p[1], hand_made(*p[0], Content(std::move(commit)))),
            "two members share an identity");
  // Once that member is removed, its identity may come back.
  ASSERT_TRUE(p[0]->g().remove_members(p[0]->provider, p[0]->signer, {LeafIndex(1)}).ok());
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  Participant again;
  again.credential.credential = p[1]->credential.credential;
  EXPECT_TRUE(p[0]->g().add_members(p[0]->provider, p[0]->signer, {again.package()}).ok());
}

// A proposal is kept once, and the kept list is bounded.
TEST(Group, KeptProposalsAreUniqueAndBounded) {
  auto p = make_group(3, public_handshake());
  // Each call differs by its authenticated data, so the proposals are distinct messages that
  // repeat no earlier one.
  const auto remove = [&](std::size_t n) {
    return hand_made(*p[0], Content(Proposal(Remove{LeafIndex(2)})), to_bytes(std::to_string(n)));
  };
  const Bytes first = remove(0);
  EXPECT_EQ(outcome(*p[1], first), "accepted");
  EXPECT_EQ(outcome(*p[1], first), "proposal already kept");
  // The first proposal plus MAX_KEPT_PROPOSALS - 1 more fills the list exactly; the next one is
  // refused.
  for (std::size_t n = 1; n < MAX_KEPT_PROPOSALS; ++n) {
    ASSERT_EQ(outcome(*p[1], remove(n)), "accepted") << n;
  }
  EXPECT_EQ(outcome(*p[1], remove(MAX_KEPT_PROPOSALS)), "too many kept proposals");
  // A new epoch starts with an empty list.
  CommitOutput removal = p[0]->g().remove_members(p[0]->provider, p[0]->signer,
                                                  {LeafIndex(2)}).take();
  // p[1] merges the removal into a new epoch, in which the same kind of proposal is accepted
  // again.
  ASSERT_TRUE(receive_commit(*p[1], wire(removal.commit)).ok());
  ASSERT_TRUE(p[0]->g().merge_pending_commit(p[0]->provider).ok());
  EXPECT_EQ(outcome(*p[1], hand_made(*p[0], Content(Proposal(Remove{LeafIndex(1)})))),
            "accepted");
}

// The joiner takes as its own only a leaf identical to its KeyPackage's leaf
// node; one that merely shares the encryption key is refused.
TEST(Group, JoinNeedsTheKeyPackageLeafItself) {
  struct Case {
    const char* name;
    std::function<void(LeafNode&)> change;  // of the stored leaf node
    const char* outcome;
  };
  const Case cases[] = {
      {"as made", [](LeafNode&) {}, "accepted"},
      {"other credential",
       [](LeafNode& leaf) { leaf.credential = Credential::basic({7}); }, "own leaf not in the tree"},
      {"other signature", [](LeafNode& leaf) { leaf.signature[0] ^= 1; },
       "own leaf not in the tree"},
  };
  for (const Case& c : cases) {
    // A group of one; the add is not merged, and the Welcome is used as it stands.
    auto p = make_group(1, GroupConfig{});
    Participant joiner;
    const KeyPackage kp = joiner.package();
    CommitOutput add = p[0]->g().add_members(p[0]->provider, p[0]->signer, {kp}).take();
    // The stored entry rewritten under the storage name of KeyPackage keys.
    const Bytes ref = key_package_ref(kp).take();
    // The joiner's stored private keys for the package, including the leaf node it expects to find
    // in the tree.
    KeyPackagePrivate keys = read_key_package_private(joiner.provider.storage(), ref).take().value();
    c.change(keys.leaf_node);
    Bytes name = to_bytes("kp/");
    append(name, ref);
    // Rewritten under "kp/" plus the reference, so the join reads the changed leaf node, which
    // then matches no leaf in the tree.
    joiner.provider.storage().put(name, encode(keys).take());
    auto joined =
        Group::join(joiner.provider, GroupConfig{}, std::get<Welcome>(add.welcome->message.value()));
    EXPECT_EQ(joined ? "accepted" : joined.error().text(), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace pt::mls
