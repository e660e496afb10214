// Index arithmetic of the array-based, left-balanced binary tree (RFC 9420
// Appendix C). Leaves sit at even node indices (leaf i at node 2i), parents at
// odd ones. A tree always has a power-of-two number of leaves (its width), so
// every function below takes that leaf count.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "mls/codec.h"

namespace pt::mls {

class NodeIndex;

// The position of a member: the leaf's number from the left, encoded as uint32.
class LeafIndex {
 public:
  constexpr LeafIndex() = default;
  constexpr explicit LeafIndex(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }
  constexpr auto operator<=>(const LeafIndex&) const = default;

  void tls_write(Writer& w) const { w.u32(value_); }
  Status tls_read(Reader& r) {
    PT_ASSIGN_OR_RETURN(value_, r.u32());
    return {};
  }

 private:
  std::uint32_t value_ = 0;
};

// A position in the array form of the tree.
class NodeIndex {
 public:
  constexpr explicit NodeIndex(std::uint32_t value) : value_(value) {}
  constexpr explicit NodeIndex(LeafIndex leaf) : value_(2 * leaf.value()) {}
  constexpr std::uint32_t value() const { return value_; }
  constexpr auto operator<=>(const NodeIndex&) const = default;

 private:
  std::uint32_t value_;
};

constexpr bool is_leaf(NodeIndex x) { return (x.value() & 1) == 0; }
// Precondition: is_leaf(x).
constexpr LeafIndex to_leaf(NodeIndex x) { return LeafIndex(x.value() >> 1); }
constexpr NodeIndex to_node(LeafIndex x) { return NodeIndex(x); }

// Leaves are level 0; a parent is one above its children.
std::uint32_t level(NodeIndex x);
// The number of nodes of a tree with n_leaves leaves (0 for none).
std::uint32_t node_width(std::uint32_t n_leaves);
// The widest tree whose node indices fit in 32 bits: 2^31 leaves, 2^32 - 1
// nodes. A width read from outside is checked against it before any tree math.
inline constexpr std::uint32_t MAX_LEAF_WIDTH = 1u << 31;
// The smallest power of two that holds n leaves (1 for 0 or 1); 0 when n is
// above MAX_LEAF_WIDTH, where no 32-bit width holds it.
std::uint32_t leaf_width(std::uint32_t n);
// Preconditions of the following: n_leaves is a power of two and the nodes lie
// inside the tree; left/right take a parent node, parent/sibling a non-root one.
NodeIndex root(std::uint32_t n_leaves);
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
NodeIndex parent(NodeIndex x, std::uint32_t n_leaves);
NodeIndex sibling(NodeIndex x, std::uint32_t n_leaves);
// The ancestors of x from its parent up to the root (empty for the root).
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves);
// The sibling of x and of each direct-path node except the root, leaf upwards.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves);
// The lowest node that is x or y or an ancestor of both.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// True when x lies in the subtree rooted at `ancestor` (x itself included).
bool in_subtree(NodeIndex x, NodeIndex ancestor);

}  // namespace pt::mls
