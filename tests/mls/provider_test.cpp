/*
 * Covers the provider's storage and the key material kept in it. Storage is a byte-keyed map: put
 * overwrites, get returns a copy, pairs come out in key order, and copy and replace take and
 * restore whole snapshots. Old values are wiped only inside the map. A signature key pair is
 * stored and read back under its public key and scheme. Building a key package stores its private
 * keys under the package reference; full validation also checks the lifetime against the clock,
 * while the structural check does not.
 */
#include "mls/provider.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/crypto.h"
#include "mls/welcome.h"
#include "key_package_fixture.h"

namespace pt::mls {
namespace {

TEST(Storage, PutGetEraseCopyReplace) {
  Storage s;
  EXPECT_FALSE(s.get(as_bytes("a")).has_value());
  s.put(as_bytes("b"), to_bytes("2"));
  s.put(as_bytes("a"), to_bytes("1"));
  s.put(as_bytes("a"), to_bytes("one"));
  EXPECT_EQ(s.get(as_bytes("a")), to_bytes("one"));
  EXPECT_EQ(s.size(), 2u);
  const auto pairs = s.pairs();
  ASSERT_EQ(pairs.size(), 2u);
  // "b" was inserted first, yet "a" comes first, showing pairs follow the map's key order.
  EXPECT_EQ(pairs[0].first, to_bytes("a"));  // the map's order
  Storage::Map copy = s.copy();
  s.erase(as_bytes("a"));
  // Erasing a key that is absent is a no-op and leaves the size unchanged.
  s.erase(as_bytes("missing"));
  EXPECT_EQ(s.size(), 1u);
  // replace swaps in the whole snapshot, bringing back "a" that was erased after the copy.
  s.replace(std::move(copy));
  EXPECT_EQ(s.get(as_bytes("a")), to_bytes("one"));
}

// Old values are wiped inside the map only: what was handed out stays intact.
TEST(Storage, WipingLeavesHandedOutValuesIntact) {
  Storage s;
  s.put(as_bytes("k"), to_bytes("first secret"));
  const std::optional<Bytes> got = s.get(as_bytes("k"));
  const auto pairs = s.pairs();
  Storage::Map copy = s.copy();
  s.put(as_bytes("k"), to_bytes("second"));
  EXPECT_EQ(s.get(as_bytes("k")), to_bytes("second"));
  s.erase(as_bytes("k"));
  EXPECT_EQ(got, to_bytes("first secret"));
  EXPECT_EQ(pairs[0].second, to_bytes("first secret"));
  EXPECT_EQ(copy.at(to_bytes("k")), to_bytes("first secret"));
  {
    Storage other;
    other.replace(copy);
    other.replace(Storage::Map{});
  }
  EXPECT_EQ(copy.at(to_bytes("k")), to_bytes("first secret"));
}

TEST(SignatureKeyPair, StoredAndReadBackFromStorageAlone) {
  Storage s;
  const SignatureKeyPair kp = SignatureKeyPair::generate().take();
  EXPECT_EQ(kp.public_key.size(), 32u);
  EXPECT_FALSE(SignatureKeyPair::read(s, kp.public_key, SIGNATURE_SCHEME_ED25519).has_value());
  kp.store(s);
  auto read = SignatureKeyPair::read(s, kp.public_key, SIGNATURE_SCHEME_ED25519);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->private_key, kp.private_key);
  // The same public key under another scheme value is not found, so the scheme is part of the
  // lookup.
  EXPECT_FALSE(SignatureKeyPair::read(s, kp.public_key, 0x0403).has_value());

  const Bytes message = to_bytes("plain message");
  const Bytes signature = read->sign(message).take();
  Bytes32 pub{};
  std::copy(kp.public_key.begin(), kp.public_key.end(), pub.begin());
  // The pair read back signs messages that verify under the original public key.
  EXPECT_TRUE(crypto::ed25519_verify(pub, message, signature));

  // A stored seed of another key is not this key's pair.
  const SignatureKeyPair other = SignatureKeyPair::generate().take();
  Storage swapped;
  other.store(swapped);
  auto pairs = swapped.pairs();
  Bytes key = pairs[0].first;
  // Overwrites the last 32 bytes of the stored key with kp's public key, placing the other key's
  // stored value where kp's would be looked up. read must then refuse it, because the value does
  // not belong to kp's public key.
  std::copy(kp.public_key.begin(), kp.public_key.end(), key.end() - 32);
  swapped.put(key, pairs[0].second);
  EXPECT_FALSE(SignatureKeyPair::read(swapped, kp.public_key, SIGNATURE_SCHEME_ED25519));
}

// A signer plus a basic credential whose identity and signature key are both the signer's public
// key.
struct Signed {
  SignatureKeyPair signer = SignatureKeyPair::generate().take();
  CredentialWithKey credential{Credential::basic(signer.public_key), signer.public_key};

  // Signs the leaf and the package again after a change.
  void resign(KeyPackage& kp) const { resign_key_package(kp, signer.private_key); }
};

TEST(KeyPackage, BuiltValidWithPrivateKeysInStorage) {
  Signed s;
  Provider provider;
  const KeyPackage kp = build_key_package(provider, s.signer, s.credential).take();
  EXPECT_TRUE(validate_key_package(kp).ok());
  EXPECT_TRUE(kp.extensions.empty());
  EXPECT_EQ(kp.leaf_node.capabilities, supported_capabilities());
  // The private keys are found by key_package_ref, and their public halves must equal the init and
  // encryption keys in the package.
  auto keys = read_key_package_private(provider.storage(), key_package_ref(kp).take()).take();
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(x25519_public(keys->init_private_key).take(), kp.init_key);
  EXPECT_EQ(x25519_public(keys->encryption_private_key).take(), kp.leaf_node.encryption_key);
  EXPECT_EQ(keys->leaf_node, kp.leaf_node);

  SignatureKeyPair other_scheme = s.signer;
  other_scheme.scheme = 0x0403;
  // Building refuses a signer whose scheme differs, and a credential whose signature key does not
  // match the signer.
  EXPECT_FALSE(build_key_package(provider, other_scheme, s.credential).ok());
  CredentialWithKey other_key = s.credential;
  other_key.signature_key[0] ^= 1;
  EXPECT_FALSE(build_key_package(provider, s.signer, other_key).ok());
}

TEST(KeyPackage, ValidationCases) {
  Signed s;
  Provider provider;
  const KeyPackage base = build_key_package(provider, s.signer, s.credential).take();
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> change;
    bool resign;
    bool valid;
  };
  // Cases that change signed fields are signed again, so they test the rule itself; the two
  // signature cases skip re-signing so that only the signature is wrong.
  const Case cases[] = {
      {"unchanged", [](KeyPackage&) {}, false, true},
      {"unknown capability values are ignored",
       [](KeyPackage& kp) {
         kp.leaf_node.capabilities.extensions.push_back(static_cast<ExtensionType>(0x0a0a));
         kp.leaf_node.capabilities.cipher_suites.push_back(static_cast<CipherSuite>(0x1a1a));
       },
       true, true},
      {"version", [](KeyPackage& kp) { kp.version = ProtocolVersion::Reserved; }, true, false},
      {"suite", [](KeyPackage& kp) { kp.cipher_suite = CipherSuite::Reserved; }, true, false},
      {"leaf signature", [](KeyPackage& kp) { kp.leaf_node.signature[0] ^= 1; }, false, false},
      {"package signature", [](KeyPackage& kp) { kp.signature[0] ^= 1; }, false, false},
      {"init key is the encryption key",
       [](KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; }, true, false},
      {"expired",
       [](KeyPackage& kp) { kp.leaf_node.leaf_node_source = LeafNodeSource::key_package({0, 1}); },
       true, false},
      {"not a key package leaf",
       [](KeyPackage& kp) { kp.leaf_node.leaf_node_source = LeafNodeSource::update(); }, true,
       false},
  };
  for (const Case& c : cases) {
    KeyPackage kp = base;
    c.change(kp);
    if (c.resign) s.resign(kp);
    EXPECT_EQ(validate_key_package(kp).ok(), c.valid) << c.name;
  }
}

// Only the full check reads the clock; the structural one passes a package
// outside its lifetime and refuses a broken one.
TEST(KeyPackage, StructureCheckIgnoresTheLifetime) {
  Signed s;
  Provider provider;
  const KeyPackage base = build_key_package(provider, s.signer, s.credential).take();
  const Lifetime now = *base.leaf_node.lifetime();
  struct Case {
    const char* name;
    Lifetime lifetime;
    bool broken_signature;
    bool structure_valid;
    bool valid;
  };
  const Case cases[] = {
      {"current", now, false, true, true},
      {"expired", {0, 1}, false, true, false},
      {"not yet valid", {now.not_after, now.not_after + 10}, false, true, false},
      {"expired and badly signed", {0, 1}, true, false, false},
  };
  for (const Case& c : cases) {
    KeyPackage kp = base;
    kp.leaf_node.leaf_node_source = LeafNodeSource::key_package(c.lifetime);
    // Re-signing after the lifetime change and then breaking the package signature means only the
    // last case fails structurally.
    s.resign(kp);
    if (c.broken_signature) kp.signature[0] ^= 1;
    EXPECT_EQ(validate_key_package_structure(kp).ok(), c.structure_valid) << c.name;
    EXPECT_EQ(validate_key_package(kp).ok(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace pt::mls
