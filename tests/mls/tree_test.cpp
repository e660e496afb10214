/*
 * Exercises the ratchet tree: its node-list encoding (trailing blanks dropped, a trailing parent
 * padded back with a blank leaf), structural checks on decode, resolutions and filtered direct
 * paths, adding and removing leaves, parent-hash and signature verification, and behaviour on
 * corrupted bytes. Leaves come from signed_leaf, whose keys are derived from one byte, so equal
 * bytes mean equal keys. Fixtures are written as node lists and pass through tree_of, which
 * encodes the list and decodes it as a RatchetTree, so the tree's own decoder validates every
 * fixture before a test uses it.
 */
#include "mls/tree.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "mls/crypto.h"
#include "mls/test_support.h"

namespace pt::mls {
namespace {

// Every leaf signature and every verify call below must use these same bytes; a different group id
// makes the commit leaf's signature fail.
const Bytes TREE_GROUP_ID = {0x47, 0x49, 0x44};

// An Ed25519 seed with every byte set to n, so the same n always gives the same signature key.
Bytes32 seed(std::uint8_t n) {
  Bytes32 s{};
  s.fill(n);
  return s;
}

// A member's leaf, signed as a leaf at `index` of TREE_GROUP_ID. `n` makes its keys
// distinct.
LeafNode signed_leaf(std::uint8_t n, LeafIndex index, LeafNodeSource source) {
  // The encryption key is 32 copies of n, and parent(n) uses the same bytes, so parent(1) collides
  // with member(1)'s key in the duplicate-key case.
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, n);
  const Bytes32 pub = *crypto::ed25519_public(seed(n));
  leaf.signature_key = Bytes(pub.begin(), pub.end());
  leaf.credential = Credential::basic(leaf.signature_key);
  leaf.capabilities.versions = {ProtocolVersion::Mls10};
  leaf.capabilities.cipher_suites = {CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519};
  leaf.capabilities.credentials = {CredentialType::Basic};
  leaf.leaf_node_source = std::move(source);
  // The source is set before this step because the bytes to be signed are built from the whole
  // leaf, plus the group id and the leaf's index.
  const Bytes tbs = *leaf_node_tbs(leaf, TREE_GROUP_ID, index);
  const Bytes32 s = seed(n);
  leaf.signature = *sign_with_label(s, "LeafNodeTBS", tbs);
  return leaf;
}

LeafNode member(std::uint8_t n) {
  // A key-package leaf with the widest lifetime, signed as if at index 0.
  return signed_leaf(n, LeafIndex(0), LeafNodeSource::key_package(Lifetime{0, ~0ull}));
}

// Its first field is the node's encryption key; the second is left empty and the unmerged list is
// taken as given.
ParentNode parent(std::uint8_t n, std::vector<LeafIndex> unmerged = {}) {
  return ParentNode{Bytes(32, n), {}, std::move(unmerged)};
}

using NodeList = std::vector<std::optional<Node>>;

// On a decode failure the test is marked failed and a default tree is returned, so the caller
// continues rather than dereferencing an error.
RatchetTree tree_of(const NodeList& nodes) {
  auto tree = decode_all<RatchetTree>(*encode(nodes));
  EXPECT_TRUE(tree) << tree.error().text();
  return tree ? *tree : RatchetTree();
}

TEST(RatchetTree, EncodingDropsTrailingBlanksAndPadsBack) {
  RatchetTree tree(member(1));
  tree.add_leaf(member(2));
  tree.add_leaf(member(3));
  ASSERT_EQ(tree.leaf_count(), 4u);
  // Three members make four leaves and seven nodes, but only nodes 0 to 4 are written.
  const Bytes bytes = *encode(tree);
  const NodeList listed = *decode_all<NodeList>(bytes);
  EXPECT_EQ(listed.size(), 5u);  // leaf 3 and the parents after leaf 2 are blank
  const RatchetTree back = *decode_all<RatchetTree>(bytes);
  EXPECT_EQ(back.leaf_count(), 4u);
  EXPECT_EQ(back, tree);
  EXPECT_EQ(back.tree_hash(), tree.tree_hash());

  // A list ending on a parent is padded with the leaf to its right.
  const RatchetTree two = tree_of({Node(member(1)), Node(parent(9))});
  EXPECT_EQ(two.leaf_count(), 2u);
  // The padded leaf 1 sits at node 2 and is blank, giving a two-leaf tree.
  EXPECT_TRUE(two.is_blank(NodeIndex(2)));
}

TEST(RatchetTree, MalformedListsAreRefused) {
  // Each list breaks one rule: a trailing blank, which encoding never emits; a parent at even
  // index 0; a leaf at odd index 1.
  const NodeList ends_blank = {Node(member(1)), std::nullopt, std::nullopt};
  const NodeList parent_at_leaf = {Node(parent(1))};
  const NodeList leaf_at_parent = {Node(member(1)), Node(member(2)), Node(member(3))};
  Bytes bad_presence = *encode(NodeList{Node(member(1))});
  bad_presence[2] = 2;  // after the list's 2-byte length prefix
  const std::pair<Bytes, const char*> cases[] = {
      {*encode(NodeList{}), "empty ratchet tree"},
      {*encode(ends_blank), "ratchet tree ends with a blank node"},
      {*encode(parent_at_leaf), "node type does not match its position"},
      {*encode(leaf_at_parent), "node type does not match its position"},
      {bad_presence, "invalid optional"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = decode_all<RatchetTree>(bytes);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
  // Encoding a default tree fails with the same text that decoding an empty list gives.
  auto empty = encode(RatchetTree());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty ratchet tree");
}

TEST(RatchetTree, ResolutionWithUnmergedLeaves) {
  //        3 (blank)
  //    1 [1]      5 (blank)
  //  A     B     C     _
  const RatchetTree tree = tree_of({Node(member(1)), Node(parent(9, {LeafIndex(1)})),
                                    Node(member(2)), std::nullopt, Node(member(3))});
  // Node 1 resolves to itself plus its unmerged leaf's node 2; blank node 3 takes its children's
  // resolutions, {1, 2} and {4}; blank leaf node 6 yields nothing.
  EXPECT_EQ(values(tree.resolution(NodeIndex(1))), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(values(tree.resolution(NodeIndex(3))), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(values(tree.resolution(NodeIndex(5))), (std::vector<std::uint32_t>{4}));
  EXPECT_TRUE(tree.resolution(NodeIndex(6)).empty());
  // Leaf C's copath child 6 resolves to nothing, so node 5 is filtered out.
  EXPECT_EQ(values(tree.filtered_direct_path(LeafIndex(2))), (std::vector<std::uint32_t>{3}));
  // Leaf 0's copath children 2 and 5 both resolve to something, so both 1 and 3 stay.
  EXPECT_EQ(values(tree.filtered_direct_path(LeafIndex(0))), (std::vector<std::uint32_t>{1, 3}));
}

TEST(RatchetTree, AddTakesLeftmostBlankAndIsUnmergedAbove) {
  // Leaves 0, 1 and 3 are occupied and leaf 2 (node 4) is blank; node 1 lists leaf 1 and node 3
  // lists leaf 3 as unmerged.
  RatchetTree tree =
      tree_of({Node(member(1)), Node(parent(9, {LeafIndex(1)})), Node(member(2)),
               Node(parent(8, {LeafIndex(3)})), std::nullopt, std::nullopt, Node(member(4))});
  const RatchetTree before = tree;
  // Leaf 2 is the leftmost blank; it goes before leaf 3 in node 3's list.
  EXPECT_EQ(tree.add_leaf(member(5)), LeafIndex(2));
  // The copy keeps its own view and shares the nodes that did not change.
  EXPECT_EQ(before.parent_node(NodeIndex(3))->unmerged_leaves,
            std::vector<LeafIndex>{LeafIndex(3)});
  EXPECT_EQ(before.leaf_node(LeafIndex(2)), nullptr);
  // Equal pointers show the copy and the changed tree share the same leaf storage for leaf 0.
  EXPECT_EQ(before.leaf_node(LeafIndex(0)), tree.leaf_node(LeafIndex(0)));
  EXPECT_NE(before, tree);
  EXPECT_EQ(tree.parent_node(NodeIndex(3))->unmerged_leaves,
            (std::vector<LeafIndex>{LeafIndex(2), LeafIndex(3)}));
  // Node 1 is not an ancestor of leaf 2, so its list stays as it was.
  EXPECT_EQ(tree.parent_node(NodeIndex(1))->unmerged_leaves, std::vector<LeafIndex>{LeafIndex(1)});
  // A full tree doubles.
  EXPECT_EQ(tree.add_leaf(member(6)), LeafIndex(4));
  EXPECT_EQ(tree.leaf_count(), 8u);
  EXPECT_EQ(tree.member_count(), 5u);
  EXPECT_TRUE(tree.is_blank(NodeIndex(7)));
}

TEST(RatchetTree, RemoveBlanksThePathAndTruncates) {
  // Five members padded to eight leaves, with leaf 4 at node 8.
  RatchetTree tree =
      tree_of({Node(member(1)), Node(parent(9)), Node(member(2)), Node(parent(8)), Node(member(3)),
               Node(parent(7)), Node(member(4)), std::nullopt, Node(member(5))});
  ASSERT_EQ(tree.leaf_count(), 8u);
  struct Step {
    std::uint32_t removed, width;
  };
  // Removing leaf 4 leaves 4 to 7 blank, so the width halves to 4; leaf 3 still holds it at 4;
  // removing leaf 3 empties the right half, giving 2; removing leaf 1 leaves 1.
  for (const Step& s : {Step{4, 4}, Step{2, 4}, Step{3, 2}, Step{1, 1}}) {
    tree.remove_leaf(LeafIndex(s.removed));
    EXPECT_EQ(tree.leaf_count(), s.width) << s.removed;
    EXPECT_EQ(tree.leaf_node(LeafIndex(s.removed)), nullptr);
  }
  EXPECT_EQ(tree.member_count(), 1u);
  // Removing the middle member of three keeps the width.
  RatchetTree three(member(1));
  three.add_leaf(member(2));
  three.add_leaf(member(3));
  // Leaf 2 still occupies the right half, so the width stays 4 while leaf 1's node 2 and its
  // direct path nodes 1 and 3 are blank.
  three.remove_leaf(LeafIndex(1));
  EXPECT_EQ(three.leaf_count(), 4u);
  EXPECT_TRUE(three.is_blank(NodeIndex(2)));
  EXPECT_TRUE(three.is_blank(NodeIndex(1)));
  EXPECT_TRUE(three.is_blank(NodeIndex(3)));
}

// Two members: B committed last, setting the root P; P's parent hash link is
// in B's leaf.
struct ChainFixture {
  // Leaf A at node 0, root P at node 1 with key 9, leaf B at node 2.
  RatchetTree tree;
  ChainFixture() {
    tree = tree_of({Node(member(1)), Node(parent(9)), Node(member(2))});
    // The second argument is P's other child, node 0, whose subtree is hashed into P's parent
    // hash.
    const Bytes ph = *tree.parent_hash(NodeIndex(1), NodeIndex(0));
    // B's leaf is re-signed at index 1 as a commit leaf carrying that hash.
    tree.update_leaf(LeafIndex(1), signed_leaf(2, LeafIndex(1), LeafNodeSource::commit(ph)));
    // update_leaf blanks the path; put P back.
    NodeList nodes = *decode_all<NodeList>(*encode(tree));
    // P is restored with the same key and empty parent hash, matching what the hash above was
    // computed from.
    nodes[1] = Node(parent(9));
    tree = tree_of(nodes);
  }
};

TEST(RatchetTree, ValidTreeVerifies) {
  ChainFixture f;
  EXPECT_TRUE(f.tree.verify(TREE_GROUP_ID).ok()) << f.tree.verify(TREE_GROUP_ID).error().text();
  EXPECT_TRUE(f.tree.verify_leaf_signature(LeafIndex(1), TREE_GROUP_ID));
  // The commit leaf is bound to the group and its index.
  EXPECT_FALSE(f.tree.verify_leaf_signature(LeafIndex(1), Bytes{1}));
  // Leaf 2 lies outside this two-leaf tree, so its check fails.
  EXPECT_FALSE(f.tree.verify_leaf_signature(LeafIndex(2), TREE_GROUP_ID));
}

// Each case changes one thing in a copy of the fixture's node list and expects verify to name that
// fault.
TEST(RatchetTree, BrokenTreesAreRefused) {
  ChainFixture f;
  NodeList base = *decode_all<NodeList>(*encode(f.tree));
  struct Case {
    const char* text;
    void (*change)(NodeList&);
  };
  const Case cases[] = {
      {"invalid parent hash", [](NodeList& n) { n[1] = Node(parent(10)); }},
      {"invalid parent hash",
       [](NodeList& n) {
         n.push_back(Node(parent(11)));
         n.push_back(Node(member(3)));
       }},
      {"unmerged leaves out of order",
       [](NodeList& n) {
         // Unmerged lists must be in ascending order, must lie under their parent, and, in the
         // next case, must name an occupied leaf; leaf 3 of the grown tree is padded blank.
         n[1] = Node(parent(9, {LeafIndex(1), LeafIndex(0)}));
       }},
      {"unmerged leaf outside its parent",
       [](NodeList& n) { n[1] = Node(parent(9, {LeafIndex(2)})); }},
      {"unmerged leaf is blank",
       [](NodeList& n) {
         n.push_back(Node(parent(11, {LeafIndex(3)})));
         n.push_back(Node(member(3)));
       }},
      {"duplicate encryption key", [](NodeList& n) { n[1] = Node(parent(1)); }},
      {"invalid leaf signature",
       // Leaf 0 is inside the parent hash; leaf 1's signature is not.
       [](NodeList& n) { std::get<LeafNode>(n[2]->value()).signature[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    NodeList nodes = base;
    c.change(nodes);
    const RatchetTree tree = tree_of(nodes);
    auto r = tree.verify(TREE_GROUP_ID);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Each byte in turn gets two bits flipped; a result that still decodes must survive hashing and
// resolution and then fail verify.
TEST(RatchetTree, ChangedBytesDecodeOrFailCleanly) {
  // A changed tree is refused when decoded or checked, never crashes.
  ChainFixture f;
  const Bytes bytes = *encode(f.tree);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Bytes changed = bytes;
    changed[i] ^= 0x81;
    auto tree = decode_all<RatchetTree>(changed);
    if (!tree) continue;
    (void)tree->tree_hash();
    for (std::uint32_t x = 0; x < tree->node_count(); ++x) (void)tree->resolution(NodeIndex(x));
    EXPECT_FALSE(tree->verify(TREE_GROUP_ID)) << i;
  }
}

// In `with` node 2 holds B; in `without` the list ends on P, so node 2 is a padded blank leaf.
TEST(RatchetTree, OriginalSiblingHashLeavesOutUnmergedLeaves) {
  // P lists leaf 1 as unmerged: the sibling subtree is hashed with it blank.
  const RatchetTree with =
      tree_of({Node(member(1)), Node(parent(9, {LeafIndex(1)})), Node(member(2))});
  const RatchetTree without = tree_of({Node(member(1)), Node(parent(9, {LeafIndex(1)}))});
  // The plain tree hashes of node 2 differ, but with leaf 1 left out as unmerged both parent
  // hashes see node 2 as blank and agree.
  EXPECT_NE(with.tree_hash(NodeIndex(2)), without.tree_hash(NodeIndex(2)));
  EXPECT_EQ(*with.parent_hash(NodeIndex(1), NodeIndex(2)),
            *without.parent_hash(NodeIndex(1), NodeIndex(2)));
  // Node 3 is outside the tree and not a child of node 1, so both pairs are refused.
  EXPECT_FALSE(with.parent_hash(NodeIndex(1), NodeIndex(3)));
  EXPECT_FALSE(with.parent_hash(NodeIndex(3), NodeIndex(1)));
}

}  // namespace
}  // namespace pt::mls
