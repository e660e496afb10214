// The primitives of cipher suite 0x0001
// (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519) and the labelled forms the
// protocol builds on them: SHA-256, HMAC-SHA256, HKDF, AES-128-GCM, X25519,
// Ed25519, ExpandWithLabel, DeriveSecret, DeriveTreeSecret, SignWithLabel,
// EncryptWithLabel and RefHash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/codec.h"

namespace pt::mls {

inline constexpr std::uint16_t CIPHER_SUITE = 0x0001;
inline constexpr std::size_t HASH_SIZE = 32;        // Nh
inline constexpr std::size_t AEAD_KEY_SIZE = 16;    // Nk
inline constexpr std::size_t AEAD_NONCE_SIZE = 12;  // Nn
inline constexpr std::size_t AEAD_TAG_SIZE = 16;
inline constexpr std::size_t KEM_KEY_SIZE = 32;        // X25519 public and private keys
inline constexpr std::size_t SIGNATURE_KEY_SIZE = 32;  // Ed25519 seeds and public keys
inline constexpr std::size_t SIGNATURE_SIZE = 64;

// Secret bytes: wiped when destroyed or overwritten. Encodes as opaque<V>.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size, 0) {}
  explicit Secret(ByteView v) : bytes_(v.begin(), v.end()) {}
  // Takes the buffer over; the caller keeps no copy.
  explicit Secret(Bytes&& b) : bytes_(std::move(b)) {}
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  ByteView view() const { return bytes_; }
  operator ByteView() const { return bytes_; }

  // Constant-time comparison.
  bool operator==(const Secret& other) const;

  void tls_write(Writer& w) const { w.opaque(bytes_); }
  Status tls_read(Reader& r);

 private:
  void wipe();
  Bytes bytes_;
};

// Constant-time comparison of two byte strings of any length.
bool equal_constant_time(ByteView a, ByteView b);

Bytes hash(ByteView data);
// HMAC-SHA256.
Bytes mac(ByteView key, ByteView data);
Secret hkdf_extract(ByteView salt, ByteView ikm);
Result<Secret> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// KDF.Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
Result<Secret> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                 std::uint16_t length);
// ExpandWithLabel(secret, label, "", Nh).
Result<Secret> derive_secret(ByteView secret, std::string_view label);
// ExpandWithLabel(secret, label, uint32 generation, length).
Result<Secret> derive_tree_secret(ByteView secret, std::string_view label,
                                  std::uint32_t generation, std::uint16_t length);

// Hash(RefHashInput{label, value}); the label is used as given.
Result<Bytes> ref_hash(std::string_view label, ByteView value);
inline constexpr std::string_view KEY_PACKAGE_REF_LABEL = "MLS 1.0 KeyPackage Reference";
inline constexpr std::string_view PROPOSAL_REF_LABEL = "MLS 1.0 Proposal Reference";

// Ed25519 over SignContent{"MLS 1.0 " + label, content}. The private key is
// the 32-byte seed.
Result<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  PT_TLS_FIELDS(kem_output, ciphertext)
  bool operator==(const HpkeCiphertext&) const = default;
};

// HPKE base mode with EncryptContext{"MLS 1.0 " + label, context} as info and
// an empty aad.
Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                          ByteView context, ByteView plaintext);
Result<Secret> decrypt_with_label(ByteView private_key, std::string_view label,
                                  ByteView context, ByteView kem_output, ByteView ciphertext);

// AES-128-GCM; the tag follows the ciphertext. Open fails with
// "decryption failed".
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Secret> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// X25519 (RFC 7748) on raw 32-byte keys. The shared secret is refused when it
// is all zero (a low-order public key).
Result<Bytes> x25519_public(ByteView private_key);
Result<Secret> x25519(ByteView private_key, ByteView public_key);

}  // namespace pt::mls
