// tree-operations.json: an Add, Update or Remove applied to a tree gives the
// expected tree and tree hash.
#include "mls/messages.h"
#include "mls/tree.h"
#include "runner.h"

namespace pt::mls_vectors::tree_operations {
namespace {

using nlohmann::json;

Status check_case(const json& c) {
  PT_ASSIGN_OR_RETURN(mls::RatchetTree tree,
                      mls::decode_all<mls::RatchetTree>(hex_field(c, "tree_before")));
  // Checking the starting hash first separates a decoding or hashing miss from a miss in the
  // operation itself.
  PT_TRY(expect_field(tree.tree_hash(), c, "tree_hash_before"));
  PT_ASSIGN_OR_RETURN(const mls::Proposal proposal,
                      mls::decode_all<mls::Proposal>(hex_field(c, "proposal")));
  const mls::LeafIndex sender(c.at("proposal_sender").get<std::uint32_t>());
  // Dispatches on the decoded proposal. An Add inserts the key package's leaf node, an Update
  // replaces the proposal sender's leaf, and a Remove blanks the leaf it names.
  if (const auto* add = proposal.get_if<mls::Add>()) {
    tree.add_leaf(add->key_package.leaf_node);
  } else if (const auto* update = proposal.get_if<mls::Update>()) {
    // leaf_node returns null for a blank leaf. A vector that updates or removes a blank leaf is
    // therefore reported as a miss before the tree is changed.
    PT_TRY(expect(tree.leaf_node(sender) != nullptr, "update from a blank leaf"));
    tree.update_leaf(sender, update->leaf_node);
  } else if (const auto* remove = proposal.get_if<mls::Remove>()) {
    PT_TRY(expect(tree.leaf_node(remove->removed) != nullptr, "remove of a blank leaf"));
    tree.remove_leaf(remove->removed);
  } else {
    return Error::other("proposal is not an add, update or remove");
  }
  // The tree after the operation must match byte for byte when re-encoded, and then its tree hash
  // must match too.
  PT_ASSIGN_OR_RETURN(const Bytes encoded, mls::encode(tree));
  PT_TRY(expect_field(encoded, c, "tree_after"));
  return expect_field(tree.tree_hash(), c, "tree_hash_after");
}

PT_MLS_VECTOR_FILE("tree-operations.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::tree_operations
