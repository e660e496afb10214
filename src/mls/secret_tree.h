// The secret tree of one epoch (RFC 9420 section 9): node secrets derived from
// the encryption secret with "tree" and "left"/"right", and per leaf a
// handshake and an application hash ratchet. Each key and nonce is handed out
// once and then forgotten; a receiver keeps the keys of the last
// `tolerance` (SENDER_RATCHET_TOLERANCE) generations it skipped and refuses a
// generation more than `max_forward` (SENDER_RATCHET_MAX_FORWARD) steps ahead.
//
// The state is plain values (node secrets, and per leaf its two ratchets with
// their kept keys), small enough to be stored with the group; its encoding
// leaves out the limits, which belong to the group's settings.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto.h"
#include "mls/key_schedule.h"
#include "mls/tree_math.h"

namespace pt::mls {

inline constexpr std::uint32_t SENDER_RATCHET_TOLERANCE = 5;
inline constexpr std::uint32_t SENDER_RATCHET_MAX_FORWARD = 1000;

enum class RatchetType { Handshake, Application };

struct RatchetLimits {
  std::uint32_t tolerance = SENDER_RATCHET_TOLERANCE;
  std::uint32_t max_forward = SENDER_RATCHET_MAX_FORWARD;
};

// The key and nonce of one generation.
struct RatchetKey {
  std::uint32_t generation = 0;
  Secret key;
  Secret nonce;
  PT_TLS_FIELDS(generation, key, nonce)
};

// One sender ratchet: the secret of the next generation and the unused keys
// of skipped generations still within the tolerance.
struct HashRatchet {
  Secret secret;
  std::uint32_t next_generation = 0;
  std::vector<RatchetKey> kept;

  // The key of `generation`, deleted from the ratchet. Refuses a consumed or
  // too old generation and one too far ahead.
  Result<RatchetKey> take(std::uint32_t generation, const RatchetLimits& limits = {});
  // The key of the next generation, for sending.
  Result<RatchetKey> take_next(const RatchetLimits& limits = {}) {
    return take(next_generation, limits);
  }
  PT_TLS_FIELDS(secret, next_generation, kept)
};

class SecretTree {
 public:
  // A tree over `leaf_count` leaves (rounded up to a power of two) whose root
  // secret is the epoch's encryption secret.
  SecretTree(std::uint32_t leaf_count, Secret encryption_secret);
  // An empty tree, to decode into.
  SecretTree() = default;

  std::uint32_t width() const { return width_; }
  void set_limits(const RatchetLimits& limits) { limits_ = limits; }

  // The key of `leaf`'s ratchet at `generation` (receiving).
  Result<RatchetKey> key(LeafIndex leaf, RatchetType type, std::uint32_t generation);
  // The same key without consuming it or changing the tree; key() with the
  // same arguments then consumes it.
  Result<RatchetKey> peek(LeafIndex leaf, RatchetType type, std::uint32_t generation) const;
  // The next key of `leaf`'s ratchet (sending).
  Result<RatchetKey> next_key(LeafIndex leaf, RatchetType type);

  void tls_write(Writer& w) const;
  Status tls_read(Reader& r);

 private:
  struct NodeSecret {
    std::uint32_t node = 0;
    Secret secret;
    PT_TLS_FIELDS(node, secret)
  };
  struct LeafRatchets {
    std::uint32_t leaf = 0;
    HashRatchet handshake;
    HashRatchet application;
    PT_TLS_FIELDS(leaf, handshake, application)
  };

  Result<HashRatchet*> ratchet(LeafIndex leaf, RatchetType type);
  Result<LeafRatchets*> leaf_ratchets(LeafIndex leaf);
  // The stored node at or above `leaf`.
  Result<std::vector<NodeSecret>::const_iterator> stored_above(LeafIndex leaf) const;

  std::uint32_t width_ = 0;
  RatchetLimits limits_;
  // Secrets of nodes not yet derived further; a derived node is deleted.
  std::vector<NodeSecret> nodes_;
  std::vector<LeafRatchets> leaves_;
};

// The key and nonce that protect a PrivateMessage's sender data, from the
// first Nh bytes of its ciphertext (all of it when shorter).
Result<KeyAndNonce> sender_data_key_and_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace pt::mls
