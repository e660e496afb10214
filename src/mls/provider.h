// A participant's MLS provider: its key storage (an in-memory map from byte
// string to byte string behind a reader-writer lock), its signature key pair
// and credential helpers, and KeyPackage building. All of a participant's
// secret and group state lives in the storage map; every library operation
// writes its changes there before it returns, so that a group can be rebuilt
// from the map alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto.h"
#include "mls/messages.h"

namespace pt::mls {

inline constexpr std::uint16_t SIGNATURE_SCHEME_ED25519 = 0x0807;

class Storage {
 public:
  using Map = std::map<Bytes, Bytes>;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  std::optional<Bytes> get(ByteView key) const;
  void put(ByteView key, Bytes value);
  void erase(ByteView key);

  // A copy of every pair, taken under the read lock, in the map's order.
  std::vector<std::pair<Bytes, Bytes>> pairs() const;
  // A copy of the whole map (read lock), and its replacement (write lock).
  Map copy() const;
  void replace(Map map);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  Map map_;
};

// Crypto is stateless and randomness comes from the operating system; the
// provider's state is its storage.
class Provider {
 public:
  Storage& storage() { return storage_; }
  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
};

// An Ed25519 signature key pair (scheme 0x0807).
struct SignatureKeyPair {
  Secret private_key;    // the 32-byte seed
  Bytes public_key;      // 32 bytes
  std::uint16_t scheme = SIGNATURE_SCHEME_ED25519;

  // Fails only when the random source fails.
  static Result<SignatureKeyPair> generate();
  // Written under its public key and scheme, readable from the storage alone.
  void store(Storage& storage) const;
  static std::optional<SignatureKeyPair> read(const Storage& storage, ByteView public_key,
                                              std::uint16_t scheme);
  // Plain Ed25519 (RFC 8032) over `message`.
  Result<Bytes> sign(ByteView message) const;
};

// A basic credential (type 1) with the key it is bound to.
struct CredentialWithKey {
  Credential credential;
  Bytes signature_key;
};

// The private keys of one KeyPackage, kept in storage under its reference
// until a Welcome for it is opened, with the package's leaf node: a joiner
// takes only the leaf identical to it as its own.
struct KeyPackagePrivate {
  Secret init_private_key;
  Secret encryption_private_key;
  LeafNode leaf_node{};
  PT_TLS_FIELDS(init_private_key, encryption_private_key, leaf_node)
};

// Writes, reads and deletes the private keys of a KeyPackage (by reference);
// the leaf node written is the package's, whatever `keys` holds.
Status store_key_package_private(Storage& storage, const KeyPackage& key_package,
                                 const KeyPackagePrivate& keys);
Result<std::optional<KeyPackagePrivate>> read_key_package_private(const Storage& storage,
                                                                  ByteView ref);
void erase_key_package_private(Storage& storage, ByteView ref);

// What this library supports: version mls10, suite 0x0001, basic credentials.
Capabilities supported_capabilities();

// Builds a KeyPackage for suite 0x0001 with the library's default lifetime, no
// extensions, not last-resort; refuses a signer whose scheme is not Ed25519.
// Its init and encryption private keys go into the provider's storage.
Result<KeyPackage> build_key_package(Provider& provider, const SignatureKeyPair& signer,
                                     const CredentialWithKey& credential);
// Version, suite, a key-package leaf, signatures (leaf node and package), and
// an init key that differs from the leaf's encryption key; the clock is not
// read, so a package checked long after it was made still passes.
Status validate_key_package_structure(const KeyPackage& key_package);
// The structure and a lifetime that holds now: for a package about to be
// added.
Status validate_key_package(const KeyPackage& key_package);

}  // namespace pt::mls
