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
  auto sig = crypto::ed25519_sign(*seed, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(hex_encode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(*pub, {}, *sig));
  Bytes bad = *sig;
  bad[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(*pub, {}, bad));
}

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(hex32(crypto::sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pt
