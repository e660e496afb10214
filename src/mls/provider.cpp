/*
 * Keeps a participant's secrets in a locked byte map and builds and checks its signature keys and
 * KeyPackages. Each Storage method takes the shared lock to read or the exclusive lock to write,
 * and wipes a value before it is overwritten, erased or replaced. Signature key pairs are stored
 * under "sig/" plus scheme and public key, and KeyPackage private keys under "kp/" plus the
 * package reference. build_key_package writes the latter, and read_key_package_private and
 * erase_key_package_private take them back by reference. Validation rebuilds the same to-be-signed
 * bytes that building signed.
 */
#include "mls/provider.h"

#include <chrono>
#include <mutex>

#include "common/crypto.h"
#include "mls/hpke.h"
#include "mls/welcome.h"

namespace pt::mls {
namespace {

constexpr std::string_view SIGNATURE_KEY_PREFIX = "sig/";
constexpr std::string_view KEY_PACKAGE_PREFIX = "kp/";

// A key package is valid from one hour before it is made (clock skew between
// members) until 90 days after.
constexpr std::uint64_t LIFETIME_BACKDATE = 3600;
// 90 days, or 7,776,000 seconds.
constexpr std::uint64_t LIFETIME_SPAN = 90ull * 24 * 3600;

// The name is the prefix, then the scheme as two big-endian bytes, then the public key: for scheme
// 0x0807 the bytes after "sig/" are 0x08 and 0x07, then the key. One public key under two schemes
// therefore gets two entries.
Bytes signature_key_name(ByteView public_key, std::uint16_t scheme) {
  Bytes key = to_bytes(SIGNATURE_KEY_PREFIX);
  key.push_back(static_cast<std::uint8_t>(scheme >> 8));
  key.push_back(static_cast<std::uint8_t>(scheme));
  append(key, public_key);
  return key;
}

Bytes key_package_name(ByteView ref) {
  Bytes key = to_bytes(KEY_PACKAGE_PREFIX);
  append(key, ref);
  return key;
}

// Unix time in whole seconds, read from the system clock.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A private key of any other length is refused; otherwise its leading bytes fill the seed, which
// each caller wipes after use.
Result<Bytes32> seed_of(const Secret& private_key) {
  if (private_key.size() != SIGNATURE_KEY_SIZE) return Error::other("signature key size");
  Bytes32 seed{};
  std::copy(private_key.data(), private_key.data() + seed.size(), seed.begin());
  return seed;
}

// Only values are wiped; the keys (public keys and references) are left as they are.
void wipe_values(Storage::Map& map) {
  for (auto& [key, value] : map) crypto::wipe(value);
}

}  // namespace

// Values are secrets: each one is wiped before the map lets go of it.
Storage::~Storage() { wipe_values(map_); }

// The value is returned as a copy, and the stored bytes stay in the map.
std::optional<Bytes> Storage::get(ByteView key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(to_bytes(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void Storage::put(ByteView key, Bytes value) {
  std::unique_lock lock(mutex_);
  // try_emplace inserts an empty value for a new key, so an old value is wiped only when the key
  // already existed.
  auto [it, inserted] = map_.try_emplace(to_bytes(key));
  if (!inserted) crypto::wipe(it->second);
  it->second = std::move(value);
}

void Storage::erase(ByteView key) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(to_bytes(key));
  if (it == map_.end()) return;
  crypto::wipe(it->second);
  map_.erase(it);
}

std::vector<std::pair<Bytes, Bytes>> Storage::pairs() const {
  std::shared_lock lock(mutex_);
  // The vector is built from the map's iterators, so it is sorted by key.
  return {map_.begin(), map_.end()};
}

Storage::Map Storage::copy() const {
  std::shared_lock lock(mutex_);
  return map_;
}

void Storage::replace(Map map) {
  std::unique_lock lock(mutex_);
  // The old values are wiped and the new map moved in under one write lock, so no reader sees a
  // half-replaced map.
  wipe_values(map_);
  map_ = std::move(map);
}

std::size_t Storage::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

Result<SignatureKeyPair> SignatureKeyPair::generate() {
  Bytes32 seed{};
  // The seed is used only if the random fill succeeded.
  PT_TRY(crypto::random_fill(seed));
  SignatureKeyPair out;
  out.private_key = Secret(ByteView(seed));
  auto public_key = crypto::ed25519_public(seed);
  // The seed is wiped before the derivation result is checked, so it is cleared on both paths;
  // private_key holds its own copy.
  crypto::wipe(seed);
  if (!public_key) return std::move(public_key).error();
  out.public_key = to_bytes(*public_key);
  return out;
}

void SignatureKeyPair::store(Storage& storage) const {
  // The stored value is the raw seed; the public key appears only in the name.
  storage.put(signature_key_name(public_key, scheme), to_bytes(private_key.view()));
}

std::optional<SignatureKeyPair> SignatureKeyPair::read(const Storage& storage,
                                                       ByteView public_key,
                                                       std::uint16_t scheme) {
  // Any scheme other than Ed25519 returns nothing without a lookup.
  if (scheme != SIGNATURE_SCHEME_ED25519) return std::nullopt;
  std::optional<Bytes> stored = storage.get(signature_key_name(public_key, scheme));
  if (!stored) return std::nullopt;
  SignatureKeyPair out;
  out.private_key = Secret(std::move(*stored));
  out.public_key = to_bytes(public_key);
  out.scheme = scheme;
  // A stored seed that does not give this public key is no key pair of it.
  auto seed = seed_of(out.private_key);
  if (!seed) return std::nullopt;
  auto derived = crypto::ed25519_public(*seed);
  crypto::wipe(*seed);
  // A failed derivation, or a derived key that differs from the requested one in the constant-time
  // comparison, reads as no key at all.
  if (!derived || !equal_constant_time(*derived, public_key)) return std::nullopt;
  return out;
}

Result<Bytes> SignatureKeyPair::sign(ByteView message) const {
  // The seed copy is wiped whether or not signing succeeds.
  PT_ASSIGN_OR_RETURN(Bytes32 seed, seed_of(private_key));
  auto signature = crypto::ed25519_sign(seed, message);
  crypto::wipe(seed);
  return signature;
}

Status store_key_package_private(Storage& storage, const KeyPackage& key_package,
                                 const KeyPackagePrivate& keys) {
  // The storage name comes from the package reference, so storing the same package again
  // overwrites the earlier entry.
  PT_ASSIGN_OR_RETURN(Bytes ref, key_package_ref(key_package));
  KeyPackagePrivate stored = keys;
  stored.leaf_node = key_package.leaf_node;
  PT_ASSIGN_OR_RETURN(Bytes value, encode(stored));
  storage.put(key_package_name(ref), std::move(value));
  return {};
}

Result<std::optional<KeyPackagePrivate>> read_key_package_private(const Storage& storage,
                                                                  ByteView ref) {
  std::optional<Bytes> stored = storage.get(key_package_name(ref));
  // A missing entry is a success with no value, which differs from a stored entry that fails to
  // decode.
  if (!stored) return std::optional<KeyPackagePrivate>();
  // The encoded private keys are held in a Secret while they are decoded.
  const Secret wiped(std::move(*stored));
  PT_ASSIGN_OR_RETURN(KeyPackagePrivate keys, decode_all<KeyPackagePrivate>(wiped));
  return std::optional<KeyPackagePrivate>(std::move(keys));
}

void erase_key_package_private(Storage& storage, ByteView ref) {
  storage.erase(key_package_name(ref));
}

Capabilities supported_capabilities() {
  Capabilities c;
  c.versions = {ProtocolVersion::Mls10};
  c.cipher_suites = {CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519};
  c.credentials = {CredentialType::Basic};
  return c;
}

Result<KeyPackage> build_key_package(Provider& provider, const SignatureKeyPair& signer,
                                     const CredentialWithKey& credential) {
  if (signer.scheme != SIGNATURE_SCHEME_ED25519) {
    return Error::other("unsupported signature scheme");
  }
  // The leaf takes its signature key from the credential but is signed with the signer's private
  // key, so the two must match, or neither signature would verify against the leaf's key.
  if (!equal_constant_time(signer.public_key, credential.signature_key)) {
    return Error::other("credential key is not the signer's");
  }
  // Two independent HPKE key pairs: the init key goes into the package and the encryption key into
  // its leaf.
  PT_ASSIGN_OR_RETURN(hpke::KeyPair init, hpke::generate_key_pair());
  PT_ASSIGN_OR_RETURN(hpke::KeyPair encryption, hpke::generate_key_pair());

  const std::uint64_t now = now_seconds();
  KeyPackage kp;
  kp.init_key = init.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = encryption.public_key;
  leaf.signature_key = credential.signature_key;
  leaf.credential = credential.credential;
  leaf.capabilities = supported_capabilities();
  // Example: at now = 1,000,000 the lifetime runs from 996,400 to 8,776,000.
  leaf.leaf_node_source =
      LeafNodeSource::key_package(Lifetime{now - LIFETIME_BACKDATE, now + LIFETIME_SPAN});
  // The leaf is signed over an empty group id and leaf index 0, the same values
  // validate_key_package_structure uses to rebuild these bytes.
  PT_ASSIGN_OR_RETURN(Bytes leaf_tbs, leaf_node_tbs(leaf, {}, LeafIndex(0)));
  PT_ASSIGN_OR_RETURN(leaf.signature, sign_with_label(signer.private_key, "LeafNodeTBS", leaf_tbs));
  // The leaf is signed first because the package's signed bytes include the leaf together with its
  // signature.
  PT_ASSIGN_OR_RETURN(Bytes kp_tbs, key_package_tbs(kp));
  PT_ASSIGN_OR_RETURN(kp.signature, sign_with_label(signer.private_key, "KeyPackageTBS", kp_tbs));

  // Only the private keys are passed in, and store_key_package_private adds the leaf itself. The
  // package is returned only after its keys are stored.
  PT_TRY(store_key_package_private(provider.storage(), kp,
                                   {std::move(init.private_key),
                                    std::move(encryption.private_key)}));
  return kp;
}

Status validate_key_package_structure(const KeyPackage& key_package) {
  if (key_package.version != ProtocolVersion::Mls10) {
    return Error::other("unsupported protocol version");
  }
  if (key_package.cipher_suite != CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519) {
    return Error::other("unsupported cipher suite");
  }
  const LeafNode& leaf = key_package.leaf_node;
  // A leaf without a lifetime is refused here; validate_key_package relies on this when it
  // dereferences the lifetime.
  if (!leaf.lifetime()) return Error::other("key package leaf has no lifetime");
  PT_ASSIGN_OR_RETURN(Bytes leaf_tbs, leaf_node_tbs(leaf, {}, LeafIndex(0)));
  // Both signatures are checked with the leaf's own signature key, over bytes built the same way
  // build_key_package signed them.
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_tbs, leaf.signature)) {
    return Error::other("invalid leaf node signature");
  }
  PT_ASSIGN_OR_RETURN(Bytes kp_tbs, key_package_tbs(key_package));
  if (!verify_with_label(leaf.signature_key, "KeyPackageTBS", kp_tbs, key_package.signature)) {
    return Error::other("invalid key package signature");
  }
  if (key_package.init_key == leaf.encryption_key) {
    return Error::other("init key equals encryption key");
  }
  return {};
}

Status validate_key_package(const KeyPackage& key_package) {
  PT_TRY(validate_key_package_structure(key_package));
  const Lifetime* lifetime = key_package.leaf_node.lifetime();
  const std::uint64_t now = now_seconds();
  // Both bounds are inclusive: a package is accepted at exactly not_before and at exactly
  // not_after.
  if (now < lifetime->not_before || now > lifetime->not_after) {
    return Error::other("key package expired or not yet valid");
  }
  return {};
}

}  // namespace pt::mls
