// Wire structures of RFC 9420 for the group's shared state and for joining:
// the group context, group info, group secrets and the Welcome.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/messages_framing.h"

namespace pt::mls {

struct GroupContext {
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  PT_TLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash,
                extensions)
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  LeafIndex signer;
  Bytes signature;
  PT_TLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)
  bool operator==(const GroupInfo&) const = default;
};

// GroupInfoTBS: every field but the signature.
Result<Bytes> group_info_tbs(const GroupInfo& group_info);

// The secrets a new member receives; wiped when dropped.
struct PathSecret {
  Secret path_secret;
  PT_TLS_FIELDS(path_secret)
  bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
  Secret joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;
  PT_TLS_FIELDS(joiner_secret, path_secret, psks)
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  PT_TLS_FIELDS(new_member, encrypted_group_secrets)
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  CipherSuite cipher_suite = CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  PT_TLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
  bool operator==(const Welcome&) const = default;
};

}  // namespace pt::mls
