/*
 * Runs the TreeKEM path operations on a RatchetTree. A committer derives a chain of path secrets
 * and node keys (create_path), then encrypts each secret to the resolution of its copath child
 * (encrypt_path). A receiver merges the sender's UpdatePath into its tree (merge_update_path),
 * then decrypts the one secret addressed to it and re-derives the keys from there upward
 * (decrypt_update_path, derive_path_keys). Changes are made on a copy of the tree that is moved
 * into the caller's only when every step succeeds. Encryption and decryption walk the same
 * recipients list, so a ciphertext's position identifies its recipient.
 */
#include "mls/treekem.h"

#include <algorithm>
#include <set>

#include "common/crypto.h"

namespace pt::mls {

namespace {

// The child of `parent` that is not above `leaf`.
NodeIndex copath_child(NodeIndex parent, LeafIndex leaf) {
  const NodeIndex l = left(parent);
  // A node is its own subtree, so a leaf in the left half selects the right child, and vice versa.
  return in_subtree(to_node(leaf), l) ? right(parent) : l;
}

// The nodes a path secret of `node` is encrypted to: the resolution of its
// copath child without the excluded leaves.
std::vector<NodeIndex> recipients(const RatchetTree& tree, LeafIndex sender, NodeIndex node,
                                  const std::vector<LeafIndex>& excluded) {
  std::vector<NodeIndex> out = tree.resolution(copath_child(node, sender));
  std::erase_if(out, [&](NodeIndex x) {
    // Only leaf entries can be excluded; parent nodes in the resolution are kept.
    return is_leaf(x) && std::find(excluded.begin(), excluded.end(), to_leaf(x)) != excluded.end();
  });
  return out;
}

// Blanks the direct path of `leaf`, sets the path nodes with `keys`, no
// unmerged leaves and their parent hashes, top down, and gives the parent hash
// the leaf carries.
Result<Bytes> set_path_nodes(RatchetTree& tree, LeafIndex leaf, const std::vector<NodeIndex>& nodes,
                             const std::vector<Bytes>& keys) {
  // The whole direct path is blanked first, including nodes that the filtered `nodes` skips, which
  // stay blank.
  for (NodeIndex p : direct_path(to_node(leaf), tree.leaf_count())) tree.blank_parent(p);
  Bytes above;  // the parent hash of the next path node up; empty at the top
  // Walks top-down so each node stores the parent hash of the node above it, which needs that node
  // already set. The top node gets an empty hash. `keys` must be as long as `nodes`.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    tree.set_parent(nodes[i], ParentNode{keys[i], std::move(above), {}});
    // Computed after set_parent, because parent_hash reads the node just stored.
    PT_ASSIGN_OR_RETURN(above, tree.parent_hash(nodes[i], copath_child(nodes[i], leaf)));
  }
  return above;
}

Status expect_path_length(const RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                          std::vector<NodeIndex>& nodes) {
  nodes = tree.filtered_direct_path(sender);
  if (nodes.size() != path.nodes.size()) {
    return Error::other("update path length does not match the filtered direct path");
  }
  return {};
}

// Refuses a path whose keys already appear in the tree or repeat.
Status expect_new_keys(const RatchetTree& tree, const UpdatePath& path) {
  // Inserting each path key into one set catches keys already in the tree and repeats within the
  // path itself.
  std::set<Bytes> seen;
  for (std::uint32_t x = 0; x < tree.node_count(); ++x) {
    if (const Bytes* key = tree.encryption_key(NodeIndex(x))) seen.insert(*key);
  }
  if (!seen.insert(path.leaf_node.encryption_key).second) {
    return Error::other("update path key already in the tree");
  }
  for (const UpdatePathNode& node : path.nodes) {
    if (!seen.insert(node.encryption_key).second) {
      return Error::other("update path key already in the tree");
    }
  }
  return {};
}

}  // namespace

Result<hpke::KeyPair> node_key_pair(ByteView path_secret) {
  PT_ASSIGN_OR_RETURN(const Secret node_secret, derive_secret(path_secret, "node"));
  return hpke::derive_key_pair(node_secret);
}

Result<Secret> next_path_secret(ByteView path_secret) { return derive_secret(path_secret, "path"); }

// The joiner's secret is the one at the lowest common ancestor with the committer. The result is
// null when that ancestor was filtered out of the path, or when the joiner is the committer.
const Secret* CommitPath::path_secret_for(LeafIndex joiner) const {
  const NodeIndex ancestor = common_ancestor(to_node(joiner), to_node(leaf));
  const auto it = std::find(nodes.begin(), nodes.end(), ancestor);
  if (it == nodes.end() || joiner == leaf) return nullptr;
  return &path_secrets[static_cast<std::size_t>(it - nodes.begin())];
}

Result<CommitPath> create_path(RatchetTree& tree, const PathParams& params) {
  if (!tree.leaf_node(params.own_leaf)) return Error::other("own leaf is blank");
  CommitPath out;
  out.leaf = params.own_leaf;
  out.nodes = tree.filtered_direct_path(params.own_leaf);

  Secret secret = params.leaf_secret;
  // An empty leaf secret is replaced with HASH_SIZE random bytes.
  if (secret.empty()) {
    secret = Secret(HASH_SIZE);
    PT_TRY(crypto::random_fill({secret.data(), secret.size()}));
  }
  PT_ASSIGN_OR_RETURN(hpke::KeyPair leaf_keys, node_key_pair(secret));
  std::vector<Bytes> keys;
  for (NodeIndex node : out.nodes) {
    // Secrets chain from the leaf upward. Example: with two path nodes, leaf secret s0 gives s1
    // and s2 to the nodes, and s3 becomes the commit secret.
    PT_ASSIGN_OR_RETURN(secret, next_path_secret(secret));
    PT_ASSIGN_OR_RETURN(hpke::KeyPair pair, node_key_pair(secret));
    out.path_secrets.push_back(secret);
    out.private_keys[node] = std::move(pair.private_key);
    keys.push_back(pair.public_key);
    // Ciphertexts stay empty here; encrypt_path fills them in later.
    out.update_path.nodes.push_back(UpdatePathNode{std::move(pair.public_key), {}});
  }
  PT_ASSIGN_OR_RETURN(out.commit_secret, next_path_secret(secret));

  // Working on a copy leaves `tree` unchanged if any later step fails.
  RatchetTree next = tree;
  PT_ASSIGN_OR_RETURN(Bytes leaf_parent_hash, set_path_nodes(next, out.leaf, out.nodes, keys));
  LeafNode leaf = params.leaf_template;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.leaf_node_source = LeafNodeSource::commit(std::move(leaf_parent_hash));
  // Clears the old signature before building the tbs for the new one.
  leaf.signature.clear();
  PT_ASSIGN_OR_RETURN(const Bytes tbs, leaf_node_tbs(leaf, params.group_id, out.leaf));
  PT_ASSIGN_OR_RETURN(leaf.signature,
                      sign_with_label(params.signature_private_key, LEAF_NODE_TBS_LABEL, tbs));
  // Set after the path nodes, because the leaf carries the parent hash they produce.
  next.set_leaf(out.leaf, leaf);
  out.private_keys[to_node(out.leaf)] = std::move(leaf_keys.private_key);
  out.update_path.leaf_node = std::move(leaf);
  tree = std::move(next);
  return out;
}

Status encrypt_path(const RatchetTree& tree, CommitPath& path,
                    const std::vector<LeafIndex>& excluded, ByteView group_context) {
  if (path.update_path.nodes.size() != path.nodes.size() ||
      path.path_secrets.size() != path.nodes.size()) {
    return Error::other("commit path is incomplete");
  }
  // Secret i is sealed to each recipient of path node i in resolution order; decrypt_update_path
  // selects a ciphertext by that same position.
  for (std::size_t i = 0; i < path.nodes.size(); ++i) {
    std::vector<HpkeCiphertext> sealed;
    for (NodeIndex r : recipients(tree, path.leaf, path.nodes[i], excluded)) {
      const Bytes* key = tree.encryption_key(r);
      if (!key) return Error::other("blank node in a resolution");
      PT_ASSIGN_OR_RETURN(
          HpkeCiphertext ct,
          encrypt_with_label(*key, UPDATE_PATH_NODE_LABEL, group_context, path.path_secrets[i]));
      sealed.push_back(std::move(ct));
    }
    path.update_path.nodes[i].encrypted_path_secret = std::move(sealed);
  }
  return {};
}

Status merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                         ByteView group_id) {
  const LeafNode* old = tree.leaf_node(sender);
  if (!old) return Error::other("update path from a blank leaf");
  std::vector<NodeIndex> nodes;
  PT_TRY(expect_path_length(tree, sender, path, nodes));
  const LeafNode& leaf = path.leaf_node;
  if (leaf.leaf_node_source.type() != LeafNodeSourceType::Commit) {
    return Error::other("update path leaf is not a commit leaf");
  }
  // A commit leaf must bring a fresh encryption key.
  if (leaf.encryption_key == old->encryption_key) {
    return Error::other("update path leaf keeps its encryption key");
  }
  PT_TRY(expect_new_keys(tree, path));

  std::vector<Bytes> keys;
  for (const UpdatePathNode& node : path.nodes) keys.push_back(node.encryption_key);
  RatchetTree next = tree;
  // Recomputes the parent hashes on a copy and requires the leaf's stored hash to match the one
  // produced for it.
  PT_ASSIGN_OR_RETURN(const Bytes leaf_parent_hash, set_path_nodes(next, sender, nodes, keys));
  if (*leaf.parent_hash() != leaf_parent_hash) {
    return Error::other("update path parent hash does not match");
  }
  next.set_leaf(sender, leaf);
  // The signature is checked on the merged copy, under the sender's index and the group id.
  if (!next.verify_leaf_signature(sender, group_id)) {
    return Error::other("invalid update path leaf signature");
  }
  tree = std::move(next);
  return {};
}

void prune_private_keys(const RatchetTree& tree, PathPrivateKeys& keys) {
  std::erase_if(keys, [&](const auto& entry) {
    // Drops keys for nodes that are outside the tree or blank.
    return entry.first.value() >= tree.node_count() || tree.is_blank(entry.first);
  });
}

// `start` must be on the sender's filtered direct path. From there upward, each derived public key
// must equal the key in `tree`, so the path must already be merged. The commit secret is the
// secret one step past the top node.
Result<DerivedPath> derive_path_keys(const RatchetTree& tree, LeafIndex sender, NodeIndex start,
                                     ByteView path_secret) {
  if (!tree.leaf_node(sender)) return Error::other("update path from a blank leaf");
  const std::vector<NodeIndex> nodes = tree.filtered_direct_path(sender);
  auto it = std::find(nodes.begin(), nodes.end(), start);
  if (it == nodes.end()) return Error::other("node is not on the update path");
  DerivedPath out;
  Secret secret(path_secret);
  for (; it != nodes.end(); ++it) {
    PT_ASSIGN_OR_RETURN(hpke::KeyPair pair, node_key_pair(secret));
    const Bytes* key = tree.encryption_key(*it);
    if (!key || *key != pair.public_key) {
      return Error::other("derived public key does not match the update path");
    }
    out.private_keys[*it] = std::move(pair.private_key);
    PT_ASSIGN_OR_RETURN(secret, next_path_secret(secret));
  }
  out.commit_secret = std::move(secret);
  return out;
}

Result<ReceivedPath> decrypt_update_path(const RatchetTree& tree, LeafIndex sender,
                                         const UpdatePath& path, LeafIndex own_leaf,
                                         const PathPrivateKeys& own_keys,
                                         const std::vector<LeafIndex>& excluded,
                                         ByteView group_context) {
  if (!tree.leaf_node(sender)) return Error::other("update path from a blank leaf");
  if (own_leaf == sender) return Error::other("update path from the own leaf");
  std::vector<NodeIndex> nodes;
  PT_TRY(expect_path_length(tree, sender, path, nodes));
  const NodeIndex own = to_node(own_leaf);

  // Path nodes run upward, so the first one whose subtree holds the own leaf is the lowest, and
  // its copath child's resolution is the recipient list that covers us.
  std::optional<std::size_t> k;  // the path node whose copath subtree holds the own leaf
  std::vector<NodeIndex> holders;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::vector<NodeIndex> to = recipients(tree, sender, nodes[i], excluded);
    // The ciphertext count is checked at every path node, not only at the one used.
    if (path.nodes[i].encrypted_path_secret.size() != to.size()) {
      return Error::other("update path ciphertext count does not match the resolution");
    }
    if (!k && in_subtree(own, nodes[i])) {
      k = i;
      holders = to;
    }
  }
  if (!k) return Error::other("own leaf is not below the update path");
  // The own leaf when it is unmerged there, else the one node above it.
  auto holder = std::find(holders.begin(), holders.end(), own);
  if (holder == holders.end()) {
    holder = std::find_if(holders.begin(), holders.end(),
                          [&](NodeIndex x) { return in_subtree(own, x); });
  }
  if (holder == holders.end()) return Error::other("update path holds no secret for this member");
  const auto key = own_keys.find(*holder);
  if (key == own_keys.end()) return Error::other("no private key for the update path");
  const HpkeCiphertext& ct =
      path.nodes[*k].encrypted_path_secret[static_cast<std::size_t>(holder - holders.begin())];

  ReceivedPath out;
  out.node = nodes[*k];
  auto opened = decrypt_with_label(key->second, UPDATE_PATH_NODE_LABEL, group_context,
                                   ct.kem_output, ct.ciphertext);
  if (!opened) return opened.error().context("update path: ");
  out.path_secret = std::move(opened).take();
  PT_ASSIGN_OR_RETURN(DerivedPath derived,
                      derive_path_keys(tree, sender, out.node, out.path_secret));
  out.commit_secret = std::move(derived.commit_secret);
  out.private_keys = own_keys;
  // Old keys on the sender's direct path are dropped and keys for blank nodes pruned, then the
  // newly derived keys are added.
  for (NodeIndex p : direct_path(to_node(sender), tree.leaf_count())) out.private_keys.erase(p);
  prune_private_keys(tree, out.private_keys);
  for (auto& [node, secret] : derived.private_keys) out.private_keys[node] = std::move(secret);
  return out;
}

Result<PathPrivateKeys> derive_joiner_keys(const RatchetTree& tree, LeafIndex committer,
                                           LeafIndex own_leaf, ByteView path_secret) {
  // Starts at the same common ancestor that path_secret_for uses to pick the joiner's secret.
  const NodeIndex start = common_ancestor(to_node(own_leaf), to_node(committer));
  PT_ASSIGN_OR_RETURN(DerivedPath derived, derive_path_keys(tree, committer, start, path_secret));
  return std::move(derived.private_keys);
}

}  // namespace pt::mls
