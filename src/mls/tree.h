// The ratchet tree of RFC 9420: leaf and parent nodes in array order, blanks,
// resolutions, tree hashes, parent hashes and the checks a joiner runs on a
// tree it receives, and the changes proposals make to the tree.
//
// The tree holds only its nodes: leaves and parents in two arrays of shared,
// immutable nodes, so a blank costs one pointer and a copy of the tree (the
// next epoch's) shares every node it does not change. Hashes are computed when
// asked for. Its encoding is the `ratchet_tree` extension's optional<Node>
// list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/codec.h"
#include "mls/messages_leaf.h"
#include "mls/tree_math.h"

namespace pt::mls {

struct ParentNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes parent_hash;
  std::vector<LeafIndex> unmerged_leaves;  // increasing
  PT_TLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  bool operator==(const ParentNode&) const = default;
};

enum class NodeType : std::uint8_t { Reserved = 0, Leaf = 1, Parent = 2 };

struct Node : Select<NodeType, LeafNode, ParentNode> {
  using Select::Select;
  PT_TLS_SELECT_READ("unknown node type")
};

class RatchetTree {
 public:
  // A tree with no leaves (what a decode starts from).
  RatchetTree() = default;
  // The one-member tree of a group's creator.
  explicit RatchetTree(LeafNode creator);

  // The width in leaves (a power of two; 0 only for the empty tree).
  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>(leaves_.size()); }
  std::uint32_t node_count() const { return node_width(leaf_count()); }
  // The number of non-blank leaves.
  std::uint32_t member_count() const;
  NodeIndex root() const { return mls::root(leaf_count()); }

  // Null when blank or outside the tree.
  const LeafNode* leaf_node(LeafIndex leaf) const;
  const ParentNode* parent_node(NodeIndex node) const;
  bool is_blank(NodeIndex node) const;
  // The encryption key of a non-blank node, or null.
  const Bytes* encryption_key(NodeIndex node) const;

  // The non-blank nodes that cover the subtree under `node`: the node itself
  // and its unmerged leaves, or for a blank parent its children's resolutions.
  std::vector<NodeIndex> resolution(NodeIndex node) const;
  // The direct path without the nodes whose copath child has an empty
  // resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;

  // The tree hash of the root, of one node, and of every node in array order.
  Bytes tree_hash() const;
  Bytes tree_hash(NodeIndex node) const;
  std::vector<Bytes> tree_hashes() const;
  // Hash(ParentHashInput) of the non-blank parent `parent`, whose child
  // `sibling` is the copath child (its original tree hash is used: the
  // parent's unmerged leaves taken out of that subtree).
  Result<Bytes> parent_hash(NodeIndex parent, NodeIndex sibling) const;

  // The checks a joiner runs, each refusing with a fixed text:
  // every non-blank parent is parent-hash valid (exactly one descendant links
  // to it), ...
  Status verify_parent_hashes() const;
  // ... every unmerged leaf is a non-blank descendant, listed in increasing
  // order and also by every non-blank node in between, ...
  Status verify_unmerged_leaves() const;
  // ... no encryption key appears twice and no signature key in two leaves, ...
  Status verify_unique_keys() const;
  // ... and every leaf's signature verifies (update and commit leaves are
  // signed with the group id and their index).
  Status verify_leaf_signatures(ByteView group_id) const;
  bool verify_leaf_signature(LeafIndex leaf, ByteView group_id) const;
  // All four.
  Status verify(ByteView group_id) const;

  // Puts `leaf` into the leftmost blank leaf, extending the tree when there is
  // none, and lists it as unmerged in every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Replaces a member's leaf (an Update) and blanks the parents above it.
  void update_leaf(LeafIndex leaf, LeafNode node);
  // Blanks a member's leaf and the parents above it, then truncates.
  void remove_leaf(LeafIndex leaf);
  // Sets a leaf in place (a commit's new own leaf); nothing above it changes.
  void set_leaf(LeafIndex leaf, LeafNode node);
  // Sets or blanks a parent node (the path of a commit).
  void set_parent(NodeIndex node, ParentNode parent);
  void blank_parent(NodeIndex node);
  // Drops right halves until the rightmost non-blank leaf is in the right half
  // (or only one leaf is left).
  void truncate();

  // The `ratchet_tree` encoding: trailing blank nodes are not written; on read
  // the list must be non-empty, end with a non-blank node, hold leaves at even
  // and parents at odd positions, and is padded to 2^(d+1) - 1 nodes.
  void tls_write(Writer& w) const;
  Status tls_read(Reader& r);
  // Node by node, by value.
  bool operator==(const RatchetTree& other) const;

 private:
  void blank_direct_path(LeafIndex leaf);
  Bytes hash_node(NodeIndex node, const std::vector<LeafIndex>& excluded,
                  std::vector<Bytes>* all) const;
  const Bytes* stored_parent_hash(NodeIndex node) const;
  bool links_to(NodeIndex child_on_path, NodeIndex descendant, NodeIndex parent,
                const Bytes& expected) const;

  // Null for a blank node.
  std::vector<std::shared_ptr<const LeafNode>> leaves_;     // leaf i at node 2i
  std::vector<std::shared_ptr<const ParentNode>> parents_;  // parent at node 2i+1
};

}  // namespace pt::mls
