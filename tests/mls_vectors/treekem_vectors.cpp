// treekem.json: every member's private state decrypts each UpdatePath to the
// expected path secret and commit secret, the merged tree has the expected
// hash, and a fresh path made by each sender is processed by every member.
#include <map>
#include <string>

#include "mls/messages.h"
#include "mls/treekem.h"
#include "runner.h"

namespace pt::mls_vectors::treekem {
namespace {

using mls::LeafIndex;
using mls::NodeIndex;
using nlohmann::json;

// The private state of one member: its decryption keys keyed by node index, and its signing key,
// which is needed to build a fresh path.
struct Member {
  mls::PathPrivateKeys keys;
  mls::Secret signature_private_key;
};

// The private state of every listed leaf, checked against the tree's keys.
Result<std::map<LeafIndex, Member>> read_members(const json& c, const mls::RatchetTree& tree) {
  // Each member holds its own leaf's key at the leaf's node index, plus one key pair for each
  // listed path secret, placed at the node that secret belongs to.
  std::map<LeafIndex, Member> out;
  for (const json& entry : c.at("leaves_private")) {
    const LeafIndex leaf(entry.at("index").get<std::uint32_t>());
    Member m;
    m.keys[mls::to_node(leaf)] = mls::Secret(hex_field(entry, "encryption_priv"));
    m.signature_private_key = mls::Secret(hex_field(entry, "signature_priv"));
    for (const json& ps : entry.at("path_secrets")) {
      PT_ASSIGN_OR_RETURN(mls::hpke::KeyPair pair,
                          mls::node_key_pair(hex_field(ps, "path_secret")));
      m.keys[NodeIndex(ps.at("node").get<std::uint32_t>())] = std::move(pair.private_key);
    }
    // Every private key held must derive, via X25519, the public encryption key the tree stores at
    // that node. A blank node has no key and fails this check too.
    for (const auto& [node, priv] : m.keys) {
      const Bytes* key = tree.encryption_key(node);
      PT_ASSIGN_OR_RETURN(const Bytes pub, mls::x25519_public(priv));
      PT_TRY(expect(key && *key == pub, "private state of leaf " + std::to_string(leaf.value()) +
                                            " does not match the tree"));
    }
    out.emplace(leaf, std::move(m));
  }
  return out;
}

// The provisional GroupContext of the vector over `tree`.
Result<Bytes> group_context(const json& c, const mls::RatchetTree& tree) {
  // The context is built from the vector's group id, epoch and confirmed transcript hash, plus the
  // hash of whichever tree is passed in. Callers therefore pass the tree after the path is merged,
  // not the one before.
  mls::GroupContext gc;
  gc.group_id = hex_field(c, "group_id");
  gc.epoch = c.at("epoch").get<std::uint64_t>();
  gc.tree_hash = tree.tree_hash();
  gc.confirmed_transcript_hash = hex_field(c, "confirmed_transcript_hash");
  return mls::encode(gc);
}

// Every member but the sender merges `path` into `before` and decrypts it; the
// merged tree must equal `after` and give `commit_secret`. `path_secrets`, when
// given, holds each member's expected decrypted secret.
Status process_everywhere(const json& c, const mls::RatchetTree& before,
                          const mls::RatchetTree& after, const std::map<LeafIndex, Member>& members,
                          LeafIndex sender, const mls::UpdatePath& path, ByteView commit_secret,
                          const json* path_secrets) {
  const Bytes group_id = hex_field(c, "group_id");
  // The merge works on a copy, so `before` stays intact for the next update path in the same case.
  mls::RatchetTree merged = before;
  PT_TRY(mls::merge_update_path(merged, sender, path, group_id));
  // Comparing with `after` ensures that every receiver's merge matches the sender's tree. It also
  // makes the context below equal to the one the sender encrypted under.
  PT_TRY(expect(merged == after, "merged tree differs"));
  PT_ASSIGN_OR_RETURN(const Bytes context, group_context(c, merged));
  for (const auto& [leaf, member] : members) {
    // The sender does not decrypt its own path. A member whose leaf is blank after the merge is
    // skipped too.
    if (leaf == sender || !merged.leaf_node(leaf)) continue;
    const std::string who = " of leaf " + std::to_string(leaf.value());
    auto got = mls::decrypt_update_path(merged, sender, path, leaf, member.keys, {}, context);
    if (!got) return got.error().context("leaf " + std::to_string(leaf.value()) + ": ");
    if (path_secrets) {
      // The expected path secrets are indexed by leaf number, not by position among listed
      // members. An index past the end makes at() throw, which counts as a malformed vector.
      const auto expected = hex_decode(path_secrets->at(leaf.value()).get<std::string>());
      PT_TRY(expect(expected && to_bytes(got->path_secret.view()) == *expected,
                    "path secret" + who + " differs"));
    }
    // Every member, whatever node its decryption starts at, must reach the same commit secret.
    PT_TRY(expect(to_bytes(got->commit_secret.view()) == to_bytes(commit_secret),
                  "commit secret" + who + " differs"));
  }
  return {};
}

Status check_case(const json& c) {
  PT_ASSIGN_OR_RETURN(const mls::RatchetTree tree,
                      mls::decode_all<mls::RatchetTree>(hex_field(c, "ratchet_tree")));
  PT_ASSIGN_OR_RETURN(const auto members, read_members(c, tree));
  const Bytes group_id = hex_field(c, "group_id");
  for (const json& u : c.at("update_paths")) {
    const LeafIndex sender(u.at("sender").get<std::uint32_t>());
    PT_ASSIGN_OR_RETURN(const mls::UpdatePath path,
                        mls::decode_all<mls::UpdatePath>(hex_field(u, "update_path")));
    // The merged tree is computed once here, so its hash can be checked against the vector before
    // any member decrypts.
    mls::RatchetTree after = tree;
    PT_TRY(mls::merge_update_path(after, sender, path, group_id));
    PT_TRY(expect_field(after.tree_hash(), u, "tree_hash_after"));
    const Bytes commit_secret = hex_field(u, "commit_secret");
    // The first pass checks the vector's own path, including each member's expected path secret.
    PT_TRY(process_everywhere(c, tree, after, members, sender, path, commit_secret,
                              &u.at("path_secrets")));

    // A fresh path from the same sender.
    const auto signer = members.find(sender);
    PT_TRY(expect(signer != members.end(), "no private state for the sender"));
    // The fresh path is built on its own copy of the starting tree, and it reuses the sender's
    // current leaf node and signing key.
    mls::RatchetTree fresh = tree;
    mls::PathParams params;
    params.own_leaf = sender;
    params.leaf_template = *tree.leaf_node(sender);
    params.signature_private_key = signer->second.signature_private_key;
    params.group_id = group_id;
    PT_ASSIGN_OR_RETURN(mls::CommitPath made, mls::create_path(fresh, params));
    // The context is taken after create_path has changed `fresh` and before encryption.
    // process_everywhere then rebuilds the same context from its merged tree, which it first
    // checks equals `fresh`.
    PT_ASSIGN_OR_RETURN(const Bytes context, group_context(c, fresh));
    PT_TRY(mls::encrypt_path(fresh, made, {}, context));
    // The path is newly generated, so there are no expected path secrets to compare (nullptr).
    // Members are only required to agree with the commit secret the sender made.
    PT_TRY(process_everywhere(c, tree, fresh, members, sender, made.update_path, made.commit_secret,
                              nullptr));
  }
  return {};
}

PT_MLS_VECTOR_FILE("treekem.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::treekem
