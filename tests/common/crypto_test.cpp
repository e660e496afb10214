/*
 * Checks the crypto wrappers against known answers. It covers an Ed25519 key, signature and
 * verification, public-key derivation for several seeds called in a mixed order, and SHA-256
 * digests from an empty input up to a million bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace pt {
namespace {

// RFC 8032 section 7.1, test 1.
TEST(Crypto, Ed25519KnownAnswer) {
  auto seed = parse_hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = crypto::ed25519_public(*seed);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(hex32(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs the empty message, as the known answer expects.
  auto sig = crypto::ed25519_sign(*seed, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(hex_encode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(*pub, {}, *sig));
  Bytes bad = *sig;
  // Flipping a single bit of the signature must make verification fail.
  bad[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(*pub, {}, bad));
}

// RFC 8032 section 7.1, tests 1 to 3: each seed's key, whichever seed's key
// was derived just before (the same one, another, or one a byte apart).
TEST(Crypto, Ed25519PublicOfEachSeedWhateverCameBefore) {
  struct Pair {
    const char* seed;
    const char* public_key;
  };
  constexpr Pair ONE{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"};
  constexpr Pair TWO{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"};
  constexpr Pair THREE{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"};
  // The order repeats a seed, switches between seeds and returns to earlier ones, so any
  // dependence on the previous call would change a result.
  for (const Pair& pair : {ONE, ONE, TWO, ONE, THREE, THREE, TWO, ONE}) {
    auto pub = crypto::ed25519_public(*parse_hex32(pair.seed));
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(hex32(*pub), pair.public_key) << pair.seed;
  }
  Bytes32 near = *parse_hex32(ONE.seed);
  // A seed one bit apart must give a different key, and deriving ONE again afterwards must still
  // give ONE's key.
  near[31] ^= 1;
  auto other = crypto::ed25519_public(near);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(hex32(*other), ONE.public_key);
  auto again = crypto::ed25519_public(*parse_hex32(ONE.seed));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(hex32(*again), ONE.public_key);
}

// FIPS 180-2's examples: empty, one block, two blocks, and a million bytes.
TEST(Crypto, Sha256KnownAnswer) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Streams the input size rather than the input, since one input is a million bytes long.
    EXPECT_EQ(hex32(crypto::sha256(as_bytes(c.input))), c.digest) << c.input.size();
  }
}

}  // namespace
}  // namespace pt
