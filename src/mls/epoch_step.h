// The epoch step of a group: the next epoch's context, secrets and
// transcript hashes from a commit, and its entry as the current epoch.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/framing.h"
#include "mls/group_state.h"
#include "mls/key_schedule.h"
#include "mls/provider.h"
#include "mls/tree.h"

namespace pt::mls {

// The zero commit secret of a commit without path.
Secret zero_secret();

// The epoch secrets into `state`, taken from `secrets`.
void set_secrets(EpochState& state, EpochSecrets&& secrets);

// The secrets, context and transcript hashes of the epoch a commit starts,
// from the signed commit content (whose confirmation tag is not yet set).
struct NextEpoch {
  GroupContext context;
  EpochSecrets secrets;
  Bytes confirmation_tag;
  Bytes interim_transcript_hash;
};

// `provisional` is the next epoch's context with the tree hash of its final
// tree (after the path, if any).
Result<NextEpoch> next_epoch(const EpochState& current, const AuthenticatedContent& content,
                             const GroupContext& provisional, ByteView commit_secret);

// The provisional context of the next epoch: new epoch number, the old
// confirmed transcript hash, and no tree hash yet: the caller sets it once
// the tree is final.
Result<GroupContext> provisional_context(const GroupContext& current, const GroupContext& next);

// A new epoch becomes current: the old one is kept as a past epoch when the
// settings ask for it, its keys are dropped otherwise. After a commit that
// removes this member the group is inactive and keeps no secrets.
Status enter_epoch(Provider& provider, GroupState& s, EpochState next, bool removes_self);

}  // namespace pt::mls
