#include "mls/tree_math.h"

#include <bit>

namespace pt::mls {

namespace {

// The exponent of the largest power of two not above x (0 for 0).
std::uint32_t log2_floor(std::uint32_t x) {
  return x == 0 ? 0 : static_cast<std::uint32_t>(std::bit_width(x)) - 1;
}

}  // namespace

std::uint32_t level(NodeIndex x) { return static_cast<std::uint32_t>(std::countr_one(x.value())); }

std::uint32_t node_width(std::uint32_t n_leaves) {
  return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}

std::uint32_t leaf_width(std::uint32_t n) {
  if (n > MAX_LEAF_WIDTH) return 0;  // std::bit_ceil is undefined there
  return n <= 1 ? 1 : std::bit_ceil(n);
}

NodeIndex root(std::uint32_t n_leaves) {
  return NodeIndex((1u << log2_floor(node_width(n_leaves))) - 1);
}

NodeIndex left(NodeIndex x) {
  const std::uint32_t k = level(x);
  return NodeIndex(x.value() ^ (1u << (k - 1)));
}

NodeIndex right(NodeIndex x) {
  const std::uint32_t k = level(x);
  return NodeIndex(x.value() ^ (3u << (k - 1)));
}

NodeIndex parent(NodeIndex x, std::uint32_t n_leaves) {
  (void)n_leaves;  // the tree is full: the parent follows from the bits alone
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x.value() >> (k + 1)) & 1;
  return NodeIndex((x.value() | (1u << k)) ^ (b << (k + 1)));
}

NodeIndex sibling(NodeIndex x, std::uint32_t n_leaves) {
  const NodeIndex p = parent(x, n_leaves);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves) {
  const NodeIndex r = root(n_leaves);
  std::vector<NodeIndex> path;
  path.reserve(level(r));
  // The level bound ends the walk for a node outside the tree.
  while (x != r && level(x) < level(r)) {
    x = parent(x, n_leaves);
    path.push_back(x);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves) {
  const NodeIndex r = root(n_leaves);
  std::vector<NodeIndex> path;
  path.reserve(level(r));
  while (x != r && level(x) < level(r)) {
    path.push_back(sibling(x, n_leaves));
    x = parent(x, n_leaves);
  }
  return path;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  if (in_subtree(x, y)) return y;
  if (in_subtree(y, x)) return x;
  std::uint32_t xn = x.value(), yn = y.value(), k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  return NodeIndex((xn << k) + (1u << (k - 1)) - 1);
}

bool in_subtree(NodeIndex x, NodeIndex ancestor) {
  // The subtree of a node at level k spans the 2^(k+1) - 1 indices that share
  // its bits above bit k.
  if (level(x) > level(ancestor)) return false;
  const std::uint32_t shift = level(ancestor) + 1;
  if (shift >= 32) return true;
  return (x.value() >> shift) == (ancestor.value() >> shift);
}

}  // namespace pt::mls
