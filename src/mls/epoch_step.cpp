/*
 * Moves a group from one epoch to the next. provisional_context advances the epoch number, and
 * next_epoch derives the transcript hashes, epoch secrets and confirmation tag. enter_epoch then
 * installs the result into GroupState and archives or erases the outgoing epoch's keys. next_epoch
 * only reads the current state and returns a NextEpoch, so a failure there changes nothing in the
 * group.
 */
#include "mls/epoch_step.h"

#include <utility>

namespace pt::mls {

Secret zero_secret() { return Secret(HASH_SIZE); }

void set_secrets(EpochState& state, EpochSecrets&& secrets) {
  state.init_secret = std::move(secrets.init_secret);
  state.sender_data_secret = std::move(secrets.sender_data_secret);
  state.membership_key = std::move(secrets.membership_key);
  state.exporter_secret = std::move(secrets.exporter_secret);
  state.epoch_authenticator = std::move(secrets.epoch_authenticator);
  state.encryption_secret = std::move(secrets.encryption_secret);
}

// Order matters here. The confirmed transcript hash goes into the context before the context is
// encoded, because the epoch secrets are derived from the encoded context. The confirmation tag
// covers that hash, and the interim hash for the next commit is built from both. No pre-shared-key
// secret is mixed in ({}).
Result<NextEpoch> next_epoch(const EpochState& current, const AuthenticatedContent& content,
                             const GroupContext& provisional, ByteView commit_secret) {
  NextEpoch out;
  out.context = provisional;
  PT_ASSIGN_OR_RETURN(Bytes input, confirmed_transcript_input(content));
  out.context.confirmed_transcript_hash =
      confirmed_transcript_hash(current.interim_transcript_hash, input);
  PT_ASSIGN_OR_RETURN(Bytes context_bytes, encode(out.context));
  PT_ASSIGN_OR_RETURN(out.secrets, derive_epoch_secrets(current.init_secret, commit_secret, {},
                                                        context_bytes));
  out.confirmation_tag =
      confirmation_tag(out.secrets.confirmation_key, out.context.confirmed_transcript_hash);
  PT_ASSIGN_OR_RETURN(out.interim_transcript_hash,
                      interim_transcript_hash(out.context.confirmed_transcript_hash,
                                              out.confirmation_tag));
  return out;
}

Result<GroupContext> provisional_context(const GroupContext& current, const GroupContext& next) {
  // Refusing at UINT64_MAX keeps the epoch counter from wrapping to 0.
  if (current.epoch == UINT64_MAX) return Error::other("epoch overflow");
  GroupContext out = next;
  out.epoch = current.epoch + 1;
  // The result carries no tree hash; fields other than epoch and tree hash come from `next`.
  out.tree_hash.clear();
  return out;
}

Status enter_epoch(Provider& provider, GroupState& s, EpochState next, bool removes_self) {
  const std::uint64_t old_epoch = s.current().context.epoch;
  const Bytes group_id = to_bytes(s.group_id());
  // When past epochs are kept and this member stays, the outgoing keys are saved and the epoch
  // goes at the front of `past`, newest first. Otherwise the outgoing epoch's keys are erased from
  // storage.
  if (s.config.max_past_epochs > 0 && !removes_self) {
    PT_TRY(write_epoch_keys(provider.storage(), s.keys));
    s.record.past.insert(s.record.past.begin(),
                         PastEpoch{old_epoch, member_changes(s.current().tree, next.tree)});
  } else {
    erase_epoch_keys(provider.storage(), group_id, old_epoch);
  }
  // The pending commit and the queued proposals belong to the old epoch, so both branches drop
  // them.
  s.record.pending.reset();
  s.record.proposals.clear();
  // A removed member erases the keys of every archived epoch and marks the record inactive before
  // storing it.
  if (removes_self) {
    // An inactive group keeps the post-commit tree and no secrets.
    for (const PastEpoch& p : s.record.past) erase_epoch_keys(provider.storage(), group_id, p.epoch);
    s.record.past.clear();
    s.record.active = 0;
    s.record.current = std::move(next);
    s.keys = EpochKeys{};
    s.keys.context = s.current().context;
    return write_group_record(provider.storage(), s.record);
  }
  s.keys = EpochKeys{};
  s.keys.context = next.context;
  s.keys.sender_data_secret = next.sender_data_secret;
  // The secret tree takes over the encryption secret. Resetting next.encryption_secret afterwards
  // keeps any copy of it out of the record stored as `current`.
  s.keys.secret_tree = SecretTree(next.tree.leaf_count(), std::move(next.encryption_secret));
  s.keys.secret_tree.set_limits(limits_of(s.config));
  next.encryption_secret = Secret();
  s.record.current = std::move(next);
  trim_past(provider, s);
  return save_state(provider, s);
}

}  // namespace pt::mls
