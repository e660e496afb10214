/*
 * Holds the ratchet tree as two arrays of shared, immutable node pointers (leaves at even node
 * indices, parents at odd ones) and computes resolutions, tree hashes and parent hashes from them
 * on demand. Every change replaces a pointer rather than editing a node, so a copied tree keeps
 * sharing the nodes neither copy touches. `hash_node` is the single recursive hasher: the tree
 * hash uses it with nothing excluded, and the parent hash uses it with a parent's unmerged leaves
 * excluded. `verify` runs the unmerged-leaf, key-uniqueness, parent-hash and signature checks in
 * that order and returns the first failure.
 */
#include "mls/tree.h"

#include <algorithm>

#include "mls/crypto.h"

namespace pt::mls {

namespace {

bool contains(const std::vector<LeafIndex>& list, LeafIndex leaf) {
  return std::find(list.begin(), list.end(), leaf) != list.end();
}

// True when some entry of `list` appears twice.
bool has_repeat(std::vector<ByteView> list) {
  const auto less = [](ByteView a, ByteView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  const auto same = [](ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  // `list` is a by-value copy, so sorting it leaves the caller's keys alone; after sorting, equal
  // entries sit next to each other and one adjacent pair is enough to detect any repeat.
  std::sort(list.begin(), list.end(), less);
  return std::adjacent_find(list.begin(), list.end(), same) != list.end();
}

}  // namespace

// A width of one leaf has node_width 1, so the creator's tree has no parent slots at all.
RatchetTree::RatchetTree(LeafNode creator) {
  leaves_.push_back(std::make_shared<const LeafNode>(std::move(creator)));
}

std::uint32_t RatchetTree::member_count() const {
  return static_cast<std::uint32_t>(
      std::count_if(leaves_.begin(), leaves_.end(), [](const auto& l) { return l != nullptr; }));
}

const LeafNode* RatchetTree::leaf_node(LeafIndex leaf) const {
  if (leaf.value() >= leaves_.size()) return nullptr;
  return leaves_[leaf.value()].get();
}

const ParentNode* RatchetTree::parent_node(NodeIndex node) const {
  if (is_leaf(node)) return nullptr;
  // Parent node 2i+1 lives in slot i, e.g. node 5 maps to parents_[2].
  const std::size_t i = node.value() >> 1;
  if (i >= parents_.size()) return nullptr;
  return parents_[i].get();
}

bool RatchetTree::is_blank(NodeIndex node) const {
  return is_leaf(node) ? leaf_node(to_leaf(node)) == nullptr : parent_node(node) == nullptr;
}

const Bytes* RatchetTree::encryption_key(NodeIndex node) const {
  if (is_leaf(node)) {
    const LeafNode* leaf = leaf_node(to_leaf(node));
    return leaf ? &leaf->encryption_key : nullptr;
  }
  const ParentNode* parent = parent_node(node);
  return parent ? &parent->encryption_key : nullptr;
}

// Iterative depth-first walk. Pushing right before left makes the left child pop first, so the
// output runs left to right. A non-blank parent ends the descent and contributes itself plus its
// unmerged leaves. A blank leaf contributes nothing.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex node) const {
  std::vector<NodeIndex> out;
  std::vector<NodeIndex> pending{node};  // depth first, left before right
  while (!pending.empty()) {
    const NodeIndex x = pending.back();
    pending.pop_back();
    if (is_leaf(x)) {
      if (!is_blank(x)) out.push_back(x);
      continue;
    }
    if (const ParentNode* p = parent_node(x)) {
      out.push_back(x);
      for (LeafIndex l : p->unmerged_leaves) out.push_back(to_node(l));
      continue;
    }
    // Only a blank parent reaches here; the bound stops the walk for an index beyond the tree
    // instead of descending from it.
    if (x.value() >= node_count()) continue;
    pending.push_back(right(x));
    pending.push_back(left(x));
  }
  return out;
}

// direct_path and copath have the same length and pair up by position. Example: leaf 0 in a
// four-leaf tree gives path [1, 3] and copath [2, 5]; if leaf 1 (node 2) is blank, node 1 is
// dropped and the result is [3].
std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  const NodeIndex x = to_node(leaf);
  const std::vector<NodeIndex> path = direct_path(x, leaf_count());
  const std::vector<NodeIndex> co = copath(x, leaf_count());
  std::vector<NodeIndex> out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!resolution(co[i]).empty()) out.push_back(path[i]);
  }
  return out;
}

// Post-order: both children are hashed before the parent's input is written. Leaves in `excluded`
// hash as blank and are struck from every parent's unmerged list. When `all` is given it is
// indexed by node value, so the caller must size it to node_count().
Bytes RatchetTree::hash_node(NodeIndex node, const std::vector<LeafIndex>& excluded,
                             std::vector<Bytes>* all) const {
  // TreeHashInput: node_type, then LeafNodeHashInput or ParentNodeHashInput.
  Writer w;
  if (is_leaf(node)) {
    const LeafIndex leaf = to_leaf(node);
    const LeafNode* value = contains(excluded, leaf) ? nullptr : leaf_node(leaf);
    write(w, NodeType::Leaf);
    // The leaf index goes into the hash even when the leaf is blank, so blanks at different
    // positions hash differently.
    write(w, leaf);
    w.u8(value ? 1 : 0);
    if (value) write(w, *value);
  } else {
    const Bytes left_hash = hash_node(left(node), excluded, all);
    const Bytes right_hash = hash_node(right(node), excluded, all);
    const ParentNode* value = parent_node(node);
    write(w, NodeType::Parent);
    w.u8(value ? 1 : 0);
    // The parent is copied only when something must be excluded; otherwise the stored node is
    // written as is.
    if (value && !excluded.empty()) {
      ParentNode kept = *value;
      std::erase_if(kept.unmerged_leaves, [&](LeafIndex l) { return contains(excluded, l); });
      write(w, kept);
    } else if (value) {
      write(w, *value);
    }
    w.opaque(left_hash);
    w.opaque(right_hash);
  }
  Bytes digest = hash(w.bytes());
  if (all) (*all)[node.value()] = digest;
  return digest;
}

Bytes RatchetTree::tree_hash() const { return tree_hash(root()); }

Bytes RatchetTree::tree_hash(NodeIndex node) const { return hash_node(node, {}, nullptr); }

std::vector<Bytes> RatchetTree::tree_hashes() const {
  std::vector<Bytes> all(node_count());
  // For an empty tree, root() still yields node 0; the guard keeps hash_node from writing into an
  // empty vector.
  if (!all.empty()) hash_node(root(), {}, &all);
  return all;
}

// The hash input is the parent's key, then its own stored parent hash, then the sibling's tree
// hash with the parent's unmerged leaves treated as blank. Level 0 means `parent` is a leaf.
Result<Bytes> RatchetTree::parent_hash(NodeIndex parent, NodeIndex sibling) const {
  const ParentNode* p = parent_node(parent);
  if (!p) return Error::other("parent hash of a blank node");
  if (level(parent) == 0 || (sibling != left(parent) && sibling != right(parent))) {
    return Error::other("parent hash sibling is not a child");
  }
  // ParentHashInput.
  Writer w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(hash_node(sibling, p->unmerged_leaves, nullptr));
  // A failed write is reported instead of hashing a partial encoding.
  if (!w.status()) return w.status().error();
  return hash(w.bytes());
}

// For a leaf, whatever LeafNode::parent_hash() returns is passed on, null included.
const Bytes* RatchetTree::stored_parent_hash(NodeIndex node) const {
  if (is_leaf(node)) {
    const LeafNode* leaf = leaf_node(to_leaf(node));
    return leaf ? leaf->parent_hash() : nullptr;
  }
  const ParentNode* parent = parent_node(node);
  return parent ? &parent->parent_hash : nullptr;
}

// Whether `descendant`, in the resolution of the child `child_on_path` of
// `parent`, carries the parent hash `expected` and was set in the same
// UpdatePath: the rest of that resolution are exactly the parent's unmerged
// leaves below that child.
bool RatchetTree::links_to(NodeIndex child_on_path, NodeIndex descendant, NodeIndex parent,
                           const Bytes& expected) const {
  const Bytes* stored = stored_parent_hash(descendant);
  if (!stored || *stored != expected) return false;
  std::vector<NodeIndex> rest = resolution(child_on_path);
  std::erase(rest, descendant);
  std::vector<NodeIndex> unmerged;
  // Dereferences without a check: `parent` must be a non-blank parent, as verify_parent_hashes
  // guarantees.
  for (LeafIndex l : parent_node(parent)->unmerged_leaves) {
    if (in_subtree(to_node(l), child_on_path)) unmerged.push_back(to_node(l));
  }
  // Resolution order interleaves parents and leaves left to right, so both lists are sorted before
  // comparing them as sets.
  std::sort(rest.begin(), rest.end());
  std::sort(unmerged.begin(), unmerged.end());
  return rest == unmerged;
}

// For each non-blank parent, each child is tried as the path child, with the other child as the
// sibling for the expected hash. Links are counted over both sides together, and exactly one link
// is required, e.g. one on the left and none on the right.
Status RatchetTree::verify_parent_hashes() const {
  for (std::uint32_t i = 0; i < parents_.size(); ++i) {
    if (!parents_[i]) continue;
    // Slot i corresponds to node 2i+1, e.g. slot 2 is node 5.
    const NodeIndex p(2 * i + 1);
    int links = 0;
    for (const auto& [child, sibling] :
         {std::pair{left(p), right(p)}, std::pair{right(p), left(p)}}) {
      PT_ASSIGN_OR_RETURN(const Bytes expected, parent_hash(p, sibling));
      for (NodeIndex d : resolution(child)) {
        if (links_to(child, d, p, expected)) ++links;
      }
    }
    if (links != 1) return Error::other("invalid parent hash");
  }
  return {};
}

Status RatchetTree::verify_unmerged_leaves() const {
  for (std::uint32_t i = 0; i < parents_.size(); ++i) {
    if (!parents_[i]) continue;
    const NodeIndex p(2 * i + 1);
    const std::vector<LeafIndex>& unmerged = parents_[i]->unmerged_leaves;
    for (std::size_t k = 0; k < unmerged.size(); ++k) {
      const LeafIndex l = unmerged[k];
      // Requiring each entry to be strictly greater than the one before also rejects duplicates.
      if (k > 0 && unmerged[k - 1] >= l) return Error::other("unmerged leaves out of order");
      // The index is range-checked before in_subtree and leaf_node see it.
      if (l.value() >= leaf_count() || !in_subtree(to_node(l), p)) {
        return Error::other("unmerged leaf outside its parent");
      }
      if (!leaf_node(l)) return Error::other("unmerged leaf is blank");
      // Walks up from the leaf and stops at `p`; every non-blank parent met on the way must also
      // list the leaf.
      for (NodeIndex q : direct_path(to_node(l), leaf_count())) {
        if (q == p) break;
        const ParentNode* between = parent_node(q);
        if (between && !contains(between->unmerged_leaves, l)) {
          return Error::other("unmerged leaf missing below its parent");
        }
      }
    }
  }
  return {};
}

Status RatchetTree::verify_unique_keys() const {
  // The views point into nodes this const tree owns, so they stay valid for the call. Encryption
  // keys of leaves and parents share one pool; signature keys come from leaves only.
  std::vector<ByteView> encryption_keys, signature_keys;
  for (const auto& leaf : leaves_) {
    if (!leaf) continue;
    encryption_keys.push_back(leaf->encryption_key);
    signature_keys.push_back(leaf->signature_key);
  }
  for (const auto& parent : parents_) {
    if (parent) encryption_keys.push_back(parent->encryption_key);
  }
  if (has_repeat(std::move(encryption_keys))) return Error::other("duplicate encryption key");
  if (has_repeat(std::move(signature_keys))) return Error::other("duplicate signature key");
  return {};
}

bool RatchetTree::verify_leaf_signature(LeafIndex leaf, ByteView group_id) const {
  const LeafNode* node = leaf_node(leaf);
  if (!node) return false;
  auto tbs = leaf_node_tbs(*node, group_id, leaf);
  // A tbs that cannot be built counts as an invalid signature.
  return tbs && verify_with_label(node->signature_key, LEAF_NODE_TBS_LABEL, *tbs, node->signature);
}

Status RatchetTree::verify_leaf_signatures(ByteView group_id) const {
  for (std::uint32_t i = 0; i < leaves_.size(); ++i) {
    // Blank leaves are skipped; the first bad signature ends the scan.
    if (leaves_[i] && !verify_leaf_signature(LeafIndex(i), group_id)) {
      return Error::other("invalid leaf signature");
    }
  }
  return {};
}

Status RatchetTree::verify(ByteView group_id) const {
  PT_TRY(verify_unmerged_leaves());
  PT_TRY(verify_unique_keys());
  PT_TRY(verify_parent_hashes());
  return verify_leaf_signatures(group_id);
}

// Takes the leftmost blank leaf. When every slot is full, the width doubles (or becomes 1 when the
// tree is empty), and the new leaf and parent slots start blank. Example: with two full leaves the
// width grows to 4, the new leaf is 2 (node 4), and its direct path is [5, 3].
LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t i = 0;
  while (i < leaves_.size() && leaves_[i]) ++i;
  if (i == leaves_.size()) {
    const std::size_t width = leaves_.empty() ? 1 : 2 * leaves_.size();
    leaves_.resize(width);
    parents_.resize(width - 1);
  }
  const LeafIndex added(i);
  leaves_[i] = std::make_shared<const LeafNode>(std::move(leaf));
  for (NodeIndex p : direct_path(to_node(added), leaf_count())) {
    auto& parent = parents_[p.value() >> 1];
    if (!parent) continue;
    // Other trees may hold this pointer, so a modified copy replaces it.
    ParentNode changed = *parent;  // shared nodes are never changed in place
    auto& unmerged = changed.unmerged_leaves;
    // upper_bound keeps unmerged_leaves in increasing order.
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), added), added);
    parent = std::make_shared<const ParentNode>(std::move(changed));
  }
  return added;
}

void RatchetTree::blank_direct_path(LeafIndex leaf) {
  // Every ancestor up to the root is blanked, whether or not it was already blank.
  for (NodeIndex p : direct_path(to_node(leaf), leaf_count())) parents_[p.value() >> 1].reset();
}

void RatchetTree::update_leaf(LeafIndex leaf, LeafNode node) {
  // An out-of-range leaf is ignored, and nothing above it is blanked.
  if (leaf.value() >= leaves_.size()) return;
  set_leaf(leaf, std::move(node));
  blank_direct_path(leaf);
}

void RatchetTree::set_leaf(LeafIndex leaf, LeafNode node) {
  if (leaf.value() >= leaves_.size()) return;
  leaves_[leaf.value()] = std::make_shared<const LeafNode>(std::move(node));
}

void RatchetTree::set_parent(NodeIndex node, ParentNode parent) {
  // Leaves and out-of-range indices are ignored silently.
  if (is_leaf(node) || node.value() >= node_count()) return;
  parents_[node.value() >> 1] = std::make_shared<const ParentNode>(std::move(parent));
}

void RatchetTree::blank_parent(NodeIndex node) {
  if (is_leaf(node) || node.value() >= node_count()) return;
  parents_[node.value() >> 1].reset();
}

// Truncation runs after blanking, so the width can shrink when the rightmost member leaves.
void RatchetTree::remove_leaf(LeafIndex leaf) {
  if (leaf.value() >= leaves_.size()) return;
  leaves_[leaf.value()].reset();
  blank_direct_path(leaf);
  truncate();
}

// `last` is one past the rightmost non-blank leaf. Example: width 8 with the rightmost member at
// leaf 2 gives last 3 and width 4. If no leaf is left, last is 0 and leaf_width gives 1.
void RatchetTree::truncate() {
  std::size_t last = leaves_.size();
  while (last > 0 && !leaves_[last - 1]) --last;
  // The smallest power of two above the rightmost member's index.
  const std::size_t width = leaf_width(static_cast<std::uint32_t>(last));
  // The tree only ever shrinks here.
  if (width >= leaves_.size()) return;
  leaves_.resize(width);
  parents_.resize(width - 1);
}

bool RatchetTree::operator==(const RatchetTree& other) const {
  // Two pointers match when they are the same pointer or both non-null with equal values. The
  // four-iterator std::equal makes trees of different widths compare unequal.
  const auto same = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
  return std::equal(leaves_.begin(), leaves_.end(), other.leaves_.begin(), other.leaves_.end(),
                    same) &&
         std::equal(parents_.begin(), parents_.end(), other.parents_.begin(), other.parents_.end(),
                    same);
}

void RatchetTree::tls_write(Writer& w) const {
  // Trailing blanks are trimmed; a tree with no non-blank node fails the writer and writes
  // nothing.
  std::uint32_t end = node_count();
  while (end > 0 && is_blank(NodeIndex(end - 1))) --end;
  if (end == 0) {
    w.fail(Error::other("empty ratchet tree"));
    return;
  }
  w.vector([&](Writer& sub) {
    for (std::uint32_t x = 0; x < end; ++x) {
      const NodeIndex node(x);
      if (is_blank(node)) {
        // Each entry is an optional: 0 for blank, or 1 followed by the node type and the node.
        sub.u8(0);
        continue;
      }
      sub.u8(1);
      if (is_leaf(node)) {
        write(sub, NodeType::Leaf);
        write(sub, *leaf_node(to_leaf(node)));
      } else {
        write(sub, NodeType::Parent);
        write(sub, *parent_node(node));
      }
    }
  });
}

// Entry x alternates between a leaf (even x) and a parent (odd x). `last_blank` tracks the final
// entry, which the encoding requires to be non-blank.
Status RatchetTree::tls_read(Reader& r) {
  PT_ASSIGN_OR_RETURN(Reader list, r.vector());
  std::vector<std::shared_ptr<const LeafNode>> leaves;
  std::vector<std::shared_ptr<const ParentNode>> parents;
  bool last_blank = true;
  for (std::size_t x = 0; !list.empty(); ++x) {
    PT_ASSIGN_OR_RETURN(const std::uint8_t present, list.u8());
    // An optional's presence byte is only ever 0 or 1.
    if (present > 1) return Error::other("invalid optional");
    const bool leaf_position = x % 2 == 0;
    if (leaf_position) {
      leaves.emplace_back();
    } else {
      parents.emplace_back();
    }
    last_blank = present == 0;
    if (last_blank) continue;
    Node node;
    PT_TRY(read(list, node));
    if ((node.type() == NodeType::Leaf) != leaf_position) {
      return Error::other("node type does not match its position");
    }
    if (leaf_position) {
      leaves.back() = std::make_shared<const LeafNode>(std::move(std::get<LeafNode>(node.value())));
    } else {
      parents.back() =
          std::make_shared<const ParentNode>(std::move(std::get<ParentNode>(node.value())));
    }
  }
  // There are no leaves only when the list itself was empty.
  if (leaves.empty()) return Error::other("empty ratchet tree");
  if (last_blank) return Error::other("ratchet tree ends with a blank node");
  // Pad to a full tree: 2^d leaves for the smallest d with 2^(d+1) - 1 nodes
  // or more.
  const std::size_t nodes = leaves.size() + parents.size();
  // Example: 5 nodes give (5+2)/2 = 3 leaves, padded to width 4 (7 nodes); 3 nodes give width 2; 1
  // node gives width 1.
  const std::size_t width = leaf_width(static_cast<std::uint32_t>((nodes + 2) / 2));
  leaves.resize(width);
  parents.resize(width - 1);
  // The members are replaced only after the whole list has been read, so a failed read leaves the
  // tree as it was.
  leaves_ = std::move(leaves);
  parents_ = std::move(parents);
  return {};
}

}  // namespace pt::mls
