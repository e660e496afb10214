// An MLS group (RFC 9420) of suite 0x0001: creation, commits that add or
// remove members, joining from a Welcome, processing of incoming messages,
// application messages and the group queries.
//
// The group's state is kept in the provider's storage: every operation writes
// its changes there before it returns, and `Group::load` rebuilds the group
// from the storage alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages.h"
#include "mls/provider.h"
#include "mls/secret_tree.h"
#include "mls/tree.h"
#include "mls/tree_math.h"

namespace pt::mls {

// The settings of a group; they are part of its stored state and may change
// after a join.
struct GroupConfig {
  bool encrypt_handshake = true;       // handshake messages as PrivateMessage
  std::uint32_t padding = 0;
  std::uint32_t max_past_epochs = 0;   // secrets of past epochs kept
  std::uint32_t resumption_psks = 0;
  bool ratchet_tree_extension = true;  // the tree travels in the Welcome's GroupInfo
  std::uint32_t out_of_order_tolerance = SENDER_RATCHET_TOLERANCE;
  std::uint32_t maximum_forward_distance = SENDER_RATCHET_MAX_FORWARD;
};

// Proposals received and kept for a commit of the epoch, at most.
inline constexpr std::size_t MAX_KEPT_PROPOSALS = 256;

// One occupied leaf of the tree.
struct Member {
  LeafIndex index;
  Bytes signature_key;
  Credential credential;
};

// A commit created and not yet merged, with the messages to send.
struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;  // present when members were added
};

// A decoded MLS message that belongs to a group (PublicMessage or
// PrivateMessage); readable without decrypting.
struct ProtocolMessage {
  std::variant<PublicMessage, PrivateMessage> message;

  // A Welcome, GroupInfo or KeyPackage is refused.
  static Result<ProtocolMessage> from(MlsMessage message);
  ByteView group_id() const;
  std::uint64_t epoch() const;
  ContentType content_type() const;
};

class StagedCommit;  // a processed commit, ready to merge

struct ProcessedMessage {
  enum class Kind { application, proposal, external_join_proposal, staged_commit };
  Kind kind = Kind::application;
  Bytes application_data;                      // kind application
  std::shared_ptr<StagedCommit> staged_commit; // kind staged_commit
  Credential sender_credential;
  LeafIndex sender;
  Bytes authenticated_data;
  std::uint64_t epoch = 0;
};

class GroupState;  // the decoded state; its stored form lives in the storage

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  static Result<Group> create(Provider& provider, const SignatureKeyPair& signer,
                              const CredentialWithKey& credential, Bytes group_id,
                              const GroupConfig& config);
  // Stages a Welcome with the KeyPackage private material found in storage;
  // the tree comes from the GroupInfo's ratchet_tree extension. Validates tree
  // hash, parent hashes, leaf signatures, the GroupInfo signature and the
  // confirmation tag, then deletes the KeyPackage material. An inactive group
  // of the same id (this member was removed from it) is replaced.
  static Result<Group> join(Provider& provider, const GroupConfig& config,
                            const Welcome& welcome);
  // The same with the tree passed separately, for a Welcome that carries none.
  static Result<Group> join(Provider& provider, const GroupConfig& config,
                            const Welcome& welcome, const RatchetTree& ratchet_tree);
  // From storage by group id: an error, absent, or the group.
  static Result<std::optional<Group>> load(const Provider& provider, ByteView group_id);

  // The settings are stored state.
  Status set_config(Provider& provider, const GroupConfig& config);

  // The authenticated data of the next commit or message this member makes
  // (used once; held in memory only).
  void set_aad(Bytes aad);

  Result<CommitOutput> add_members(Provider& provider, const SignatureKeyPair& signer,
                                   const std::vector<KeyPackage>& key_packages);
  Result<CommitOutput> remove_members(Provider& provider, const SignatureKeyPair& signer,
                                      const std::vector<LeafIndex>& leaves);
  Status merge_pending_commit(Provider& provider);

  // Refused when the group is inactive.
  Result<MlsMessage> create_message(Provider& provider, const SignatureKeyPair& signer,
                                    ByteView application_data);

  // Refuses replays, epochs whose secrets are not kept, messages from the own
  // leaf, any authentication failure, and every message once the group is
  // inactive. A message that fails consumes nothing; one that passes has
  // consumed its key in storage even when the caller later refuses it. With
  // encrypt_handshake set, a PublicMessage is refused.
  Result<ProcessedMessage> process_message(Provider& provider, const ProtocolMessage& message);
  // After a commit that removes this member the group is inactive.
  Status merge_staged_commit(Provider& provider, const StagedCommit& commit);

  ByteView group_id() const;
  std::uint64_t epoch() const;
  std::vector<Member> members() const;  // occupied leaves in leaf order
  LeafIndex own_leaf_index() const;
  std::uint32_t member_count() const;
  bool is_active() const;
  const GroupConfig& config() const;
  ByteView epoch_authenticator() const;  // of the current epoch

 private:
  explicit Group(std::unique_ptr<GroupState> state);
  static Result<Group> join_with(Provider& provider, const GroupConfig& config,
                                 const Welcome& welcome, const RatchetTree* given_tree);
  Result<CommitOutput> commit(Provider& provider, const SignatureKeyPair& signer,
                              std::vector<Proposal> proposals);
  Result<std::shared_ptr<StagedCommit>> stage_commit(const AuthenticatedContent& content,
                                                     LeafIndex sender) const;

  std::unique_ptr<GroupState> state_;
};

}  // namespace pt::mls
