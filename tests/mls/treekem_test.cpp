/*
 * Drives TreeKEM end to end with a simulated group that holds one public RatchetTree and each
 * member's private path keys. On every commit, each other member merges the UpdatePath into its
 * own copy of the old tree, must reach the committer's tree, decrypts, and must recover the same
 * commit secret; members added with that commit instead derive keys from the path secret of their
 * Welcome. check_invariant then confirms each member holds exactly the private keys its position
 * gives it. Further tests pin down which nodes get ciphertexts, how the leaf secret starts the
 * secret chain, and the error for each altered path, context, key or sender.
 */
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "mls/messages.h"
#include "mls/test_support.h"

namespace pt::mls {
namespace {

// Used both for leaf signatures on commit leaves and inside the group context, so senders and
// receivers must agree on it.
const Bytes KEM_GROUP_ID = to_bytes("treekem test group");

// Keys maps node indices to private keys; the signature key is the raw seed used for signing.
struct Person {
  Secret signature_key;  // Ed25519 seed
  LeafNode leaf;
  PathPrivateKeys keys;
};

// A key-package leaf with fresh keys; `n` makes the signature key distinct.
Person make_person(std::uint8_t n, Secret& encryption_private) {
  // Only the signature key follows from n; the HPKE pair is fresh on each call, and its private
  // half is handed back through the out parameter.
  Person p;
  Bytes32 seed{};
  seed.fill(n);
  p.signature_key = Secret(ByteView(seed));
  const Bytes32 pub = *crypto::ed25519_public(seed);
  hpke::KeyPair enc = *hpke::generate_key_pair();
  encryption_private = enc.private_key;
  p.leaf.encryption_key = enc.public_key;
  p.leaf.signature_key = Bytes(pub.begin(), pub.end());
  p.leaf.credential = Credential::basic({n});
  p.leaf.capabilities.versions = {ProtocolVersion::Mls10};
  p.leaf.capabilities.cipher_suites = {CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519};
  p.leaf.capabilities.credentials = {CredentialType::Basic};
  p.leaf.leaf_node_source = LeafNodeSource::key_package(Lifetime{0, ~0ull});
  // Signed with an empty group id at index 0, as a key-package leaf.
  const Bytes tbs = *leaf_node_tbs(p.leaf, {}, LeafIndex(0));
  p.leaf.signature = *sign_with_label(p.signature_key, "LeafNodeTBS", tbs);
  return p;
}

// A group's public tree and every member's private tree state. Each commit is
// merged and decrypted by every other member, who must reach the committer's
// tree and commit secret.
class Sim {
 public:
  // The creator starts at leaf 0 holding only its leaf key; next_ gives each new person a distinct
  // signature seed.
  explicit Sim(int members) {
    Secret priv;
    Person creator = make_person(next_++, priv);
    tree = RatchetTree(creator.leaf);
    creator.keys[NodeIndex(0)] = priv;
    people.emplace(LeafIndex(0), std::move(creator));
    for (int i = 1; i < members; ++i) add();
  }

  // A member added by a commit without path: it knows its leaf key only.
  LeafIndex add() {
    Secret priv;
    Person p = make_person(next_++, priv);
    // add_leaf takes the leftmost blank leaf, so after a removal the freed slot is reused and the
    // person at that index is replaced.
    const LeafIndex at = tree.add_leaf(p.leaf);
    p.keys[to_node(at)] = priv;
    people.insert_or_assign(at, std::move(p));
    return at;
  }

  void remove(LeafIndex leaf) {
    tree.remove_leaf(leaf);
    people.erase(leaf);
    // The removal blanks the leaf's path, so every remaining member's keys are pruned against the
    // new tree to keep check_invariant's counts exact.
    for (auto& [_, p] : people) prune_private_keys(tree, p.keys);
  }

  // Epoch 7 is fixed; the tree hash is taken from the current tree, so after create_path it covers
  // the new path, and receivers who merged first hash the same tree.
  Bytes context() const {
    GroupContext gc;
    gc.group_id = KEM_GROUP_ID;
    gc.epoch = 7;
    gc.tree_hash = tree.tree_hash();
    return *encode(gc);
  }

  // `sender` commits a fresh path; `added` came with this commit and take
  // their keys from the path secret of their Welcome.
  std::optional<CommitPath> commit(LeafIndex sender, const std::vector<LeafIndex>& added = {},
                                   Secret leaf_secret = {}) {
    // Each receiver starts from this pre-commit snapshot, since create_path and encrypt_path
    // change the shared tree.
    const RatchetTree before = tree;
    Person& committer = people.at(sender);
    PathParams params{sender, std::move(leaf_secret), committer.leaf, committer.signature_key,
                      KEM_GROUP_ID};
    auto made = create_path(tree, params);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return std::nullopt;
    CommitPath path = made.take();
    const Bytes ctx = context();
    // Members listed in added get no ciphertext; they are served below from the path secret at
    // their common ancestor with the sender.
    const Status sealed = encrypt_path(tree, path, added, ctx);
    EXPECT_TRUE(sealed) << sealed.error().text();
    for (auto& [leaf, p] : people) {
      if (leaf == sender) continue;
      if (std::find(added.begin(), added.end(), leaf) != added.end()) {
        const Secret* secret = path.path_secret_for(leaf);
        EXPECT_NE(secret, nullptr);
        if (!secret) continue;
        auto keys = derive_joiner_keys(tree, sender, leaf, *secret);
        EXPECT_TRUE(keys) << keys.error().text();
        if (keys) p.keys.merge(*keys);
        continue;
      }
      RatchetTree mine = before;
      const Status merged = merge_update_path(mine, sender, path.update_path, KEM_GROUP_ID);
      EXPECT_TRUE(merged) << merged.error().text();
      // The receiver's merge must yield exactly the committer's tree before decryption is tried.
      EXPECT_EQ(mine, tree);
      auto got = decrypt_update_path(mine, sender, path.update_path, leaf, p.keys, added, ctx);
      EXPECT_TRUE(got) << "leaf " << leaf.value() << ": " << got.error().text();
      if (!got) continue;
      EXPECT_EQ(got->commit_secret, path.commit_secret);
      p.keys = std::move(got->private_keys);
    }
    // The committer's keys and leaf are replaced only after all others have processed the path,
    // because the loop above skips the sender.
    committer.keys = path.private_keys;
    committer.leaf = path.update_path.leaf_node;
    check_invariant();
    return path;
  }

  // Each member holds the keys of its leaf and of exactly those non-blank
  // nodes of its direct path where it is not unmerged, each matching the tree.
  void check_invariant() const {
    for (const auto& [leaf, p] : people) {
      PathPrivateKeys expected_nodes;
      std::size_t expected = 1;
      EXPECT_TRUE(p.keys.count(to_node(leaf))) << "leaf " << leaf.value();
      for (NodeIndex n : direct_path(to_node(leaf), tree.leaf_count())) {
        const ParentNode* node = tree.parent_node(n);
        const bool held =
            node && std::find(node->unmerged_leaves.begin(), node->unmerged_leaves.end(), leaf) ==
                        node->unmerged_leaves.end();
        EXPECT_EQ(p.keys.count(n) == 1, held) << "leaf " << leaf.value() << " node " << n.value();
        expected += held ? 1 : 0;
      }
      EXPECT_EQ(p.keys.size(), expected) << "leaf " << leaf.value();
      for (const auto& [n, priv] : p.keys) {
        const Bytes* pub = tree.encryption_key(n);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(*x25519_public(priv), *pub) << "leaf " << leaf.value() << " node " << n.value();
      }
    }
  }

  RatchetTree tree;
  std::map<LeafIndex, Person> people;

 private:
  std::uint8_t next_ = 1;
};

TEST(TreeKem, FiveMembersWithABlankAndAnUnmergedLeafEachDecryptAFreshPath) {
  // After the first commit, removing leaf 1 leaves node 1 with a blank copath child, so the next
  // commit from leaf 0 skips it.
  Sim sim(6);  // leaves 0 to 5 of 8, no parent set
  ASSERT_TRUE(sim.commit(LeafIndex(0)));
  sim.remove(LeafIndex(1));
  ASSERT_TRUE(sim.commit(LeafIndex(0)));  // sets 3 and 7; node 1 stays blank
  EXPECT_TRUE(sim.tree.is_blank(NodeIndex(1)));
  // The freed leaf 1 is reused and becomes unmerged at the non-blank nodes 3 and 7.
  EXPECT_EQ(sim.add(), LeafIndex(1));  // unmerged at 3 and 7
  sim.remove(LeafIndex(5));
  // Leaf 4's path is 9, 11, 7; nodes 9 and 11 have blank copath children (leaf 5, leaves 6 and 7)
  // and are filtered out.
  const auto removal = sim.commit(LeafIndex(4));  // only the root: 9 and 11 cover blanks
  ASSERT_TRUE(removal);
  EXPECT_EQ(values(removal->nodes), (std::vector<std::uint32_t>{7}));
  // The root's secret goes to node 3 and to leaf 1, unmerged there.
  EXPECT_EQ(removal->update_path.nodes[0].encrypted_path_secret.size(), 2u);

  ASSERT_EQ(sim.tree.member_count(), 5u);
  ASSERT_EQ(sim.tree.leaf_count(), 8u);
  EXPECT_TRUE(sim.tree.is_blank(NodeIndex(10)));
  ASSERT_NE(sim.tree.parent_node(NodeIndex(3)), nullptr);
  EXPECT_EQ(sim.tree.parent_node(NodeIndex(3))->unmerged_leaves,
            (std::vector<LeafIndex>{LeafIndex(1)}));
  // Every member commits on its own copy of the same state, so each sender position is tried once.
  for (const auto& [leaf, _] : sim.people) {
    SCOPED_TRACE("committer " + std::to_string(leaf.value()));
    Sim copy = sim;
    EXPECT_TRUE(copy.commit(leaf));
  }
}

// Three members fill leaves 0 to 2 of four; the first commit sets nodes 1 and 3.
TEST(TreeKem, LeavesAddedByTheCommitGetNoCiphertextAndJoinFromTheirPathSecret) {
  Sim sim(3);
  ASSERT_TRUE(sim.commit(LeafIndex(0)));
  const LeafIndex a = sim.add();
  const LeafIndex b = sim.add();  // extends the tree to 8 leaves
  ASSERT_EQ(a, LeafIndex(3));
  ASSERT_EQ(b, LeafIndex(4));
  const RatchetTree before = sim.tree;
  const auto path = sim.commit(LeafIndex(0), {a, b});
  ASSERT_TRUE(path);
  // Node 3 goes to leaf 2 only (leaf 3 is new); node 7's copath holds only
  // leaf 4, so it stays on the path with no ciphertext.
  EXPECT_EQ(values(path->nodes), (std::vector<std::uint32_t>{1, 3, 7}));
  // Node 1's secret goes to leaf 1 alone; the checks only cover nodes 3 and 7.
  EXPECT_EQ(path->update_path.nodes[1].encrypted_path_secret.size(), 1u);
  EXPECT_EQ(path->update_path.nodes[2].encrypted_path_secret.size(), 0u);
  // Leaf 3 meets leaf 0 at node 3 (second path secret) and leaf 4 meets it at the root 7 (third).
  EXPECT_EQ(path->path_secret_for(a), &path->path_secrets[1]);
  EXPECT_EQ(path->path_secret_for(b), &path->path_secrets[2]);

  // The UpdatePath itself holds nothing a new member can open.
  RatchetTree merged = before;
  ASSERT_TRUE(merge_update_path(merged, LeafIndex(0), path->update_path, KEM_GROUP_ID));
  // A new member trying the normal decrypt finds no ciphertext addressed to it.
  const auto got = decrypt_update_path(merged, LeafIndex(0), path->update_path, a,
                                       sim.people.at(a).keys, {a, b}, sim.context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update path holds no secret for this member");
}

TEST(TreeKem, TheLeafSecretStartsThePathChain) {
  // A fixed leaf secret of HASH_SIZE bytes makes the chain reproducible: leaf key from the leaf
  // secret, first path secret one step on, commit secret one step past the last path secret.
  const Secret leaf_secret(Bytes(HASH_SIZE, 0x5a));
  const Secret first = *next_path_secret(leaf_secret);
  Sim two(2);
  const auto path = two.commit(LeafIndex(1), {}, leaf_secret);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->update_path.leaf_node.encryption_key, node_key_pair(leaf_secret)->public_key);
  ASSERT_EQ(path->path_secrets.size(), 1u);
  EXPECT_EQ(path->path_secrets[0], first);
  EXPECT_EQ(path->commit_secret, *next_path_secret(first));

  // Alone in the group: no path nodes, the commit secret follows the leaf.
  Sim one(1);
  // With one member there are no path nodes, so the commit secret is the first step from the leaf
  // secret.
  const auto alone = one.commit(LeafIndex(0), {}, leaf_secret);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->nodes.empty());
  EXPECT_EQ(alone->commit_secret, first);
}

// A path from leaf 1 to a group of four whose left half was set by leaf 0;
// leaf 3 receives it through node 3, whose copath child 5 is blank.
struct Received {
  RatchetTree before;
  RatchetTree after;
  UpdatePath path;
  PathPrivateKeys keys;  // leaf 3's
  Bytes context;
};

// Four members; leaf 0's commit sets nodes 1 and 3. Leaf 3's keys are copied before leaf 1 builds
// its path outside the Sim, so the people map is never updated for it.
Received received_path() {
  Sim sim(4);
  EXPECT_TRUE(sim.commit(LeafIndex(0)));
  Received r;
  r.before = sim.tree;
  r.keys = sim.people.at(LeafIndex(3)).keys;
  const Person& sender = sim.people.at(LeafIndex(1));
  auto made =
      create_path(sim.tree, {LeafIndex(1), {}, sender.leaf, sender.signature_key, KEM_GROUP_ID});
  EXPECT_TRUE(made);
  r.context = sim.context();
  EXPECT_TRUE(encrypt_path(sim.tree, *made, {}, r.context));
  r.after = sim.tree;
  r.path = made->update_path;
  return r;
}

TEST(TreeKem, ChangedPathsAndWrongKeysAreRefused) {
  const Received good = received_path();
  ASSERT_EQ(good.path.nodes.size(), 2u);
  // Node 3's copath child 5 is blank, so its resolution is leaves 2 and 3 and it gets two
  // ciphertexts.
  ASSERT_EQ(good.path.nodes[1].encrypted_path_secret.size(), 2u);  // leaves 2 and 3

  const auto each_ciphertext = [](UpdatePath& p, const std::function<void(HpkeCiphertext&)>& f) {
    for (HpkeCiphertext& ct : p.nodes[1].encrypted_path_secret) f(ct);
  };
  // at_merge says whether merge_update_path or decrypt_update_path must refuse the change.
  struct Case {
    const char* name;
    std::function<void(Received&)> change;
    bool at_merge;
    std::string error;  // the whole text, or its start for decryption failures
  };
  // Merge failures cover structure, parent hash, leaf signature, reused or duplicate keys and leaf
  // source; decrypt failures cover ciphertext count, tampered HPKE output, context and the
  // receiver's own keys.
  const std::vector<Case> cases = {
      {"node missing", [](Received& r) { r.path.nodes.pop_back(); }, true,
       "update path length does not match the filtered direct path"},
      {"node key changed",
       [](Received& r) { r.path.nodes[0].encryption_key = *x25519_public(Secret(Bytes(32, 9))); },
       true, "update path parent hash does not match"},
      {"leaf signature broken", [](Received& r) { r.path.leaf_node.signature[0] ^= 1; }, true,
       "invalid update path leaf signature"},
      {"leaf key kept",
       [](Received& r) {
         r.path.leaf_node.encryption_key = r.before.leaf_node(LeafIndex(1))->encryption_key;
       },
       true, "update path leaf keeps its encryption key"},
      {"key already in the tree",
       [](Received& r) { r.path.nodes[1].encryption_key = *r.before.encryption_key(NodeIndex(4)); },
       true, "update path key already in the tree"},
      {"leaf from a key package",
       [](Received& r) {
         r.path.leaf_node.leaf_node_source = LeafNodeSource::key_package(Lifetime{0, 1});
       },
       true, "update path leaf is not a commit leaf"},
      {"ciphertext missing", [](Received& r) { r.path.nodes[1].encrypted_path_secret.pop_back(); },
       false, "update path ciphertext count does not match the resolution"},
      {"ciphertext changed",
       [&](Received& r) {
         each_ciphertext(r.path, [](HpkeCiphertext& c) { c.ciphertext[3] ^= 1; });
       },
       false, "update path: "},
      {"kem output changed",
       [&](Received& r) {
         each_ciphertext(r.path, [](HpkeCiphertext& c) { c.kem_output[0] ^= 1; });
       },
       false, "update path: "},
      {"other group context", [](Received& r) { r.context.back() ^= 1; }, false, "update path: "},
      {"wrong own key", [](Received& r) { r.keys[NodeIndex(6)] = Secret(Bytes(32, 7)); }, false,
       "update path: "},
      {"no own key", [](Received& r) { r.keys.erase(NodeIndex(6)); }, false,
       "no private key for the update path"},
      {"secret that does not fit the keys",
       [](Received& r) {
         // A well-formed ciphertext of some other secret to leaf 3 opens fine, but the keys
         // derived from it do not match node 3's public key.
         const Bytes* to = r.before.encryption_key(NodeIndex(6));
         r.path.nodes[1].encrypted_path_secret[1] =
             *encrypt_with_label(*to, UPDATE_PATH_NODE_LABEL, r.context, Secret(Bytes(32, 1)));
       },
       false, "derived public key does not match the update path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received r = good;
    c.change(r);
    RatchetTree tree = r.before;
    const Status merged = merge_update_path(tree, LeafIndex(1), r.path, KEM_GROUP_ID);
    if (c.at_merge) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().text(), c.error);
      // A refused merge must leave the tree as it was.
      EXPECT_EQ(tree, r.before);  // unchanged
      continue;
    }
    ASSERT_TRUE(merged) << merged.error().text();
    const auto got =
        decrypt_update_path(tree, LeafIndex(1), r.path, LeafIndex(3), r.keys, {}, r.context);
    ASSERT_FALSE(got);
    // Decryption errors are matched only by their prefix, since their text continues past it.
    EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
  }

  // The unchanged path still works.
  RatchetTree tree = good.before;
  ASSERT_TRUE(merge_update_path(tree, LeafIndex(1), good.path, KEM_GROUP_ID));
  EXPECT_EQ(tree, good.after);
  EXPECT_TRUE(decrypt_update_path(tree, LeafIndex(1), good.path, LeafIndex(3), good.keys, {},
                                  good.context));
}

TEST(TreeKem, SecretsMustComeFromAMemberAndMatchTheTree) {
  const Received r = received_path();
  // Leaf 0 as a joiner: node 1 is its common ancestor with leaf 1.
  const auto wrong = derive_joiner_keys(r.after, LeafIndex(1), LeafIndex(0), Secret(Bytes(32, 3)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "derived public key does not match the update path");

  // Leaf 9 is outside the four-leaf tree and counts as blank.
  const auto outside =
      derive_joiner_keys(r.after, LeafIndex(9), LeafIndex(0), Secret(Bytes(32, 3)));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "update path from a blank leaf");
  // A sender outside the tree, or equal to the receiver, is refused before any decryption.
  for (const auto& [sender, text] : {std::pair{9u, "update path from a blank leaf"},
                                     std::pair{3u, "update path from the own leaf"}}) {
    const auto got = decrypt_update_path(r.after, LeafIndex(sender), r.path, LeafIndex(3), r.keys,
                                         {}, r.context);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), text);
  }
}

}  // namespace
}  // namespace pt::mls
