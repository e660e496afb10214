// The Ed25519 calls against OpenSSL's own, which they answered with alone
// before libsodium took the short messages: the same public keys, the same
// signature bytes on both sides of each switch between the libraries.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/crypto.h"
#include "common/openssl_handles.h"

namespace pt {
namespace {

Bytes openssl_sign(const Bytes32& seed, ByteView message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  std::size_t len = sig.size();
  const bool made = key && ctx &&
                    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) ==
                        1 &&
                    len == sig.size();
  EXPECT_TRUE(made);
  return sig;
}

Bytes32 openssl_public(const Bytes32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  Bytes32 pub{};
  std::size_t len = pub.size();
  EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) == 1 &&
              len == pub.size());
  return pub;
}

Bytes32 seed_of(std::uint8_t n) {
  Bytes32 seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(n * 37 + i);
  return seed;
}

Bytes message_of(std::size_t size, std::uint8_t salt) {
  Bytes m(size);
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return m;
}

// Sizes around the switch, with the smallest.
const std::size_t SIGN_SIZES[] = {0,
                                  1,
                                  140,
                                  crypto::ED25519_SODIUM_SIGN_BELOW - 1,
                                  crypto::ED25519_SODIUM_SIGN_BELOW,
                                  crypto::ED25519_SODIUM_SIGN_BELOW + 1};

TEST(Ed25519Sign, SameBytesAsOpenSslEitherSideOfTheSwitch) {
  for (std::uint8_t n : {1, 2, 3}) {
    const Bytes32 seed = seed_of(n);
    for (std::size_t size : SIGN_SIZES) {
      const Bytes message = message_of(size, n);
      auto sig = crypto::ed25519_sign(seed, message);
      ASSERT_TRUE(sig.ok()) << size;
      EXPECT_EQ(hex_encode(*sig), hex_encode(openssl_sign(seed, message)))
          << "seed " << int(n) << ", " << size << " bytes";
    }
  }
}

// RFC 8032 section 7.1, tests 2 and 3 (test 1, the empty message, is the
// known answer of the crypto tests).
TEST(Ed25519Sign, Rfc8032Vectors) {
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    const Bytes32 seed = *parse_hex32(v.seed);
    const Bytes message = *hex_decode(v.message);
    auto pub = crypto::ed25519_public(seed);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(hex32(*pub), v.public_key);
    auto sig = crypto::ed25519_sign(seed, message);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(hex_encode(*sig), v.signature) << v.message;
    EXPECT_TRUE(crypto::ed25519_verify(*pub, message, *sig)) << v.message;
  }
}

// Random seeds and messages, mostly short (where libsodium signs), now and
// then around the switch: each key and signature is OpenSSL's.
TEST(Ed25519Sign, RandomSeedsAndMessagesAsOpenSsl) {
  std::mt19937_64 random(20261217);
  const auto byte = [&random] { return static_cast<std::uint8_t>(random()); };
  for (int round = 0; round < 3000; ++round) {
    Bytes32 seed{};
    for (auto& b : seed) b = byte();
    std::size_t size = random() % 300;
    if (round % 500 == 0) size = crypto::ED25519_SODIUM_SIGN_BELOW - 8 + random() % 16;
    Bytes message(size);
    for (auto& b : message) b = byte();

    auto pub = crypto::ed25519_public(seed);
    ASSERT_TRUE(pub.ok());
    ASSERT_EQ(hex32(*pub), hex32(openssl_public(seed))) << "round " << round;
    auto sig = crypto::ed25519_sign(seed, message);
    ASSERT_TRUE(sig.ok());
    ASSERT_EQ(hex_encode(*sig), hex_encode(openssl_sign(seed, message)))
        << "round " << round << ", " << size << " bytes";
  }
}

}  // namespace
}  // namespace pt
