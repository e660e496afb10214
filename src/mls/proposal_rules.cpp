/*
 * Checks single proposals as they arrive and the whole proposal list of a commit.
 * validate_proposal runs once per received proposal against the current epoch. apply_proposals
 * first scans the list for conflicts without touching the tree, then applies it in separate
 * passes, and finally checks the resulting tree for repeated keys and basic-credential identities.
 * validate_update_leaf and validate_key_package_structure are called both on receipt and again
 * while applying, so the list passes the same checks at both points.
 */
#include "mls/proposal_rules.h"

#include <set>

#include "mls/welcome.h"

namespace pt::mls {

Status validate_update_leaf(const LeafNode& leaf, const LeafNode& old, ByteView group_id,
                            LeafIndex sender) {
  // Only a leaf whose source is Update is accepted; a key-package or commit leaf is refused here.
  if (leaf.leaf_node_source.type() != LeafNodeSourceType::Update) {
    return Error::other("update leaf has the wrong source");
  }
  // A fresh encryption key is required; reusing the old one fails even when every other field
  // changed.
  if (leaf.encryption_key == old.encryption_key) {
    return Error::other("update keeps its encryption key");
  }
  // Credentials are not rotated: the successor of a credential is itself.
  if (leaf.credential != old.credential) return Error::other("update changes the credential");
  // The signed bytes include group_id and sender, so a leaf signed for another group or another
  // leaf position fails; the new leaf's own signature key checks the signature.
  PT_ASSIGN_OR_RETURN(Bytes tbs, leaf_node_tbs(leaf, group_id, sender));
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature)) {
    return Error::other("invalid leaf node signature");
  }
  return {};
}

Status verify_unique_identities(const RatchetTree& tree) {
  std::set<Bytes> seen;
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf_node(LeafIndex(i));
    // Blank leaves and non-basic credentials are skipped, so only basic credentials are compared,
    // by their raw data bytes.
    if (!leaf || leaf->credential.credential_type != CredentialType::Basic) continue;
    // insert reports false when the data was seen before: if leaves 0 and 3 hold the same bytes,
    // the check fails at leaf 3.
    if (!seen.insert(leaf->credential.data).second) {
      return Error::other("two members share an identity");
    }
  }
  return {};
}

Status validate_proposal(const EpochState& current, const Proposal& proposal, LeafIndex sender) {
  switch (proposal.type()) {
    case ProposalType::Add:
      // Only the package structure is checked, not its lifetime; the clock is not read here.
      return validate_key_package_structure(proposal.get_if<Add>()->key_package);
    case ProposalType::Update:
    {
      // The sender must still hold a leaf, because the update is compared against that old leaf.
      const LeafNode* old = current.tree.leaf_node(sender);
      if (!old) return Error::other("sender leaf is blank");
      return validate_update_leaf(proposal.get_if<Update>()->leaf_node, *old,
                                  current.context.group_id, sender);
    }
    case ProposalType::Remove:
      if (!current.tree.leaf_node(proposal.get_if<Remove>()->removed)) {
        return Error::other("remove of a blank leaf");
      }
      return {};
    // Group context extensions are accepted without looking at their contents.
    case ProposalType::GroupContextExtensions:
      return {};
    case ProposalType::Psk:
      return Error::other("pre-shared keys are not supported");
    default:
      return Error::other("unsupported proposal type");
  }
}

Result<AppliedProposals> apply_proposals(const std::vector<ResolvedProposal>& proposals,
                                         LeafIndex committer, LeafIndex own_leaf,
                                         RatchetTree& tree, GroupContext& next_context) {
  AppliedProposals out;
  // A commit with no proposals still needs a path; otherwise a path is needed only when an update,
  // remove or context extensions proposal is present, and never for adds alone.
  out.path_required = proposals.empty();
  // Leaf indices already changed by an update or remove; a second update or remove of the same
  // leaf is refused.
  std::set<std::uint32_t> touched;
  bool context_extensions = false;
  // This first pass only checks the list and leaves tree and next_context untouched.
  for (const ResolvedProposal& p : proposals) {
    switch (p.proposal.type()) {
      case ProposalType::Add:
        break;
      case ProposalType::Update:
        // The committer cannot change its own leaf through an update proposal in its own commit.
        if (p.sender == committer) return Error::other("commit holds an update of its sender");
        [[fallthrough]];
      case ProposalType::Remove: {
        // For an update the changed leaf is the sender's; for a remove it is the leaf the proposal
        // names.
        const LeafIndex leaf = p.proposal.type() == ProposalType::Update
                                   ? p.sender
                                   : p.proposal.get_if<Remove>()->removed;
        if (!tree.leaf_node(leaf)) return Error::other("proposal for a blank leaf");
        if (!touched.insert(leaf.value()).second) {
          return Error::other("two proposals change one leaf");
        }
        if (p.proposal.type() == ProposalType::Remove && leaf == committer) {
          return Error::other("commit removes its sender");
        }
        out.path_required = true;
        break;
      }
      case ProposalType::GroupContextExtensions:
        if (context_extensions) {
          return Error::other("commit holds more than one group context extensions proposal");
        }
        context_extensions = true;
        out.path_required = true;
        break;
      case ProposalType::Psk:
        return Error::other("pre-shared keys are not supported");
      default:
        return Error::other("unsupported proposal type");
    }
  }
  // The first pass let at most one such proposal through, so the extensions are set at most once.
  for (const ResolvedProposal& p : proposals) {
    if (const auto* gce = p.proposal.get_if<GroupContextExtensions>()) {
      next_context.extensions = gce->extensions;
    }
  }
  for (const ResolvedProposal& p : proposals) {
    if (const auto* update = p.proposal.get_if<Update>()) {
      // The sender's leaf is non-blank here: the first pass checked it before any change, and the
      // touched set kept every remove off this leaf.
      PT_TRY(validate_update_leaf(update->leaf_node, *tree.leaf_node(p.sender),
                                  next_context.group_id, p.sender));
      tree.update_leaf(p.sender, update->leaf_node);
    }
  }
  for (const ResolvedProposal& p : proposals) {
    if (const auto* remove = p.proposal.get_if<Remove>()) {
      // Removal of this member's own leaf is recorded rather than refused, and the commit still
      // applies.
      if (remove->removed == own_leaf) out.removes_self = true;
      tree.remove_leaf(remove->removed);
    }
  }
  for (const ResolvedProposal& p : proposals) {
    if (const auto* add = p.proposal.get_if<Add>()) {
      PT_TRY(validate_key_package_structure(add->key_package));
      // Leaves and key packages are pushed in the same order, so added[i] belongs to
      // key_packages[i].
      out.added.push_back(tree.add_leaf(add->key_package.leaf_node));
      out.key_packages.push_back(add->key_package);
    }
  }
  // Uniqueness is checked once, on the tree as it stands after every pass.
  PT_TRY(tree.verify_unique_keys());
  PT_TRY(verify_unique_identities(tree));
  return out;
}

}  // namespace pt::mls
