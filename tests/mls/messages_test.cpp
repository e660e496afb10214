/*
 * Exercises the wire encoding of MLS messages and structures. Sample values fill each field with a
 * distinct byte and include values outside the named enumerators, so round trips show fields are
 * neither dropped nor reordered. Decoding must refuse truncated input, trailing bytes and unknown
 * selectors, each with a specific error text. Encoding must refuse a PublicMessage whose tags do
 * not fit its sender and content. The signed-content helpers are checked by comparing their output
 * with slices of the plain encoding.
 */
#include "mls/messages.h"

#include <gtest/gtest.h>

namespace pt::mls {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// The capability and extension lists include values outside the named enumerators, so a round trip
// shows unknown values are carried through unchanged.
LeafNode sample_leaf(LeafNodeSource source) {
  LeafNode leaf;
  leaf.encryption_key = filled(32, 0x11);
  leaf.signature_key = filled(32, 0x22);
  leaf.credential = Credential::basic(filled(32, 0x22));
  leaf.capabilities.versions = {ProtocolVersion::Mls10};
  leaf.capabilities.cipher_suites = {CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519,
                                     static_cast<CipherSuite>(0x0A0A)};
  leaf.capabilities.extensions = {static_cast<ExtensionType>(0x1A1A)};
  leaf.capabilities.credentials = {CredentialType::Basic};
  leaf.leaf_node_source = std::move(source);
  leaf.extensions = {Extension{static_cast<ExtensionType>(0x1A1A), {1, 2, 3}}};
  leaf.signature = filled(64, 0x33);
  return leaf;
}

KeyPackage sample_key_package() {
  KeyPackage kp;
  kp.init_key = filled(32, 0x44);
  kp.leaf_node = sample_leaf(LeafNodeSource::key_package(Lifetime{1, 2}));
  kp.signature = filled(64, 0x55);
  return kp;
}

// A member's commit: the form that carries both tags.
PublicMessage sample_commit_message() {
  PublicMessage pm;
  pm.content.group_id = {7, 7};
  pm.content.epoch = 3;
  pm.content.sender = Sender::member(LeafIndex(1));
  Commit commit;
  commit.proposals.push_back(Proposal(Remove{LeafIndex(2)}));
  // Index 1 selects the reference alternative, holding a 32-byte proposal reference instead of an
  // inline proposal.
  commit.proposals.push_back(ProposalOrRef(std::in_place_index<1>, filled(32, 0x66)));
  commit.path = UpdatePath{sample_leaf(LeafNodeSource::commit(filled(32, 0x77))),
                           {UpdatePathNode{filled(32, 0x88), {HpkeCiphertext{{1}, {2}}}}}};
  pm.content.content = std::move(commit);
  pm.auth.signature = filled(64, 0x99);
  // A member's commit must carry both a confirmation tag and a membership tag;
  // InconsistentTagsAreNotWritten checks the encoder refuses either one missing.
  pm.auth.confirmation_tag = filled(32, 0xAA);
  pm.membership_tag = filled(32, 0xBB);
  return pm;
}

template <class T>
void expect_round_trip(const T& value) {
  auto bytes = encode(value);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // decode_all refuses leftover bytes, so the whole encoding must be used up.
  auto back = decode_all<T>(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, value);
  auto again = encode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);
}

TEST(Messages, EveryWireFormatRoundTrips) {
  PublicMessage external_proposal;
  // An external sender takes no membership tag, so only the signature is set.
  external_proposal.content.sender = Sender::external(4);
  external_proposal.content.content = Proposal(Add{sample_key_package()});
  external_proposal.auth.signature = {1};

  PrivateMessage priv{{1}, 9, ContentType::Application, {2}, {3}, {4}};
  GroupInfo info;
  info.group_context.group_id = {1, 2};
  info.extensions = {Extension{ExtensionType::RatchetTree, {0}}};
  info.confirmation_tag = filled(32, 1);
  info.signer = LeafIndex(3);
  info.signature = filled(64, 2);
  Welcome welcome;
  welcome.secrets = {EncryptedGroupSecrets{filled(32, 3), HpkeCiphertext{{4}, {5}}}};
  welcome.encrypted_group_info = {6};

  const MlsMessage messages[] = {
      {ProtocolVersion::Mls10, sample_commit_message()},
      {ProtocolVersion::Mls10, external_proposal},
      {ProtocolVersion::Mls10, priv},
      {ProtocolVersion::Mls10, welcome},
      {ProtocolVersion::Mls10, info},
      {ProtocolVersion::Mls10, sample_key_package()},
  };
  for (const MlsMessage& m : messages) expect_round_trip(m);
  // wire_format is derived from which message alternative is held; the fourth entry holds a
  // Welcome.
  EXPECT_EQ(messages[3].wire_format(), WireFormat::Welcome);
}

TEST(Messages, OtherStructuresRoundTrip) {
  GroupSecrets secrets;
  secrets.joiner_secret = Secret(filled(32, 1));
  secrets.path_secret = PathSecret{Secret(filled(32, 2))};
  secrets.psks.push_back(PreSharedKeyId{ExternalPsk{{1}}, {2}});
  secrets.psks.push_back(PreSharedKeyId{ResumptionPsk{ResumptionPskUsage::Branch, {3}, 4}, {5}});
  expect_round_trip(secrets);
  expect_round_trip(Proposal(ReInit{
      {1}, ProtocolVersion::Mls10, CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519, {}}));
  expect_round_trip(Proposal(ExternalInit{{1, 2}}));
  expect_round_trip(
      Proposal(GroupContextExtensions{{Extension{ExtensionType::ExternalSenders, {}}}}));
  expect_round_trip(Proposal(Update{sample_leaf(LeafNodeSource::update())}));
  expect_round_trip(AuthenticatedContent{WireFormat::PublicMessage, sample_commit_message().content,
                                         sample_commit_message().auth});
  // A credential of another type keeps its body.
  expect_round_trip(Credential{CredentialType::X509, {0x03, 0x02, 0xAB, 0xCD}});
}

TEST(Messages, TruncatedAndTrailingInputIsRefused) {
  const Bytes bytes = *encode(MlsMessage{ProtocolVersion::Mls10, sample_commit_message()});
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every proper prefix, the empty one included, must fail to decode.
    ASSERT_FALSE(decode_all<MlsMessage>(ByteView(bytes).first(n))) << n;
  }
  Bytes longer = bytes;
  longer.push_back(0);
  auto r = decode_all<MlsMessage>(longer);
  ASSERT_FALSE(r);
  // One extra zero byte after a complete message is refused with its own error text.
  EXPECT_EQ(r.error().text(), "trailing bytes");
}

TEST(Messages, ChangedBytesDecodeOrFailCleanly) {
  // Whatever a changed byte turns the message into, a decode either fails or
  // gives a value that encodes again.
  const Bytes bytes = *encode(MlsMessage{ProtocolVersion::Mls10, sample_commit_message()});
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t delta : {std::uint8_t{1}, std::uint8_t{0x40}, std::uint8_t{0xFF}}) {
      Bytes changed = bytes;
      // Adding 0xFF wraps around, so it acts as subtracting one from the byte.
      changed[i] = static_cast<std::uint8_t>(changed[i] + delta);
      auto r = decode_all<MlsMessage>(changed);
      if (r) {
        // Only re-encoding is required; the decoded value may differ from the original.
        ASSERT_TRUE(encode(*r)) << i;
      }
    }
  }
}

TEST(Messages, UnknownSelectorsAreRefused) {
  // Offsets in the member commit: version(2) wire_format(2) group_id(1+2)
  // epoch(8) sender_type(1) leaf(4) authenticated_data(1) content_type(1)
  // proposals prefix(1) proposal_or_ref type(1) proposal_type(2).
  const Bytes bytes = *encode(MlsMessage{ProtocolVersion::Mls10, sample_commit_message()});
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* text;
  };
  const Case cases[] = {
      {3, 6, "unknown wire format"},
      {3, 0, "unknown wire format"},
      {15, 5, "unknown sender type"},
      {21, 4, "unknown content type"},
      {23, 3, "unknown proposal or reference type"},
      {25, 8, "unknown proposal type"},
  };
  for (const Case& c : cases) {
    Bytes bad = bytes;
    bad[c.offset] = c.value;
    auto r = decode_all<MlsMessage>(bad);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  Bytes leaf = *encode(sample_leaf(LeafNodeSource::update()));
  // Counting back from the end: the 66-byte signature, then the extension list (1 prefix, 2 type,
  // 1 data prefix, 3 data = 7), then 1 more reaches the source selector. An update source has no
  // trailing fields, so that byte is the selector itself.
  const std::size_t source_at = leaf.size() - 66 - (1 + 2 + 1 + 3) - 1;
  ASSERT_EQ(leaf[source_at], 2);
  // The update selector 2 is replaced by 4, which the decoder must refuse as an unknown source.
  leaf[source_at] = 4;
  auto r = decode_all<LeafNode>(leaf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown leaf node source");
}

TEST(Messages, InconsistentTagsAreNotWritten) {
  PublicMessage no_membership_tag = sample_commit_message();
  no_membership_tag.membership_tag.reset();
  PublicMessage no_confirmation = sample_commit_message();
  no_confirmation.auth.confirmation_tag.reset();
  PublicMessage stray_membership_tag = sample_commit_message();
  stray_membership_tag.content.sender = Sender::new_member_commit();
  PublicMessage stray_confirmation = sample_commit_message();
  // Replacing the commit with byte content leaves a confirmation tag that no longer belongs to a
  // commit.
  stray_confirmation.content.content = Bytes{1};
  const std::pair<PublicMessage, const char*> cases[] = {
      {no_membership_tag, "missing membership tag"},
      {no_confirmation, "missing confirmation tag"},
      {stray_membership_tag, "membership tag for a non-member"},
      {stray_confirmation, "confirmation tag outside a commit"},
  };
  for (const auto& [message, text] : cases) {
    auto r = encode(message);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(Messages, LeafNodeSignedContent) {
  const LeafNode kp_leaf = sample_leaf(LeafNodeSource::key_package(Lifetime{5, 6}));
  const Bytes whole = *encode(kp_leaf);
  const Bytes unsigned_part(whole.begin(),
                            whole.end() - 66);  // signature<V>: 2-byte prefix, 64 bytes
  EXPECT_EQ(*leaf_node_tbs(kp_leaf, Bytes{9, 9}, LeafIndex(1)), unsigned_part);
  ASSERT_NE(kp_leaf.lifetime(), nullptr);
  EXPECT_EQ(kp_leaf.lifetime()->not_after, 6u);
  EXPECT_EQ(kp_leaf.parent_hash(), nullptr);

  const LeafNode commit_leaf = sample_leaf(LeafNodeSource::commit({4}));
  const Bytes commit_whole = *encode(commit_leaf);
  Bytes expected(commit_whole.begin(), commit_whole.end() - 66);
  // For a commit leaf the group id is appended with a one-byte length (2, 9, 9), followed by the
  // leaf index as four big-endian bytes (0, 0, 0, 5).
  append(expected, Bytes{2, 9, 9, 0, 0, 0, 5});
  EXPECT_EQ(*leaf_node_tbs(commit_leaf, Bytes{9, 9}, LeafIndex(5)), expected);

  const KeyPackage kp = sample_key_package();
  const Bytes kp_whole = *encode(kp);
  // The package's signed content is likewise its encoding minus the two-byte length prefix and
  // 64-byte signature.
  EXPECT_EQ(*key_package_tbs(kp), Bytes(kp_whole.begin(), kp_whole.end() - 66));
}

TEST(Messages, FindExtension) {
  const std::vector<Extension> list = {Extension{static_cast<ExtensionType>(0x0A0A), {1}},
                                       Extension{ExtensionType::RatchetTree, {2}}};
  // The lookup skips the entry of unknown type and returns a pointer into the list; a missing type
  // gives null.
  ASSERT_NE(find_extension(list, ExtensionType::RatchetTree), nullptr);
  EXPECT_EQ(find_extension(list, ExtensionType::RatchetTree)->extension_data, Bytes{2});
  EXPECT_EQ(find_extension(list, ExtensionType::ExternalPub), nullptr);
}

}  // namespace
}  // namespace pt::mls
