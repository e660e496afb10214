// The state of one group in memory and its stored form in the provider's
// storage.
//
// Two kinds of entries per group, both in our TLS codec:
//   "group/" || group_id            -> GroupRecord: settings, the current
//                                      epoch (tree, context, secrets, own
//                                      private keys), a pending own commit,
//                                      proposals kept for a commit, and per
//                                      kept past epoch only the members whose
//                                      key or credential differ from the next
//                                      newer epoch;
//   "epoch/" || epoch || group_id   -> EpochKeys of the current and of each
//                                      kept past epoch: its group context,
//                                      sender-data secret and secret tree, all
//                                      that decrypting and authenticating its
//                                      messages needs.
// An application message changes only its epoch's EpochKeys entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/messages.h"
#include "mls/provider.h"
#include "mls/secret_tree.h"
#include "mls/tree.h"

namespace pt::mls {

// An HPKE private key of a tree node this member holds.
struct NodeKey {
  std::uint32_t node = 0;
  Secret private_key;
  PT_TLS_FIELDS(node, private_key)
};

// One epoch as this member sees it, without its secret tree. For a commit
// that removes this member the secrets are empty.
struct EpochState {
  GroupContext context;
  RatchetTree tree;
  Bytes interim_transcript_hash;
  Secret init_secret;  // of the next epoch
  Secret sender_data_secret;
  Secret membership_key;
  Secret exporter_secret;
  Secret epoch_authenticator;
  // Only until the epoch's secret tree is made from it (at merge).
  Secret encryption_secret;
  LeafIndex own_leaf;
  std::vector<NodeKey> private_keys;
  PT_TLS_FIELDS(context, tree, interim_transcript_hash, init_secret, sender_data_secret,
                membership_key, exporter_secret, epoch_authenticator, encryption_secret,
                own_leaf, private_keys)
};

// The settings as stored (booleans as 0 or 1).
struct StoredConfig {
  std::uint8_t encrypt_handshake = 1;
  std::uint32_t padding = 0;
  std::uint32_t max_past_epochs = 0;
  std::uint32_t resumption_psks = 0;
  std::uint8_t ratchet_tree_extension = 1;
  std::uint32_t out_of_order_tolerance = SENDER_RATCHET_TOLERANCE;
  std::uint32_t maximum_forward_distance = SENDER_RATCHET_MAX_FORWARD;
  PT_TLS_FIELDS(encrypt_handshake, padding, max_past_epochs, resumption_psks,
                ratchet_tree_extension, out_of_order_tolerance, maximum_forward_distance)
};
StoredConfig to_stored(const GroupConfig& config);
GroupConfig from_stored(const StoredConfig& stored);

// A proposal received in the current epoch, kept for a commit that names it.
struct KeptProposal {
  Bytes ref;
  LeafIndex sender;
  Proposal proposal;
  PT_TLS_FIELDS(ref, sender, proposal)
};

// The signature key and credential of one occupied leaf.
struct MemberKey {
  Bytes signature_key;
  Credential credential;
  PT_TLS_FIELDS(signature_key, credential)
  bool operator==(const MemberKey&) const = default;
};

// A leaf whose member in a past epoch differs from the next newer epoch's
// (absent: the leaf was blank then).
struct MemberChange {
  LeafIndex leaf;
  std::optional<MemberKey> member;
  PT_TLS_FIELDS(leaf, member)
};

struct PastEpoch {
  std::uint64_t epoch = 0;
  std::vector<MemberChange> changes;
  PT_TLS_FIELDS(epoch, changes)
};

struct GroupRecord {
  StoredConfig config;
  std::uint8_t active = 1;
  EpochState current;
  std::optional<EpochState> pending;  // an own commit not yet merged
  std::vector<KeptProposal> proposals;
  std::vector<PastEpoch> past;  // newest first, consecutive epochs
  PT_TLS_FIELDS(config, active, current, pending, proposals, past)
};

struct EpochKeys {
  GroupContext context;
  Secret sender_data_secret;
  SecretTree secret_tree;
  PT_TLS_FIELDS(context, sender_data_secret, secret_tree)
};

// The changes that take the members of `newer` back to those of `older`.
std::vector<MemberChange> member_changes(const RatchetTree& older, const RatchetTree& newer);
// The member of `leaf` in past[index], looked up through the newer epochs'
// changes down to the current tree; absent for a blank leaf.
std::optional<MemberKey> past_member(const std::vector<PastEpoch>& past, std::size_t index,
                                     const RatchetTree& current, LeafIndex leaf);

Bytes group_key(ByteView group_id);
Bytes epoch_key(ByteView group_id, std::uint64_t epoch);

Result<std::optional<GroupRecord>> read_group_record(const Storage& storage, ByteView group_id);
Status write_group_record(Storage& storage, const GroupRecord& record);
Result<std::optional<EpochKeys>> read_epoch_keys(const Storage& storage, ByteView group_id,
                                                 std::uint64_t epoch);
Status write_epoch_keys(Storage& storage, const EpochKeys& keys);
void erase_epoch_keys(Storage& storage, ByteView group_id, std::uint64_t epoch);

// The decoded state of one group: its stored record and the current epoch's
// secret tree. Past epochs' keys are read from storage when a message needs
// them.
class GroupState {
 public:
  GroupConfig config;
  GroupRecord record;
  EpochKeys keys;  // the current epoch's
  Bytes aad;

  const EpochState& current() const { return record.current; }
  ByteView group_id() const { return record.current.context.group_id; }
};

// A received commit checked and applied to a copy of the current epoch,
// ready to become the current one.
class StagedCommit {
 public:
  Bytes group_id;
  std::uint64_t from_epoch = 0;
  EpochState next;
  bool removes_self = false;
};

// The sender-ratchet limits of the settings.
RatchetLimits limits_of(const GroupConfig& config);

// A state freshly decoded from storage, or made by create and join.
std::unique_ptr<GroupState> make_state(GroupRecord record, EpochKeys keys);

// Writes the current epoch's keys and the group record.
Status save_state(Provider& provider, const GroupState& s);

// Drops the oldest past epochs, and their keys, beyond what the settings keep.
void trim_past(Provider& provider, GroupState& s);

}  // namespace pt::mls
