/*
 * Tests building and opening Welcome messages. A fixture signs a GroupInfo with a fixed Ed25519
 * seed. It then builds one Welcome with two encrypted entries: one carries a path secret and one
 * does not. Each test opens that Welcome through an InitKeyLookup that returns a joiner's init
 * private key only for that joiner's key package reference, so the lookup passed in decides which
 * entry is used. The refusal cases copy the fixture's Welcome, change one part and match the error
 * text, either exactly or by prefix.
 */
#include "mls/welcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/crypto.h"
#include "mls/hpke.h"
#include "mls/key_schedule.h"

namespace pt::mls {
namespace {

// Holds a new member's key package, the private key for its init_key, and its key package
// reference, kept so lookups and assertions can compare references directly.
struct Joiner {
  KeyPackage key_package;
  Secret init_private;
  Bytes ref;
};

// `n` fills the 32-byte leaf encryption key and is the single byte of the basic credential, so
// joiners built with different n get different key packages and references. The init key pair is
// freshly generated.
Joiner make_joiner(std::uint8_t n) {
  Joiner j;
  hpke::KeyPair init = *hpke::generate_key_pair();
  j.init_private = init.private_key;
  j.key_package.init_key = init.public_key;
  j.key_package.leaf_node.encryption_key = Bytes(32, n);
  j.key_package.leaf_node.credential = Credential::basic({n});
  j.ref = *key_package_ref(j.key_package);
  return j;
}

// The lambda captures `j` by reference, so the joiner must outlive the returned lookup. Any
// reference other than j.ref yields nullopt.
InitKeyLookup lookup_of(const Joiner& j) {
  return [&j](ByteView ref) -> std::optional<Secret> {
    if (to_bytes(ref) != j.ref) return std::nullopt;
    return j.init_private;
  };
}

// Members are initialized in declaration order, so the joiners and secrets exist before the
// constructor body builds the Welcome from them.
struct Fixture {
  Secret signer_private{Bytes(32, 0x21)};
  Bytes signer_public;
  Secret joiner_secret{Bytes(HASH_SIZE, 0x42)};
  GroupInfo group_info;
  Joiner with_path = make_joiner(1);
  Joiner without_path = make_joiner(2);
  Secret path_secret{Bytes(HASH_SIZE, 0x77)};
  Welcome welcome;

  Fixture() {
    Bytes32 seed{};
    // The 32-byte signer private key is used directly as the Ed25519 seed. Deriving the public key
    // from it lets tests verify the signature the constructor makes.
    std::copy(signer_private.view().begin(), signer_private.view().end(), seed.begin());
    const Bytes32 pub = *crypto::ed25519_public(seed);
    signer_public.assign(pub.begin(), pub.end());
    group_info.group_context.group_id = to_bytes("welcome test group");
    group_info.group_context.epoch = 3;
    group_info.group_context.tree_hash = Bytes(HASH_SIZE, 1);
    group_info.confirmation_tag = Bytes(HASH_SIZE, 2);
    group_info.signer = LeafIndex(0);
    // The GroupInfo is signed before build_welcome so that the Welcome carries the signed form,
    // which the first test compares against this copy.
    EXPECT_TRUE(sign_group_info(group_info, signer_private));
    // Entries follow the list order: with_path with path_secret first, then without_path with an
    // empty path secret, which is why secrets[0] belongs to with_path.
    welcome =
        *build_welcome(group_info, joiner_secret,
                       {{with_path.key_package, path_secret}, {without_path.key_package, {}}});
  }
};

TEST(Welcome, EachNewMemberOpensItsOwnEntry) {
  const Fixture f;
  ASSERT_EQ(f.welcome.secrets.size(), 2u);
  EXPECT_EQ(f.welcome.secrets[0].new_member, f.with_path.ref);

  const auto first = open_welcome(f.welcome, lookup_of(f.with_path));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->key_package_ref, f.with_path.ref);
  EXPECT_EQ(first->joiner_secret, f.joiner_secret);
  ASSERT_TRUE(first->path_secret);
  EXPECT_EQ(*first->path_secret, f.path_secret);
  EXPECT_EQ(first->group_info, f.group_info);
  EXPECT_TRUE(verify_group_info(first->group_info, f.signer_public));

  // without_path's entry was built with an empty path secret, so the opened result must carry
  // none.
  const auto second = open_welcome(f.welcome, lookup_of(f.without_path));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->joiner_secret, f.joiner_secret);
  EXPECT_FALSE(second->path_secret);
}

TEST(Welcome, GroupInfoSignatureNeedsTheSignerKeyAndTheSignedContent) {
  const Fixture f;
  // The x25519 public key of another fixed secret serves as a 32-byte key that did not make the
  // signature.
  const Bytes other_public = *x25519_public(Secret(Bytes(32, 5)));  // any other 32 bytes
  EXPECT_FALSE(verify_group_info(f.group_info, other_public));
  GroupInfo changed = f.group_info;
  // Changing a signed field, here the epoch from 3 to 4, must break verification even under the
  // right key.
  changed.group_context.epoch += 1;
  const Status s = verify_group_info(changed, f.signer_public);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid group info signature");
}

// A Welcome whose only entry carries `secrets`, encrypted to `j`.
Welcome welcome_with(const Fixture& f, const Joiner& j, const GroupSecrets& secrets) {
  // Keeps the fixture's encrypted GroupInfo but replaces all entries with one. The secrets are
  // sealed with WELCOME_LABEL and that encrypted GroupInfo as context.
  Welcome w = f.welcome;
  w.secrets.resize(1);
  w.secrets[0].new_member = j.ref;
  w.secrets[0].encrypted_group_secrets = *encrypt_with_label(
      j.key_package.init_key, WELCOME_LABEL, w.encrypted_group_info, Secret(*encode(secrets)));
  return w;
}

TEST(Welcome, RefusedWelcomes) {
  const Fixture f;
  const Joiner stranger = make_joiner(9);
  struct Case {
    const char* name;
    std::function<void(Welcome&)> change;
    const Joiner* opener;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  GroupSecrets with_psk;
  with_psk.joiner_secret = f.joiner_secret;
  with_psk.psks.push_back(PreSharedKeyId{});
  // Differs from the fixture's joiner secret only in the fill byte (0x43 instead of 0x42). The
  // entry still decrypts, but the GroupInfo step must fail.
  GroupSecrets other_joiner;
  other_joiner.joiner_secret = Secret(Bytes(HASH_SIZE, 0x43));
  const std::vector<Case> cases = {
      {"no entry for our key package", [](Welcome&) {}, &stranger,
       "welcome is not for any of our key packages"},
      {"other cipher suite", [](Welcome& w) { w.cipher_suite = CipherSuite(2); }, &f.with_path,
       "unsupported cipher suite"},
      {"group secrets changed",
       [](Welcome& w) { w.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 1; }, &f.with_path,
       "welcome group secrets: "},
      // The group secrets are bound to the encrypted GroupInfo.
      {"group info changed", [](Welcome& w) { w.encrypted_group_info[0] ^= 1; }, &f.with_path,
       "welcome group secrets: "},
      {"pre-shared keys named", [&](Welcome& w) { w = welcome_with(f, f.with_path, with_psk); },
       &f.with_path, "welcome names pre-shared keys, which are not supported"},
      {"other joiner secret", [&](Welcome& w) { w = welcome_with(f, f.with_path, other_joiner); },
       &f.with_path, "welcome group info: "},
  };
  // Each case starts from an unmodified copy of the fixture's Welcome, so one case's change never
  // leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Welcome w = f.welcome;
    c.change(w);
    const auto got = open_welcome(w, lookup_of(*c.opener));
    ASSERT_FALSE(got);
    // rfind(prefix, 0) == 0 holds exactly when the error text starts with c.error.
    EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    // Expected texts ending in a space are "name: " prefixes whose tail comes from the underlying
    // failure, so only the other texts are compared whole.
    if (c.error.back() != ' ') {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }

  // An init key that does not belong to the reference fails to decrypt.
  const auto wrong_key = open_welcome(f.welcome, [&](ByteView ref) -> std::optional<Secret> {
    // The lookup finds with_path's entry but hands back the stranger's key, so HPKE decryption of
    // the group secrets fails.
    if (to_bytes(ref) != f.with_path.ref) return std::nullopt;
    return stranger.init_private;
  });
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text().rfind("welcome group secrets: ", 0), 0u);
}

}  // namespace
}  // namespace pt::mls
