// TreeKEM (RFC 9420 sections 7.4 to 7.9): the path a committer sets in the
// ratchet tree and sends as an UpdatePath, and the other side, merging a
// received UpdatePath and decrypting the path secret meant for this member.
//
// A member's private tree state is a map from node to HPKE private key: its
// own leaf and the parents on its direct path whose path secrets it learned.
// Private keys and path secrets stay in `Secret`s and never enter an error.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/messages_framing.h"
#include "mls/tree.h"
#include "mls/tree_math.h"

namespace pt::mls {

using PathPrivateKeys = std::map<NodeIndex, Secret>;

inline constexpr std::string_view UPDATE_PATH_NODE_LABEL = "UpdatePathNode";

// The node key pair of a path secret: DeriveKeyPair(DeriveSecret(s, "node")).
Result<hpke::KeyPair> node_key_pair(ByteView path_secret);
// The next path secret up the path: DeriveSecret(s, "path"). After the last
// node of a path this is the commit secret.
Result<Secret> next_path_secret(ByteView path_secret);

// What a committer chooses for its path.
struct PathParams {
  LeafIndex own_leaf;
  // The leaf secret; empty for a fresh random one (given only in tests).
  Secret leaf_secret;
  // The new own leaf: its credential, signature key, capabilities and
  // extensions are kept; encryption key, source and signature are set here.
  LeafNode leaf_template;
  Secret signature_private_key;  // the Ed25519 seed that signs the new leaf
  Bytes group_id;
};

// A committer's new path: after `create_path` the tree holds it and
// `update_path` has the leaf and the node keys; after `encrypt_path` it also
// has the encrypted path secrets.
struct CommitPath {
  LeafIndex leaf;
  std::vector<NodeIndex> nodes;      // the filtered direct path, leaf upwards
  std::vector<Secret> path_secrets;  // one per node of `nodes`
  Secret commit_secret;
  // The own leaf and every node of `nodes`: the committer's whole private
  // state once the commit is merged.
  PathPrivateKeys private_keys;
  UpdatePath update_path;

  // The path secret a new member at `joiner` gets in its Welcome: the one of
  // the lowest common ancestor of its leaf and the committer's; null when that
  // node is not on the path.
  const Secret* path_secret_for(LeafIndex joiner) const;
};

// Step one, on the tree after the commit's proposals: derives the path
// secrets and key pairs of the filtered direct path, blanks the direct path,
// sets the path nodes with their parent hashes (top down) and the signed new
// leaf (source commit). The tree is changed only on success.
Result<CommitPath> create_path(RatchetTree& tree, const PathParams& params);

// Step two, once the provisional GroupContext (with the new tree hash) is
// known: encrypts each path secret to the resolution of the node's copath
// child, leaving out the leaves `excluded` (those this commit adds).
Status encrypt_path(const RatchetTree& tree, CommitPath& path,
                    const std::vector<LeafIndex>& excluded, ByteView group_context);

// The receiver's first step, on the tree after the commit's proposals: checks
// that the path has one node per node of the sender's filtered direct path,
// that its keys are new to the tree, and that the new leaf is a commit leaf
// whose encryption key differs from the old one, whose parent hash matches the
// chain of the new nodes and whose signature verifies; then blanks the
// sender's direct path, sets the path nodes and the leaf. The tree is changed
// only on success.
Status merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                         ByteView group_id);

// What a receiver learns from a merged UpdatePath.
struct ReceivedPath {
  NodeIndex node{0};   // the path node whose secret was decrypted
  Secret path_secret;  // that node's path secret
  Secret commit_secret;
  // `own_keys` without the keys of the sender's direct path and of blank
  // nodes, with the new keys of the path nodes from `node` upwards.
  PathPrivateKeys private_keys;
};

// The receiver's second step, on the merged tree: finds the path node whose
// copath subtree holds `own_leaf`, decrypts its path secret with the own key
// of the resolution node above the own leaf (`excluded` as the committer left
// it out), derives the secrets above it and checks that every derived public
// key equals the one in the path.
Result<ReceivedPath> decrypt_update_path(const RatchetTree& tree, LeafIndex sender,
                                         const UpdatePath& path, LeafIndex own_leaf,
                                         const PathPrivateKeys& own_keys,
                                         const std::vector<LeafIndex>& excluded,
                                         ByteView group_context);

// Drops the keys of nodes that are blank or outside the tree (after a
// removal, an update or a truncation).
void prune_private_keys(const RatchetTree& tree, PathPrivateKeys& keys);

// The private keys a member derives from the path secret of `start`, a node of
// `sender`'s filtered direct path in a tree that holds the path: the key of
// `start` and of every path node above it, each checked against the tree's
// public key, and the commit secret after the last.
struct DerivedPath {
  PathPrivateKeys private_keys;
  Secret commit_secret;
};
Result<DerivedPath> derive_path_keys(const RatchetTree& tree, LeafIndex sender, NodeIndex start,
                                     ByteView path_secret);

// A joiner's parent keys from the path secret of its Welcome: the lowest
// common ancestor of `own_leaf` and `committer` and the committer's path nodes
// above it.
Result<PathPrivateKeys> derive_joiner_keys(const RatchetTree& tree, LeafIndex committer,
                                           LeafIndex own_leaf, ByteView path_secret);

}  // namespace pt::mls
