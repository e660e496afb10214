/*
 * Derives per-sender keys for one epoch from a secret tree and from hash ratchets. The tree starts
 * with only the root secret. The first key request for a leaf walks down from the stored node
 * above it, storing each sibling's secret and deleting the node it came from, and then starts that
 * leaf's handshake and application ratchets. key and next_key consume generations through
 * HashRatchet::take, while peek runs the same derivation on copies. tls_read checks the decoded
 * indices against the width so that later walks stay inside the tree.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>

namespace pt::mls {
namespace {

// The key and nonce of a generation both come from the current ratchet secret, with the generation
// number as context.
Result<RatchetKey> derive_key(const Secret& secret, std::uint32_t generation) {
  RatchetKey out;
  out.generation = generation;
  PT_ASSIGN_OR_RETURN(out.key, derive_tree_secret(secret, "key", generation, AEAD_KEY_SIZE));
  PT_ASSIGN_OR_RETURN(out.nonce,
                      derive_tree_secret(secret, "nonce", generation, AEAD_NONCE_SIZE));
  return out;
}

// Moves the ratchet one generation on; the old secret is overwritten.
Status step(HashRatchet& r) {
  // The new secret is derived from the old one with the label "secret" and the number of the
  // generation being left.
  PT_ASSIGN_OR_RETURN(r.secret, derive_tree_secret(r.secret, "secret", r.next_generation,
                                                   HASH_SIZE));
  ++r.next_generation;
  return {};
}

Result<HashRatchet> start_ratchet(const Secret& leaf_secret, std::string_view label) {
  HashRatchet r;
  // Both ratchets of a leaf start from the same leaf secret and differ only in this label.
  PT_ASSIGN_OR_RETURN(r.secret, expand_with_label(leaf_secret, label, {}, HASH_SIZE));
  return r;
}

std::string_view ratchet_label(RatchetType type) {
  return type == RatchetType::Handshake ? "handshake" : "application";
}

// One step down the tree: the secrets of the left and right children.
Result<Secret> child_secret(const Secret& parent, bool go_left) {
  return expand_with_label(parent, "tree", as_bytes(go_left ? "left" : "right"), HASH_SIZE);
}

}  // namespace

Result<RatchetKey> HashRatchet::take(std::uint32_t generation, const RatchetLimits& limits) {
  // A past generation can be served only from the kept keys.
  if (generation < next_generation) {
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const RatchetKey& k) { return k.generation == generation; });
    if (it != kept.end()) {
      RatchetKey out = std::move(*it);
      kept.erase(it);
      return out;
    }
    // Example with next_generation 10 and tolerance 5: generation 3 lies 6 behind the last used
    // one and is too old, while generation 6 lies 3 behind and, not being kept, was already used.
    if (next_generation - 1 - generation > limits.tolerance) {
      return Error::other("generation too old");
    }
    return Error::other("generation already used");
  }
  // Example with next_generation 0 and max_forward 1000: generation 1000 is accepted and 1001 is
  // refused.
  if (generation - next_generation > limits.max_forward) {
    return Error::other("generation too far ahead");
  }
  // The secret after the last generation could not be derived.
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    return Error::other("generation limit reached");
  }
  // Skipped generations are stepped through, and only those within tolerance of the target keep
  // their keys: from next_generation 0 to target 10 with tolerance 5, the keys of 5 to 9 are kept
  // and 0 to 4 are dropped.
  while (next_generation < generation) {
    if (generation - next_generation <= limits.tolerance) {
      PT_ASSIGN_OR_RETURN(RatchetKey skipped, derive_key(secret, next_generation));
      kept.push_back(std::move(skipped));
    }
    PT_TRY(step(*this));
  }
  PT_ASSIGN_OR_RETURN(RatchetKey out, derive_key(secret, generation));
  // Stepping after deriving removes the target's secret, so the same generation cannot be derived
  // again.
  PT_TRY(step(*this));
  // Kept keys more than tolerance generations behind the target are dropped: taking generation 10
  // with tolerance 5 drops a kept key of generation 4.
  std::erase_if(kept, [&](const RatchetKey& k) {
    return generation - k.generation > limits.tolerance;
  });
  return out;
}

// leaf_width rounds up to a power of two: 3 leaves give width 4, and the root index comes from
// that width.
SecretTree::SecretTree(std::uint32_t leaf_count, Secret encryption_secret)
    : width_(mls::leaf_width(leaf_count)) {
  nodes_.push_back({root(width_).value(), std::move(encryption_secret)});
}

Result<std::vector<SecretTree::NodeSecret>::const_iterator> SecretTree::stored_above(
    LeafIndex leaf) const {
  if (leaf.value() >= width_) return Error::other("leaf outside the tree");
  // Walk down from the root to the one stored node above the leaf.
  const NodeIndex target = to_node(leaf);
  NodeIndex x = root(width_);
  while (true) {
    auto stored = std::find_if(nodes_.begin(), nodes_.end(),
                               [&](const NodeSecret& n) { return n.node == x.value(); });
    // The first stored node on the path from the root is returned; derivation keeps at most one
    // stored node on any path to a leaf that has no ratchets yet.
    if (stored != nodes_.end()) return stored;
    // Callers look in leaves_ first, so reaching a leaf here means that no stored secret covers
    // it.
    if (is_leaf(x)) return Error::other("secret tree state broken");
    x = target < x ? left(x) : right(x);
  }
}

Result<RatchetKey> SecretTree::peek(LeafIndex leaf, RatchetType type,
                                    std::uint32_t generation) const {
  if (leaf.value() >= width_) return Error::other("leaf outside the tree");
  for (const LeafRatchets& l : leaves_) {
    if (l.leaf != leaf.value()) continue;
    // The ratchet is copied, so taking from the copy leaves the stored ratchet as it was.
    HashRatchet trial = type == RatchetType::Handshake ? l.handshake : l.application;
    return trial.take(generation, limits_);
  }
  PT_ASSIGN_OR_RETURN(auto stored, stored_above(leaf));
  const NodeIndex target = to_node(leaf);
  NodeIndex x(stored->node);
  Secret secret = stored->secret;
  // Only the path down to the leaf is derived; siblings are not stored, because peek changes
  // nothing.
  while (!is_leaf(x)) {
    const bool go_left = target < x;
    PT_ASSIGN_OR_RETURN(secret, child_secret(secret, go_left));
    x = go_left ? left(x) : right(x);
  }
  PT_ASSIGN_OR_RETURN(HashRatchet trial, start_ratchet(secret, ratchet_label(type)));
  return trial.take(generation, limits_);
}

Result<SecretTree::LeafRatchets*> SecretTree::leaf_ratchets(LeafIndex leaf) {
  if (leaf.value() >= width_) return Error::other("leaf outside the tree");
  for (LeafRatchets& l : leaves_) {
    if (l.leaf == leaf.value()) return &l;
  }
  // Derive from the stored node above the leaf towards the leaf, keeping the
  // other child at each step.
  PT_ASSIGN_OR_RETURN(auto found, stored_above(leaf));
  // The const_iterator is turned into a mutable iterator by its offset, so the node can be moved
  // from and erased.
  const auto stored = nodes_.begin() + (found - nodes_.cbegin());
  const NodeIndex target = to_node(leaf);
  NodeIndex x(stored->node);
  // The node leaves nodes_ before its children's secrets are added, which keeps one stored node
  // per path.
  Secret secret = std::move(stored->secret);
  nodes_.erase(stored);
  while (!is_leaf(x)) {
    PT_ASSIGN_OR_RETURN(Secret l, child_secret(secret, true));
    PT_ASSIGN_OR_RETURN(Secret r, child_secret(secret, false));
    const bool go_left = target < x;
    const NodeIndex other = go_left ? right(x) : left(x);
    // Example with width 4 (root node 3) and leaf 2 (node 4): at node 3 the walk goes right to 5
    // and node 1 keeps the left secret; at node 5 it goes left to 4 and node 6 keeps the right
    // secret.
    nodes_.push_back({other.value(), go_left ? std::move(r) : std::move(l)});
    secret = go_left ? std::move(l) : std::move(r);
    x = go_left ? left(x) : right(x);
  }
  LeafRatchets fresh;
  fresh.leaf = leaf.value();
  PT_ASSIGN_OR_RETURN(fresh.handshake, start_ratchet(secret, ratchet_label(RatchetType::Handshake)));
  PT_ASSIGN_OR_RETURN(fresh.application,
                      start_ratchet(secret, ratchet_label(RatchetType::Application)));
  leaves_.push_back(std::move(fresh));
  // The pointer points into leaves_ and stays valid only until another leaf's ratchets are
  // appended.
  return &leaves_.back();
}

Result<HashRatchet*> SecretTree::ratchet(LeafIndex leaf, RatchetType type) {
  PT_ASSIGN_OR_RETURN(LeafRatchets * l, leaf_ratchets(leaf));
  return type == RatchetType::Handshake ? &l->handshake : &l->application;
}

Result<RatchetKey> SecretTree::key(LeafIndex leaf, RatchetType type, std::uint32_t generation) {
  PT_ASSIGN_OR_RETURN(HashRatchet * r, ratchet(leaf, type));
  return r->take(generation, limits_);
}

Result<RatchetKey> SecretTree::next_key(LeafIndex leaf, RatchetType type) {
  PT_ASSIGN_OR_RETURN(HashRatchet * r, ratchet(leaf, type));
  return r->take_next(limits_);
}

void SecretTree::tls_write(Writer& w) const {
  // The limits are not written, so a decoded tree keeps its default limits until set_limits is
  // called.
  w.u32(width_);
  write(w, nodes_);
  write(w, leaves_);
}

Status SecretTree::tls_read(Reader& r) {
  PT_ASSIGN_OR_RETURN(width_, r.u32());
  // A power of two no wider than 32-bit node indices allow.
  if (width_ == 0 || width_ > MAX_LEAF_WIDTH || width_ != mls::leaf_width(width_)) {
    return Error::other("invalid secret tree");
  }
  PT_TRY(read(r, nodes_));
  PT_TRY(read(r, leaves_));
  // Node indices must lie below node_width (below 7 for width 4) and leaf indices below the width,
  // so that later walks stay in range.
  const std::uint32_t nodes = node_width(width_);
  for (const NodeSecret& n : nodes_) {
    if (n.node >= nodes) return Error::other("invalid secret tree");
  }
  for (const LeafRatchets& l : leaves_) {
    if (l.leaf >= width_) return Error::other("invalid secret tree");
  }
  return {};
}

Result<KeyAndNonce> sender_data_key_and_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  // A ciphertext shorter than HASH_SIZE is sampled whole.
  const ByteView sample = ciphertext.first(std::min(ciphertext.size(), HASH_SIZE));
  KeyAndNonce out;
  PT_ASSIGN_OR_RETURN(out.key, expand_with_label(sender_data_secret, "key", sample, AEAD_KEY_SIZE));
  PT_ASSIGN_OR_RETURN(out.nonce,
                      expand_with_label(sender_data_secret, "nonce", sample, AEAD_NONCE_SIZE));
  return out;
}

}  // namespace pt::mls
