// The proposal rules of a group: which proposals a member accepts and keeps,
// and how a commit's proposal list is checked and applied to the tree.
#pragma once

#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/group_state.h"
#include "mls/messages.h"
#include "mls/tree.h"

namespace pt::mls {

// A proposal with the leaf that sent it.
struct ResolvedProposal {
  Proposal proposal;
  LeafIndex sender;
};

// The proposals of a commit in the order they apply, with the leaves the
// adds produce and whether this member is removed.
struct AppliedProposals {
  std::vector<LeafIndex> added;
  bool removes_self = false;
  bool path_required = false;
  std::vector<KeyPackage> key_packages;  // of the adds, in order
};

// An update replaces the sender's leaf `old` with fresh keys.
Status validate_update_leaf(const LeafNode& leaf, const LeafNode& old, ByteView group_id,
                            LeafIndex sender);

// No two members hold basic credentials of one identity.
Status verify_unique_identities(const RatchetTree& tree);

// A proposal received from `sender` in the epoch `current`, before it is
// kept for a commit.
Status validate_proposal(const EpochState& current, const Proposal& proposal, LeafIndex sender);

// Checks the proposal list of a commit and applies it to `tree` in the order
// of RFC 9420 (context extensions, updates, removes, adds).
Result<AppliedProposals> apply_proposals(const std::vector<ResolvedProposal>& proposals,
                                         LeafIndex committer, LeafIndex own_leaf,
                                         RatchetTree& tree, GroupContext& next_context);

}  // namespace pt::mls
