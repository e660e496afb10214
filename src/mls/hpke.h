// HPKE (RFC 9180) base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM (0x0020, 0x0001, 0x0001). Keys are raw 32-byte strings.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto.h"

namespace pt::mls::hpke {

struct KeyPair {
  Secret private_key;
  Bytes public_key;
};

// DeriveKeyPair of DHKEM(X25519) (RFC 9180 section 7.1.3).
Result<KeyPair> derive_key_pair(ByteView ikm);
// A key pair from 32 bytes of the operating system's random source.
Result<KeyPair> generate_key_pair();

// The values the key schedule produces (section 5.1).
struct KeySchedule {
  Secret shared_secret;
  Secret key;
  Secret base_nonce;
  Secret exporter_secret;
};

// One encryption context; each seal or open uses the next sequence number.
class Context {
 public:
  explicit Context(KeySchedule schedule) : schedule_(std::move(schedule)) {}
  const KeySchedule& schedule() const { return schedule_; }
  std::uint64_t sequence() const { return sequence_; }

  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<Secret> open(ByteView aad, ByteView ciphertext);

 private:
  Result<Bytes> next_nonce();
  KeySchedule schedule_;
  std::uint64_t sequence_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// SetupBaseS with a fresh ephemeral key.
Result<SenderSetup> setup_base_s(ByteView public_key_r, ByteView info);
// SetupBaseS with the given ephemeral key pair (deterministic, for vectors).
Result<SenderSetup> setup_base_s(ByteView public_key_r, ByteView info, const KeyPair& ephemeral);
Result<Context> setup_base_r(ByteView enc, ByteView private_key_r, ByteView info);

// Single-shot SealBase / OpenBase.
struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<Sealed> seal_base(ByteView public_key_r, ByteView info, ByteView aad, ByteView plaintext);
Result<Secret> open_base(ByteView enc, ByteView private_key_r, ByteView info, ByteView aad,
                         ByteView ciphertext);

}  // namespace pt::mls::hpke
