// Wire structures of RFC 9420 for changing a group and framing its messages:
// proposals, commits with their update paths, framed content and the public
// and private message forms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/messages_leaf.h"

namespace pt::mls {

enum class PskType : std::uint8_t { Reserved = 0, External = 1, Resumption = 2 };
enum class ResumptionPskUsage : std::uint8_t {
  Reserved = 0,
  Application = 1,
  ReInit = 2,
  Branch = 3
};
enum class ProposalOrRefType : std::uint8_t { Reserved = 0, Proposal = 1, Reference = 2 };
enum class SenderType : std::uint8_t {
  Reserved = 0,
  Member = 1,
  External = 2,
  NewMemberProposal = 3,
  NewMemberCommit = 4,
};
enum class ContentType : std::uint8_t { Reserved = 0, Application = 1, Proposal = 2, Commit = 3 };
enum class WireFormat : std::uint16_t {
  Reserved = 0,
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

struct ExternalPsk {
  Bytes psk_id;
  PT_TLS_FIELDS(psk_id)
  bool operator==(const ExternalPsk&) const = default;
};

struct ResumptionPsk {
  ResumptionPskUsage usage = ResumptionPskUsage::Application;
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  PT_TLS_FIELDS(usage, psk_group_id, psk_epoch)
  bool operator==(const ResumptionPsk&) const = default;
};

struct PskSource : Select<PskType, ExternalPsk, ResumptionPsk> {
  using Select::Select;
  PT_TLS_SELECT_READ("unknown PSK type")
};

struct PreSharedKeyId {
  PskSource psk;
  Bytes psk_nonce;
  PT_TLS_FIELDS(psk, psk_nonce)
  bool operator==(const PreSharedKeyId&) const = default;
};

struct Add {
  KeyPackage key_package;
  PT_TLS_FIELDS(key_package)
  bool operator==(const Add&) const = default;
};

struct Update {
  LeafNode leaf_node;
  PT_TLS_FIELDS(leaf_node)
  bool operator==(const Update&) const = default;
};

struct Remove {
  LeafIndex removed;
  PT_TLS_FIELDS(removed)
  bool operator==(const Remove&) const = default;
};

struct PreSharedKey {
  PreSharedKeyId psk;
  PT_TLS_FIELDS(psk)
  bool operator==(const PreSharedKey&) const = default;
};

struct ReInit {
  Bytes group_id;
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519;
  std::vector<Extension> extensions;
  PT_TLS_FIELDS(group_id, version, cipher_suite, extensions)
  bool operator==(const ReInit&) const = default;
};

struct ExternalInit {
  Bytes kem_output;
  PT_TLS_FIELDS(kem_output)
  bool operator==(const ExternalInit&) const = default;
};

struct GroupContextExtensions {
  std::vector<Extension> extensions;
  PT_TLS_FIELDS(extensions)
  bool operator==(const GroupContextExtensions&) const = default;
};

// A proposal of one of the seven types of RFC 9420; any other type is refused
// (its body has no length, so it cannot be skipped).
struct Proposal : Select<ProposalType, Add, Update, Remove, PreSharedKey, ReInit, ExternalInit,
                         GroupContextExtensions> {
  using Select::Select;
  PT_TLS_SELECT_READ("unknown proposal type")
};

// A proposal carried inline, or the reference (ProposalRef) of one sent before.
struct ProposalOrRef : Select<ProposalOrRefType, Proposal, Bytes> {
  using Select::Select;
  PT_TLS_SELECT_READ("unknown proposal or reference type")
};

struct UpdatePathNode {
  Bytes encryption_key;  // HPKEPublicKey
  std::vector<HpkeCiphertext> encrypted_path_secret;
  PT_TLS_FIELDS(encryption_key, encrypted_path_secret)
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  PT_TLS_FIELDS(leaf_node, nodes)
  bool operator==(const UpdatePath&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  PT_TLS_FIELDS(proposals, path)
  bool operator==(const Commit&) const = default;
};

// The sender: a member's leaf index, an external sender's index, or a new member
// (by proposal or by commit).
struct Sender : Select<SenderType, LeafIndex, std::uint32_t, Empty, Empty> {
  using Select::Select;
  static Sender member(LeafIndex leaf) { return Sender(std::in_place_index<0>, leaf); }
  static Sender external(std::uint32_t sender_index) {
    return Sender(std::in_place_index<1>, sender_index);
  }
  static Sender new_member_proposal() { return Sender(std::in_place_index<2>); }
  static Sender new_member_commit() { return Sender(std::in_place_index<3>); }
  PT_TLS_SELECT_READ("unknown sender type")
};

// The content of a framed message: application data, a proposal or a commit.
struct Content : Select<ContentType, Bytes, Proposal, Commit> {
  using Select::Select;
  PT_TLS_SELECT_READ("unknown content type")
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  PT_TLS_FIELDS(group_id, epoch, sender, authenticated_data, content)
  bool operator==(const FramedContent&) const = default;
};

// The signature, and for a commit the confirmation tag. Its encoding depends on
// the content type of the message it belongs to.
struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;  // present exactly for commits
  bool operator==(const FramedContentAuthData&) const = default;
};

void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType content_type);
Status read_auth_data(Reader& r, FramedContentAuthData& auth, ContentType content_type);

// The input of the transcript hashes: the framed content, signed, with its
// wire format.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PublicMessage;
  FramedContent content;
  FramedContentAuthData auth;

  void tls_write(Writer& w) const;
  Status tls_read(Reader& r);
  bool operator==(const AuthenticatedContent&) const = default;
};

// A signed message in the clear; membership_tag is present exactly when the
// sender is a member.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;

  void tls_write(Writer& w) const;
  Status tls_read(Reader& r);
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  PT_TLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data,
                ciphertext)
  bool operator==(const PrivateMessage&) const = default;
};

}  // namespace pt::mls
