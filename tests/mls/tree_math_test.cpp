/*
 * Checks the index arithmetic of an array-laid-out binary tree: leaves at even node indices, a
 * node's level, widths rounded up to powers of two, and children, parents, siblings, direct paths
 * and copaths in an eight-leaf tree. common_ancestor and in_subtree are compared, for every pair
 * of nodes in a sixteen-leaf tree, against a brute-force search of direct paths. The static
 * asserts make sure leaf indices, node indices and plain integers never convert into each other
 * implicitly.
 */
#include "mls/tree_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include "mls/test_support.h"

namespace pt::mls {
namespace {

// A leaf index passed where a node index is expected, or a raw number passed as either, must fail
// to compile rather than silently mix up the two numbering schemes.
static_assert(!std::is_convertible_v<std::uint32_t, LeafIndex>);
static_assert(!std::is_convertible_v<std::uint32_t, NodeIndex>);
static_assert(!std::is_convertible_v<LeafIndex, NodeIndex>);
static_assert(!std::is_convertible_v<NodeIndex, LeafIndex>);
static_assert(!std::is_convertible_v<LeafIndex, std::uint32_t>);

TEST(TreeMath, LeafAndNodeIndices) {
  // Leaf 5 sits at node 2 * 5 = 10, so every leaf is an even node: node 0 is a leaf and node 7 is
  // not.
  EXPECT_EQ(to_node(LeafIndex(5)), NodeIndex(10));
  EXPECT_EQ(to_leaf(NodeIndex(10)), LeafIndex(5));
  EXPECT_TRUE(is_leaf(NodeIndex(0)));
  EXPECT_FALSE(is_leaf(NodeIndex(7)));
  // Level is the count of trailing one bits: 4 = 100b gives 0, 5 = 101b gives 1, 11 = 1011b gives
  // 2, 7 = 111b gives 3.
  EXPECT_EQ(level(NodeIndex(4)), 0u);
  EXPECT_EQ(level(NodeIndex(5)), 1u);
  EXPECT_EQ(level(NodeIndex(11)), 2u);
  EXPECT_EQ(level(NodeIndex(7)), 3u);
}

TEST(TreeMath, Widths) {
  struct Case {
    std::uint32_t n, nodes, leaves, root;
  };
  // Member counts round up to a power-of-two leaf count, and there are 2n - 1 nodes, e.g. 3
  // members give 5 nodes and 4 leaves. Zero members still yield one leaf.
  for (const Case& c : {Case{0, 0, 1, 0}, Case{1, 1, 1, 0}, Case{2, 3, 2, 1}, Case{3, 5, 4, 3},
                        Case{8, 15, 8, 7}, Case{9, 17, 16, 15}}) {
    EXPECT_EQ(node_width(c.n), c.nodes) << c.n;
    EXPECT_EQ(leaf_width(c.n), c.leaves) << c.n;
  }
  EXPECT_EQ(root(8), NodeIndex(7));
  EXPECT_EQ(root(1u << 31), NodeIndex((1u << 31) - 1));
  // The widest tree, and no width at all past it.
  EXPECT_EQ(leaf_width((1u << 30) + 1), 1u << 31);
  // 2^31 leaves is the largest width whose node indices fit in 32 bits; any larger count returns 0
  // as "no width".
  EXPECT_EQ(leaf_width(1u << 31), 1u << 31);
  EXPECT_EQ(leaf_width((1u << 31) + 1), 0u);
  EXPECT_EQ(leaf_width(0xFFFFFFFFu), 0u);
}

TEST(TreeMath, PathsInEightLeafTree) {
  EXPECT_EQ(left(NodeIndex(7)), NodeIndex(3));
  EXPECT_EQ(right(NodeIndex(7)), NodeIndex(11));
  EXPECT_EQ(parent(NodeIndex(4), 8), NodeIndex(5));
  EXPECT_EQ(sibling(NodeIndex(11), 8), NodeIndex(3));
  // Node 4's ancestors are 5, 3 and the root 7; its copath takes the other child at each step: 6,
  // 1 and 11.
  EXPECT_EQ(values(direct_path(NodeIndex(4), 8)), (std::vector<std::uint32_t>{5, 3, 7}));
  EXPECT_EQ(values(copath(NodeIndex(4), 8)), (std::vector<std::uint32_t>{6, 1, 11}));
  EXPECT_TRUE(direct_path(NodeIndex(7), 8).empty());
  EXPECT_TRUE(copath(NodeIndex(0), 1).empty());
}

TEST(TreeMath, CommonAncestorMatchesDirectPaths) {
  // Against the definition: the lowest node on both inclusive direct paths.
  const std::uint32_t n = 16;
  // For each pair, both inclusive direct paths are built and the first node of x's path that is
  // also on y's is the expected ancestor.
  for (std::uint32_t x = 0; x < node_width(n); ++x) {
    for (std::uint32_t y = 0; y < node_width(n); ++y) {
      auto px = direct_path(NodeIndex(x), n);
      px.insert(px.begin(), NodeIndex(x));
      auto py = direct_path(NodeIndex(y), n);
      py.insert(py.begin(), NodeIndex(y));
      NodeIndex expected = root(n);
      for (NodeIndex a : px) {
        if (std::find(py.begin(), py.end(), a) != py.end()) {
          expected = a;
          break;
        }
      }
      ASSERT_EQ(common_ancestor(NodeIndex(x), NodeIndex(y)), expected) << x << " " << y;
      // y contains x exactly when y is their common ancestor, which includes x == y.
      ASSERT_EQ(in_subtree(NodeIndex(x), NodeIndex(y)), expected == NodeIndex(y)) << x << " " << y;
    }
  }
}

}  // namespace
}  // namespace pt::mls
