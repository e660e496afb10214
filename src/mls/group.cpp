/*
 * Runs one member's view of a group over the GroupState owned by Group: creating or joining,
 * committing proposals, sending application data, and processing incoming messages. commit and
 * stage_commit follow the same path. They copy the current tree and context, apply the proposals,
 * and set the tree hash on the provisional context once any path is in the tree. They then derive
 * the next epoch with next_epoch and keep the result as an EpochState. An own commit is held in
 * record.pending until merge_pending_commit, while a received one is returned as a StagedCommit
 * for merge_staged_commit. Both reach the new epoch through enter_epoch.
 */
#include "mls/group.h"

#include <algorithm>

#include "common/crypto.h"
#include "mls/epoch_step.h"
#include "mls/framing.h"
#include "mls/group_state.h"
#include "mls/hpke.h"
#include "mls/key_schedule.h"
#include "mls/proposal_rules.h"
#include "mls/treekem.h"
#include "mls/welcome.h"

namespace pt::mls {
namespace {

using Kind = ProcessedMessage::Kind;

// Converts path private keys into the stored vector form, keyed by raw node index numbers, in the
// map's iteration order.
std::vector<NodeKey> to_node_keys(const PathPrivateKeys& keys) {
  std::vector<NodeKey> out;
  for (const auto& [node, key] : keys) out.push_back({node.value(), key});
  return out;
}

PathPrivateKeys to_path_keys(const std::vector<NodeKey>& keys) {
  PathPrivateKeys out;
  for (const NodeKey& k : keys) out.emplace(NodeIndex(k.node), k.private_key);
  return out;
}

// Drops the keys of nodes that are blank or outside the tree.
void prune_keys(const RatchetTree& tree, std::vector<NodeKey>& keys) {
  // After removes or truncation, a key may refer to a blank node or to one beyond node_count. The
  // bound is tested first, so is_blank is never asked about an index outside the tree.
  std::erase_if(keys, [&](const NodeKey& k) {
    return k.node >= tree.node_count() || tree.is_blank(NodeIndex(k.node));
  });
}

// Only protocol version 1.0 with the single X25519/AES-128-GCM/SHA-256/Ed25519 suite is accepted;
// anything else is refused before any state is built.
Status check_context(const GroupContext& context) {
  if (context.version != ProtocolVersion::Mls10) return Error::other("unsupported protocol version");
  if (context.cipher_suite != CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519) {
    return Error::other("unsupported cipher suite");
  }
  return {};
}

// Returns a copy because commit uses it as the template for the new leaf of its path.
Result<LeafNode> own_leaf_node(const EpochState& state) {
  const LeafNode* leaf = state.tree.leaf_node(state.own_leaf);
  if (!leaf) return Error::other("own leaf is blank");
  return *leaf;
}

// Gives the number of zero bytes that round the encrypted body up to a multiple of `padding`,
// serializing the body exactly as to_private_message does. For example, with padding 32 and a
// 70-byte body: 70 % 32 = 6, (32 - 6) % 32 = 26. A 64-byte body gets (32 - 0) % 32 = 0. Zero
// disables padding and also avoids a modulo by zero.
Result<std::size_t> padding_for(const FramedContent& content, const FramedContentAuthData& auth,
                                std::uint32_t padding) {
  if (padding == 0) return std::size_t{0};
  Writer w;
  std::visit([&](const auto& alt) { write(w, alt); }, content.content.value());
  write_auth_data(w, auth, content.content.type());
  PT_ASSIGN_OR_RETURN(Bytes body, w.finish());
  return (padding - body.size() % padding) % padding;
}

// A public message is tagged with the current epoch's membership key. A private one takes the next
// key from s.keys.secret_tree, which changes that tree; the caller is responsible for saving it.
Result<MlsMessage> protect(GroupState& s, const AuthenticatedContent& content) {
  MlsMessage out;
  if (content.wire_format == WireFormat::PublicMessage) {
    PT_ASSIGN_OR_RETURN(PublicMessage message,
                        to_public_message(content, s.current().membership_key, s.keys.context));
    out.message = std::move(message);
    return out;
  }
  PT_ASSIGN_OR_RETURN(std::size_t padding,
                      padding_for(content.content, content.auth, s.config.padding));
  PT_ASSIGN_OR_RETURN(PrivateMessage message,
                      to_private_message(content, s.keys.secret_tree,
                                         s.current().sender_data_secret, padding));
  out.message = std::move(message);
  return out;
}

// The epoch of a message and what checking it needs.
struct EpochView {
  const GroupContext* context = nullptr;
  // Points either at the group's live keys (current epoch) or at past_keys. Key consumption goes
  // through this pointer, and process_message writes the result back.
  EpochKeys* keys = nullptr;
  std::optional<EpochKeys> past_keys;  // when the message is from a past epoch
  // Position of the message's epoch in s.record.past; sender_member uses it to find the sender as
  // of that epoch.
  std::size_t past_index = 0;
};

// For the current epoch the key comes from the current tree, and a blank leaf yields an empty
// optional rather than an error. For a past epoch, past_member resolves the sender from the stored
// past epochs together with the current tree.
Result<std::optional<MemberKey>> sender_member(const GroupState& s, const EpochView& view,
                                               LeafIndex leaf) {
  if (!view.past_keys) {
    const LeafNode* node = s.current().tree.leaf_node(leaf);
    if (!node) return std::optional<MemberKey>();
    return std::optional<MemberKey>(MemberKey{node->signature_key, node->credential});
  }
  return past_member(s.record.past, view.past_index, s.current().tree, leaf);
}

}  // namespace

// ----- ProtocolMessage -----

Result<ProtocolMessage> ProtocolMessage::from(MlsMessage message) {
  // Only 1.0 messages are accepted.
  if (message.version != ProtocolVersion::Mls10) {
    return Error::other("unsupported protocol version");
  }
  if (auto* pub = std::get_if<PublicMessage>(&message.message.value())) {
    return ProtocolMessage{std::move(*pub)};
  }
  if (auto* priv = std::get_if<PrivateMessage>(&message.message.value())) {
    return ProtocolMessage{std::move(*priv)};
  }
  // Any body that is neither a public nor a private message is refused, which lets the accessors
  // below fall through to PrivateMessage.
  return Error::other("not a group message");
}

ByteView ProtocolMessage::group_id() const {
  if (const auto* pub = std::get_if<PublicMessage>(&message)) return pub->content.group_id;
  return std::get<PrivateMessage>(message).group_id;
}

std::uint64_t ProtocolMessage::epoch() const {
  if (const auto* pub = std::get_if<PublicMessage>(&message)) return pub->content.epoch;
  return std::get<PrivateMessage>(message).epoch;
}

ContentType ProtocolMessage::content_type() const {
  if (const auto* pub = std::get_if<PublicMessage>(&message)) return pub->content.content.type();
  return std::get<PrivateMessage>(message).content_type;
}

// ----- Group -----

Group::Group(std::unique_ptr<GroupState> state) : state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

Result<Group> Group::create(Provider& provider, const SignatureKeyPair& signer,
                            const CredentialWithKey& credential, Bytes group_id,
                            const GroupConfig& config) {
  // Only Ed25519 signers are accepted, matching the single supported cipher suite.
  if (signer.scheme != SIGNATURE_SCHEME_ED25519) {
    return Error::other("unsupported signature scheme");
  }
  // Any record under this id blocks creation, even an inactive one; join, by contrast, replaces an
  // inactive record.
  PT_ASSIGN_OR_RETURN(std::optional<GroupRecord> existing,
                      read_group_record(provider.storage(), group_id));
  if (existing) return Error::other("group already exists");

  // The creator's leaf is built like a KeyPackage's; its private keys stay
  // with the group, not under a KeyPackage reference.
  Provider scratch;
  // The KeyPackage's private keys go into the scratch provider's storage and are read back by
  // their reference from there, never from `provider`.
  PT_ASSIGN_OR_RETURN(KeyPackage kp, build_key_package(scratch, signer, credential));
  PT_ASSIGN_OR_RETURN(Bytes ref, key_package_ref(kp));
  PT_ASSIGN_OR_RETURN(std::optional<KeyPackagePrivate> kp_keys,
                      read_key_package_private(scratch.storage(), ref));
  if (!kp_keys) return Error::other("missing leaf key");

  GroupRecord record;
  record.config = to_stored(config);
  EpochState& state = record.current;
  state.tree = RatchetTree(kp.leaf_node);
  state.own_leaf = LeafIndex(0);
  // Leaf 0 is node 0, so the creator's encryption key is stored under node 0.
  state.private_keys.push_back({0, std::move(kp_keys->encryption_private_key)});
  state.context.group_id = std::move(group_id);
  state.context.epoch = 0;
  state.context.tree_hash = state.tree.tree_hash();

  // Epoch 0 starts from a fresh random init secret of hash size, with a zero commit secret and no
  // PSKs.
  Secret init(HASH_SIZE);
  PT_TRY(crypto::random_fill({init.data(), init.size()}));
  PT_ASSIGN_OR_RETURN(Bytes context_bytes, encode(state.context));
  PT_ASSIGN_OR_RETURN(EpochSecrets secrets,
                      derive_epoch_secrets(init, zero_secret(), {}, context_bytes));
  // At epoch 0 the confirmed transcript hash is empty. The tag is therefore computed over empty
  // input, and the interim hash is built from empty plus that tag.
  const Bytes tag = confirmation_tag(secrets.confirmation_key, {});
  PT_ASSIGN_OR_RETURN(state.interim_transcript_hash, interim_transcript_hash({}, tag));
  set_secrets(state, std::move(secrets));

  EpochKeys keys;
  keys.context = state.context;
  keys.sender_data_secret = state.sender_data_secret;
  // The secret tree has one leaf. The encryption secret moves into it and is cleared in the state
  // so the stored record does not keep it.
  keys.secret_tree = SecretTree(1, std::move(state.encryption_secret));
  state.encryption_secret = Secret();
  auto s = make_state(std::move(record), std::move(keys));
  PT_TRY(save_state(provider, *s));
  return Group(std::move(s));
}

Result<Group> Group::join(Provider& provider, const GroupConfig& config, const Welcome& welcome) {
  return join_with(provider, config, welcome, nullptr);
}

Result<Group> Group::join(Provider& provider, const GroupConfig& config, const Welcome& welcome,
                          const RatchetTree& ratchet_tree) {
  return join_with(provider, config, welcome, &ratchet_tree);
}

Result<Group> Group::join_with(Provider& provider, const GroupConfig& config,
                               const Welcome& welcome, const RatchetTree* given_tree) {
  if (welcome.cipher_suite != CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519) {
    return Error::other("unsupported cipher suite");
  }
  Storage& storage = provider.storage();
  std::optional<KeyPackagePrivate> own_keys;
  // open_welcome calls this for KeyPackage references. A storage error and a missing entry both
  // give nullopt. A match records the private keys in own_keys for use below.
  auto lookup = [&](ByteView ref) -> std::optional<Secret> {
    auto found = read_key_package_private(storage, ref);
    if (!found || !*found) return std::nullopt;
    own_keys = std::move(**found);
    return own_keys->init_private_key;
  };
  PT_ASSIGN_OR_RETURN(OpenedWelcome opened, open_welcome(welcome, lookup));
  // Checked again because own_keys is set only inside the lookup.
  if (!own_keys) return Error::other("missing key package keys");
  const GroupInfo& info = opened.group_info;
  PT_TRY(check_context(info.group_context));

  GroupRecord record;
  record.config = to_stored(config);
  EpochState& state = record.current;
  state.context = info.group_context;
  // A tree in the GroupInfo extension takes precedence over one passed in; with neither, the join
  // fails.
  if (const Extension* ext = find_extension(info.extensions, ExtensionType::RatchetTree)) {
    auto tree = decode_all<RatchetTree>(ext->extension_data);
    if (!tree) return tree.error().context("ratchet tree: ");
    state.tree = std::move(tree).take();
  } else if (given_tree) {
    state.tree = *given_tree;
  } else {
    return Error::other("welcome carries no ratchet tree");
  }
  const RatchetTree& tree = state.tree;
  // The order matters: the tree is verified and matched against the context's tree hash first.
  // Only then is the signer's leaf in it used to verify the GroupInfo signature.
  PT_TRY(tree.verify(state.context.group_id));
  PT_TRY(verify_unique_identities(tree));
  if (tree.tree_hash() != state.context.tree_hash) return Error::other("tree hash mismatch");
  const LeafNode* signer = tree.leaf_node(info.signer);
  if (!signer) return Error::other("group info signer is blank");
  PT_TRY(verify_group_info(info, signer->signature_key));

  // The own leaf is the KeyPackage's leaf node as it was made, not merely one
  // with its encryption key.
  bool found = false;
  // Scans the leaves and stops at the first one equal to the KeyPackage's leaf node.
  for (std::uint32_t i = 0; i < tree.leaf_count() && !found; ++i) {
    const LeafNode* leaf = tree.leaf_node(LeafIndex(i));
    if (leaf && *leaf == own_keys->leaf_node) {
      state.own_leaf = LeafIndex(i);
      found = true;
    }
  }
  if (!found) return Error::other("own leaf not in the tree");

  PT_ASSIGN_OR_RETURN(Bytes context_bytes, encode(state.context));
  // The joiner secret is used with no PSKs, and the encoded context is the one from the GroupInfo.
  PT_ASSIGN_OR_RETURN(EpochSecrets secrets, derive_epoch_secrets_from_joiner(
                                                opened.joiner_secret, {}, context_bytes));
  // A matching tag over the confirmed transcript hash shows that the joiner derived the same epoch
  // secrets as the committer.
  if (!verify_confirmation_tag(secrets.confirmation_key, state.context.confirmed_transcript_hash,
                               info.confirmation_tag)) {
    return Error::other("invalid confirmation tag");
  }
  // The interim hash comes from the confirmed hash and the tag, just as for members who processed
  // the commit.
  PT_ASSIGN_OR_RETURN(state.interim_transcript_hash,
                      interim_transcript_hash(state.context.confirmed_transcript_hash,
                                              info.confirmation_tag));
  set_secrets(state, std::move(secrets));

  PathPrivateKeys keys;
  // With a path secret, keys are derived for nodes on the path shared with the signer.
  // insert_or_assign then makes the KeyPackage's key win for the own leaf.
  if (opened.path_secret) {
    PT_ASSIGN_OR_RETURN(keys, derive_joiner_keys(tree, info.signer, state.own_leaf,
                                                 *opened.path_secret));
  }
  keys.insert_or_assign(to_node(state.own_leaf), own_keys->encryption_private_key);
  state.private_keys = to_node_keys(keys);

  // An inactive group of the same id (this member was removed) is replaced.
  PT_ASSIGN_OR_RETURN(std::optional<GroupRecord> existing,
                      read_group_record(storage, state.context.group_id));
  // An active record under this id refuses the join; an inactive one is overwritten by save_state.
  if (existing && existing->active) return Error::other("group already exists");

  EpochKeys epoch_keys;
  epoch_keys.context = state.context;
  epoch_keys.sender_data_secret = state.sender_data_secret;
  epoch_keys.secret_tree = SecretTree(tree.leaf_count(), std::move(state.encryption_secret));
  state.encryption_secret = Secret();
  auto s = make_state(std::move(record), std::move(epoch_keys));
  PT_TRY(save_state(provider, *s));
  // The KeyPackage's private keys are erased only after the state is saved, so a failed save
  // leaves the KeyPackage usable. The erase result is ignored.
  erase_key_package_private(storage, opened.key_package_ref);
  return Group(std::move(s));
}

Result<std::optional<Group>> Group::load(const Provider& provider, ByteView group_id) {
  PT_ASSIGN_OR_RETURN(std::optional<GroupRecord> record,
                      read_group_record(provider.storage(), group_id));
  // A missing record is an empty optional, not an error.
  if (!record) return std::optional<Group>();
  // The entry under a group's key must be that group's: a state of another
  // group would be saved again under its own id, not the one asked for.
  if (!std::ranges::equal(record->current.context.group_id, group_id)) {
    return Error::other("stored group state: group id mismatch");
  }
  EpochKeys keys;
  // An inactive group keeps no epoch keys, so only the context is set. An active group needs
  // stored keys whose context equals the record's exactly.
  if (record->active) {
    PT_ASSIGN_OR_RETURN(std::optional<EpochKeys> stored,
                        read_epoch_keys(provider.storage(), group_id,
                                        record->current.context.epoch));
    if (!stored) return Error::other("stored group state: missing epoch keys");
    if (stored->context != record->current.context) {
      return Error::other("stored group state: epoch keys of another context");
    }
    keys = std::move(*stored);
  } else {
    keys.context = record->current.context;
  }
  return std::optional<Group>(Group(make_state(std::move(*record), std::move(keys))));
}

// Updates both the live config and its stored form, and applies the new limits to the current
// secret tree. It then runs trim_past under the new settings before writing the record.
Status Group::set_config(Provider& provider, const GroupConfig& config) {
  GroupState& s = *state_;
  s.config = config;
  s.record.config = to_stored(config);
  s.keys.secret_tree.set_limits(limits_of(config));
  trim_past(provider, s);
  return write_group_record(provider.storage(), s.record);
}

// The data applies to the next message sent only: commit and create_message clear it once they use
// it.
void Group::set_aad(Bytes aad) { state_->aad = std::move(aad); }

Result<CommitOutput> Group::add_members(Provider& provider, const SignatureKeyPair& signer,
                                        const std::vector<KeyPackage>& key_packages) {
  if (key_packages.empty()) return Error::other("no key packages");
  // The lifetime is checked here only: a received commit or proposal is
  // judged without the clock, so a skewed clock or a late reader never refuses
  // an add every other member accepted.
  std::vector<Proposal> proposals;
  for (const KeyPackage& kp : key_packages) {
    PT_TRY(validate_key_package(kp));
    proposals.emplace_back(Add{kp});
  }
  return commit(provider, signer, std::move(proposals));
}

Result<CommitOutput> Group::remove_members(Provider& provider, const SignatureKeyPair& signer,
                                           const std::vector<LeafIndex>& leaves) {
  // A member cannot commit its own removal here.
  if (leaves.empty()) return Error::other("no members to remove");
  std::vector<Proposal> proposals;
  for (LeafIndex leaf : leaves) {
    if (leaf == state_->current().own_leaf) return Error::other("cannot remove own leaf");
    proposals.emplace_back(Remove{leaf});
  }
  return commit(provider, signer, std::move(proposals));
}

Result<CommitOutput> Group::commit(Provider& provider, const SignatureKeyPair& signer,
                                   std::vector<Proposal> proposals) {
  GroupState& s = *state_;
  if (!s.record.active) return Error::other("group is inactive");
  const EpochState& current = s.current();
  const LeafIndex own = current.own_leaf;

  // The next epoch is built on copies; the current epoch stays in force until
  // merge_pending_commit.
  EpochState next;
  next.tree = current.tree;
  next.own_leaf = own;
  next.private_keys = current.private_keys;
  GroupContext next_context = current.context;
  std::vector<ResolvedProposal> resolved;
  // Every proposal is attributed to the own leaf, and the own leaf is both sender and self for
  // apply_proposals.
  for (Proposal& p : proposals) resolved.push_back({std::move(p), own});
  PT_ASSIGN_OR_RETURN(AppliedProposals applied,
                      apply_proposals(resolved, own, own, next.tree, next_context));
  PT_ASSIGN_OR_RETURN(GroupContext provisional,
                      provisional_context(current.context, next_context));

  Commit commit;
  for (ResolvedProposal& p : resolved) commit.proposals.emplace_back(std::move(p.proposal));
  Secret commit_secret = zero_secret();
  std::optional<CommitPath> path;
  // create_path builds a new own leaf from the current leaf as template and the signer's key, and
  // writes the path into next.tree.
  if (applied.path_required) {
    PathParams params;
    params.own_leaf = own;
    PT_ASSIGN_OR_RETURN(params.leaf_template, own_leaf_node(current));
    params.signature_private_key = signer.private_key;
    params.group_id = to_bytes(current.context.group_id);
    PT_ASSIGN_OR_RETURN(path, create_path(next.tree, params));
  }
  // The tree is final now: the path, if any, is in it.
  provisional.tree_hash = next.tree.tree_hash();
  if (path) {
    // The path secrets are encrypted to the provisional context carrying the final tree hash, and
    // to the added leaves. stage_commit rebuilds the same bytes to decrypt them.
    PT_ASSIGN_OR_RETURN(Bytes provisional_bytes, encode(provisional));
    PT_TRY(encrypt_path(next.tree, *path, applied.added, provisional_bytes));
    commit_secret = path->commit_secret;
    // The private keys are replaced wholesale by the ones create_path returned.
    next.private_keys = to_node_keys(path->private_keys);
    commit.path = path->update_path;
  }
  prune_keys(next.tree, next.private_keys);

  FramedContent content;
  content.group_id = to_bytes(current.context.group_id);
  content.epoch = current.context.epoch;
  content.sender = Sender::member(own);
  content.authenticated_data = s.aad;
  content.content = Content(std::move(commit));
  // encrypt_handshake selects the private wire format for the commit.
  const WireFormat wire_format =
      s.config.encrypt_handshake ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  PT_ASSIGN_OR_RETURN(AuthenticatedContent signed_content,
                      sign_framed_content(wire_format, std::move(content), signer.private_key,
                                          current.context));
  // The confirmation tag comes from the signed content. It is set only afterwards because it is
  // not in the signed bytes but is in the membership tag and the ciphertext.
  PT_ASSIGN_OR_RETURN(NextEpoch epoch,
                      next_epoch(current, signed_content, provisional, commit_secret));
  signed_content.auth.confirmation_tag = epoch.confirmation_tag;
  next.context = epoch.context;
  next.interim_transcript_hash = epoch.interim_transcript_hash;
  // Copied before the secrets are moved into `next`, because build_welcome still needs it.
  const Secret joiner_secret = epoch.secrets.joiner_secret;
  set_secrets(next, std::move(epoch.secrets));

  CommitOutput out;
  // A Welcome is built only when the commit adds members. applied.added and applied.key_packages
  // are parallel by index.
  if (!applied.added.empty()) {
    GroupInfo info;
    info.group_context = next.context;
    if (s.config.ratchet_tree_extension) {
      PT_ASSIGN_OR_RETURN(Bytes tree_bytes, encode(next.tree));
      info.extensions.push_back({ExtensionType::RatchetTree, std::move(tree_bytes)});
    }
    info.confirmation_tag = epoch.confirmation_tag;
    info.signer = own;
    PT_TRY(sign_group_info(info, signer.private_key));
    std::vector<WelcomeMember> members;
    for (std::size_t i = 0; i < applied.added.size(); ++i) {
      WelcomeMember m{applied.key_packages[i], std::nullopt};
      if (path) {
        if (const Secret* secret = path->path_secret_for(applied.added[i])) m.path_secret = *secret;
      }
      members.push_back(std::move(m));
    }
    PT_ASSIGN_OR_RETURN(Welcome welcome, build_welcome(info, joiner_secret, members));
    out.welcome = MlsMessage{ProtocolVersion::Mls10, MessageBody(std::move(welcome))};
  }
  // Protection happens after the tag is set. For the private format it advances the handshake
  // ratchet, and save_state below keeps that advance.
  PT_ASSIGN_OR_RETURN(out.commit, protect(s, signed_content));
  // The commit stays pending and the current epoch is unchanged until merge_pending_commit.
  s.record.pending = std::move(next);
  s.aad.clear();
  PT_TRY(save_state(provider, s));
  return out;
}

Status Group::merge_pending_commit(Provider& provider) {
  GroupState& s = *state_;
  if (!s.record.pending) return Error::other("no pending commit");
  EpochState next = std::move(*s.record.pending);
  s.record.pending.reset();
  // The pending epoch is moved out and cleared before entering it, with removes_self passed as
  // false.
  return enter_epoch(provider, s, std::move(next), false);
}

Result<MlsMessage> Group::create_message(Provider& provider, const SignatureKeyPair& signer,
                                         ByteView application_data) {
  GroupState& s = *state_;
  if (!s.record.active) return Error::other("group is inactive");
  FramedContent content;
  content.group_id = to_bytes(s.group_id());
  content.epoch = s.current().context.epoch;
  content.sender = Sender::member(s.current().own_leaf);
  content.authenticated_data = s.aad;
  content.content = Content(to_bytes(application_data));
  // Application data is always sent in the private wire format.
  PT_ASSIGN_OR_RETURN(AuthenticatedContent signed_content,
                      sign_framed_content(WireFormat::PrivateMessage, std::move(content),
                                          signer.private_key, s.keys.context));
  PT_ASSIGN_OR_RETURN(MlsMessage out, protect(s, signed_content));
  s.aad.clear();
  // The advanced secret tree is saved so that a reloaded group does not start again from an older
  // generation.
  PT_TRY(write_epoch_keys(provider.storage(), s.keys));
  return out;
}

Result<ProcessedMessage> Group::process_message(Provider& provider,
                                                const ProtocolMessage& message) {
  GroupState& s = *state_;
  if (!s.record.active) return Error::other("group is inactive");
  // Compared in constant time.
  if (!equal_constant_time(message.group_id(), s.group_id())) {
    return Error::other("wrong group id");
  }
  const std::uint64_t current_epoch = s.current().context.epoch;
  const std::uint64_t epoch = message.epoch();
  const ContentType content_type = message.content_type();

  EpochView view;
  // Current-epoch messages use the live keys and future ones are refused. Past-epoch messages are
  // accepted only as application data, and only when the epoch is listed in record.past and its
  // keys are stored.
  if (epoch == current_epoch) {
    view.keys = &s.keys;
  } else if (epoch > current_epoch) {
    return Error::other("message from a future epoch");
  } else {
    if (content_type != ContentType::Application) {
      return Error::other("handshake message from a past epoch");
    }
    auto it = std::find_if(s.record.past.begin(), s.record.past.end(),
                           [&](const PastEpoch& p) { return p.epoch == epoch; });
    if (it == s.record.past.end()) return Error::other("secrets of that epoch are not kept");
    PT_ASSIGN_OR_RETURN(view.past_keys, read_epoch_keys(provider.storage(), s.group_id(), epoch));
    if (!view.past_keys) return Error::other("secrets of that epoch are not kept");
    // Keys loaded from storage get the limits of the current config.
    view.past_keys->secret_tree.set_limits(limits_of(s.config));
    view.keys = &*view.past_keys;
    view.past_index = static_cast<std::size_t>(it - s.record.past.begin());
  }
  view.context = &view.keys->context;

  AuthenticatedContent content;
  std::optional<OpenedPrivateMessage> opened;
  if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    // With encrypt_handshake on, every public message is refused, including external proposals.
    if (s.config.encrypt_handshake) {
      return Error::other("public message refused: handshake messages must be encrypted");
    }
    const SenderType type = pub->content.sender.type();
    // An external proposal must be an Add. Its signature is checked with the key package's own
    // leaf key against the message epoch's context. It is returned without being kept and has no
    // sender leaf.
    if (type == SenderType::NewMemberProposal) {
      const Proposal* proposal = pub->content.content.get_if<Proposal>();
      const Add* add = proposal ? proposal->get_if<Add>() : nullptr;
      if (!add) return Error::other("new member proposal is not an add");
      PT_TRY(validate_key_package_structure(add->key_package));
      AuthenticatedContent external{WireFormat::PublicMessage, pub->content, pub->auth};
      if (!verify_framed_content(external, add->key_package.leaf_node.signature_key,
                                 *view.context)) {
        return Error::other("invalid signature");
      }
      ProcessedMessage out;
      out.kind = Kind::external_join_proposal;
      out.sender_credential = add->key_package.leaf_node.credential;
      out.authenticated_data = pub->content.authenticated_data;
      out.epoch = epoch;
      return out;
    }
    if (type != SenderType::Member) return Error::other("unsupported sender type");
    // The current membership key is right here. A past-epoch message must be application data,
    // which from_public_message refuses, so any public message that gets this far is from the
    // current epoch.
    PT_ASSIGN_OR_RETURN(content,
                        from_public_message(*pub, s.current().membership_key, *view.context));
  } else {
    // Opening only reads the tree; the key is consumed further down.
    PT_ASSIGN_OR_RETURN(opened, open_private_message(std::get<PrivateMessage>(message.message),
                                                     view.keys->secret_tree,
                                                     view.keys->sender_data_secret));
    content = std::move(opened->content);
  }

  const LeafIndex sender = *content.content.sender.get_if<LeafIndex>();
  if (sender == s.current().own_leaf) return Error::other("message from the own leaf");
  // The signature is checked with the key of the sender's leaf as of the message's epoch.
  PT_ASSIGN_OR_RETURN(std::optional<MemberKey> member, sender_member(s, view, sender));
  if (!member) return Error::other("sender leaf is blank");
  if (!verify_framed_content(content, member->signature_key, *view.context)) {
    return Error::other("invalid signature");
  }

  ProcessedMessage out;
  out.sender = sender;
  out.sender_credential = member->credential;
  out.authenticated_data = content.content.authenticated_data;
  out.epoch = epoch;
  bool record_changed = false;
  if (const Bytes* data = content.content.content.get_if<Bytes>()) {
    out.kind = Kind::application;
    out.application_data = *data;
  } else if (const Proposal* proposal = content.content.content.get_if<Proposal>()) {
    // The proposal is validated against the current epoch. It is then kept under the hash of its
    // encoded content, so a later commit can refer to it. Duplicates and more than
    // MAX_KEPT_PROPOSALS kept proposals are refused.
    PT_TRY(validate_proposal(s.current(), *proposal, sender));
    PT_ASSIGN_OR_RETURN(Bytes encoded, encode(content));
    PT_ASSIGN_OR_RETURN(Bytes ref, ref_hash(PROPOSAL_REF_LABEL, encoded));
    const auto& kept = s.record.proposals;
    if (std::any_of(kept.begin(), kept.end(), [&](const KeptProposal& k) { return k.ref == ref; })) {
      return Error::other("proposal already kept");
    }
    if (kept.size() >= MAX_KEPT_PROPOSALS) return Error::other("too many kept proposals");
    s.record.proposals.push_back({std::move(ref), sender, *proposal});
    out.kind = Kind::proposal;
    record_changed = true;
  } else {
    // A commit is only staged here; the caller applies it with merge_staged_commit.
    PT_ASSIGN_OR_RETURN(out.staged_commit, stage_commit(content, sender));
    out.kind = Kind::staged_commit;
  }

  // Only a message that passed every check consumes its key.
  if (opened) {
    // The consumed key is written back to the storage of whichever epoch opened the message.
    PT_TRY(view.keys->secret_tree.key(opened->sender, opened->type, opened->generation));
    PT_TRY(write_epoch_keys(provider.storage(), *view.keys));
  }
  // The record is written only when a proposal was kept.
  if (record_changed) PT_TRY(write_group_record(provider.storage(), s.record));
  return out;
}

Result<std::shared_ptr<StagedCommit>> Group::stage_commit(const AuthenticatedContent& content,
                                                          LeafIndex sender) const {
  const GroupState& s = *state_;
  const EpochState& current = s.current();
  const Commit& commit = *content.content.content.get_if<Commit>();
  if (!content.auth.confirmation_tag) return Error::other("commit without confirmation tag");

  std::vector<ResolvedProposal> resolved;
  // Inline proposals are attributed to the committer. References resolve to kept proposals with
  // their original sender, and one unknown reference fails the whole commit.
  for (const ProposalOrRef& p : commit.proposals) {
    if (const Proposal* by_value = p.get_if<Proposal>()) {
      resolved.push_back({*by_value, sender});
      continue;
    }
    const Bytes& ref = *p.get_if<Bytes>();
    auto kept = std::find_if(s.record.proposals.begin(), s.record.proposals.end(),
                             [&](const KeptProposal& k) { return k.ref == ref; });
    if (kept == s.record.proposals.end()) return Error::other("unknown proposal reference");
    resolved.push_back({kept->proposal, kept->sender});
  }

  auto staged = std::make_shared<StagedCommit>();
  staged->group_id = to_bytes(current.context.group_id);
  staged->from_epoch = current.context.epoch;
  EpochState& next = staged->next;
  next.tree = current.tree;
  next.own_leaf = current.own_leaf;
  next.private_keys = current.private_keys;
  GroupContext next_context = current.context;
  PT_ASSIGN_OR_RETURN(AppliedProposals applied, apply_proposals(resolved, sender,
                                                                current.own_leaf, next.tree,
                                                                next_context));
  // Proposals that need a path cannot be committed without one.
  if (applied.path_required && !commit.path) return Error::other("commit requires a path");
  PT_ASSIGN_OR_RETURN(GroupContext provisional,
                      provisional_context(current.context, next_context));
  Secret commit_secret = zero_secret();
  if (commit.path) {
    // A path may replace the committer's leaf but not its credential. A blank leaf skips this
    // check.
    const LeafNode* old = next.tree.leaf_node(sender);
    if (old && commit.path->leaf_node.credential != old->credential) {
      return Error::other("commit leaf changes the credential");
    }
    PT_TRY(merge_update_path(next.tree, sender, *commit.path, current.context.group_id));
  }
  // The tree is final now: the path, if any, is in it.
  provisional.tree_hash = next.tree.tree_hash();
  if (applied.removes_self) {
    // Nothing of the new epoch is for this member: the group turns inactive
    // with the post-commit tree.
    staged->removes_self = true;
    // The context gets the new tree hash and the confirmed transcript hash over this commit. No
    // epoch secrets are derived and every private key is dropped.
    next.context = provisional;
    PT_ASSIGN_OR_RETURN(Bytes input, confirmed_transcript_input(content));
    next.context.confirmed_transcript_hash =
        confirmed_transcript_hash(current.interim_transcript_hash, input);
    next.private_keys.clear();
    return staged;
  }
  if (commit.path) {
    PT_ASSIGN_OR_RETURN(Bytes provisional_bytes, encode(provisional));
    // Decrypts with this member's keys of the current epoch and the same provisional context bytes
    // the committer used. This yields the commit secret and the new path keys.
    PT_ASSIGN_OR_RETURN(ReceivedPath received,
                        decrypt_update_path(next.tree, sender, *commit.path, current.own_leaf,
                                            to_path_keys(current.private_keys), applied.added,
                                            provisional_bytes));
    commit_secret = std::move(received.commit_secret);
    next.private_keys = to_node_keys(received.private_keys);
  }
  prune_keys(next.tree, next.private_keys);

  PT_ASSIGN_OR_RETURN(NextEpoch epoch, next_epoch(current, content, provisional, commit_secret));
  // Recomputing the tag and matching it in constant time shows that this member reached the same
  // epoch secrets and transcript as the committer.
  if (!equal_constant_time(epoch.confirmation_tag, *content.auth.confirmation_tag)) {
    return Error::other("invalid confirmation tag");
  }
  next.context = epoch.context;
  next.interim_transcript_hash = epoch.interim_transcript_hash;
  set_secrets(next, std::move(epoch.secrets));
  return staged;
}

Status Group::merge_staged_commit(Provider& provider, const StagedCommit& commit) {
  GroupState& s = *state_;
  if (!s.record.active) return Error::other("group is inactive");
  // The group id and source epoch must match, so a commit staged in another epoch or another group
  // is refused.
  if (commit.group_id != to_bytes(s.group_id()) ||
      commit.from_epoch != s.current().context.epoch) {
    return Error::other("staged commit is for another epoch");
  }
  // The staged epoch is passed by value, so the StagedCommit itself is left unchanged.
  return enter_epoch(provider, s, commit.next, commit.removes_self);
}

ByteView Group::group_id() const { return state_->group_id(); }
std::uint64_t Group::epoch() const { return state_->current().context.epoch; }
LeafIndex Group::own_leaf_index() const { return state_->current().own_leaf; }
bool Group::is_active() const { return state_->record.active != 0; }
const GroupConfig& Group::config() const { return state_->config; }
ByteView Group::epoch_authenticator() const { return state_->current().epoch_authenticator; }

std::uint32_t Group::member_count() const { return state_->current().tree.member_count(); }

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  const RatchetTree& tree = state_->current().tree;
  // Blank leaves are skipped while each member keeps its leaf index, so the indices can have gaps.
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf_node(LeafIndex(i))) {
      out.push_back({LeafIndex(i), leaf->signature_key, leaf->credential});
    }
  }
  return out;
}

}  // namespace pt::mls
