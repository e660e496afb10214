#include <cstdint>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/crypto.h"
#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/test_support.h"

namespace pt::mls {
namespace {

// RFC 5869 test cases 1 and 3 (the second with empty salt and info).
TEST(MlsCrypto, HkdfKnownAnswers) {
  Secret prk = hkdf_extract(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b));
  EXPECT_EQ(hex_encode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto okm = hkdf_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  Secret prk3 = hkdf_extract({}, Bytes(22, 0x0b));
  EXPECT_EQ(hex_encode(prk3), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  auto okm3 = hkdf_expand(prk3, {}, 42);
  ASSERT_TRUE(okm3.ok());
  EXPECT_EQ(hex_encode(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * HASH_SIZE).ok());
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * HASH_SIZE + 1).ok());
}

// Keys on both sides of the hash's block (64 bytes; a longer key is hashed
// first) and data on both sides of one block with its padding: each MAC,
// and each extract, as OpenSSL's one-shot HMAC makes it.
TEST(MlsCrypto, MacAsOpenSslHmacForEveryKeyAndDataLength) {
  const auto bytes = [](std::size_t size, std::uint8_t salt) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return b;
  };
  for (std::size_t key_size : {0, 1, 31, 32, 33, 63, 64, 65, 100, 131, 200}) {
    for (std::size_t data_size : {0, 1, 31, 55, 56, 64, 65, 119, 120, 1000}) {
      const Bytes key = bytes(key_size, 1);
      const Bytes data = bytes(data_size, 2);
      static const std::uint8_t EMPTY = 0;
      std::uint8_t expected[32];
      unsigned int len = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &EMPTY : key.data(),
                     static_cast<int>(key.size()), data.empty() ? &EMPTY : data.data(),
                     data.size(), expected, &len),
                nullptr);
      const std::string want = hex_encode(ByteView(expected, len));
      EXPECT_EQ(hex_encode(mac(key, data)), want) << key_size << " " << data_size;
      EXPECT_EQ(hex_encode(hkdf_extract(key, data)), want) << key_size << " " << data_size;
    }
  }
}

// GCM test case 2 of its original paper: zero key, zero nonce, one zero block.
TEST(MlsCrypto, AeadKnownAnswerAndRefusals) {
  const Bytes key(16), nonce(12), block(16);
  auto ct = aead_seal(key, nonce, {}, block);
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(hex_encode(*ct), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  auto pt = aead_open(key, nonce, {}, *ct);
  ASSERT_TRUE(pt.ok());
  EXPECT_TRUE(equal_constant_time(*pt, block));

  Bytes tampered = *ct;
  tampered[0] ^= 0x80;
  struct Case {
    const char* name;
    Bytes key, nonce, aad, ct;
    const char* error;
  };
  const Case cases[] = {
      {"tampered", key, nonce, {}, tampered, "decryption failed"},
      {"other aad", key, nonce, {1}, *ct, "decryption failed"},
      {"tag only, wrong", key, nonce, {}, Bytes(16), "decryption failed"},
      {"shorter than tag", key, nonce, {}, Bytes(15), "decryption failed"},
      {"short key", Bytes(15), nonce, {}, *ct, "invalid aead key"},
      {"long nonce", key, Bytes(13), {}, *ct, "invalid aead key"},
  };
  for (const Case& c : cases) {
    auto r = aead_open(c.key, c.nonce, c.aad, c.ct);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(MlsCrypto, SignatureIsBoundToItsLabel) {
  Bytes32 seed{};
  seed.fill(7);
  auto sig = sign_with_label(seed, "LeafNodeTBS", to_bytes("content"));
  ASSERT_TRUE(sig.ok());
  auto pub = crypto::ed25519_public(seed);
  ASSERT_TRUE(pub.ok());
  const Bytes key(pub->begin(), pub->end());
  EXPECT_TRUE(verify_with_label(key, "LeafNodeTBS", to_bytes("content"), *sig));
  EXPECT_FALSE(verify_with_label(key, "KeyPackageTBS", to_bytes("content"), *sig));
  EXPECT_FALSE(verify_with_label(key, "LeafNodeTBS", to_bytes("contenu"), *sig));
  EXPECT_FALSE(verify_with_label(Bytes(31), "LeafNodeTBS", to_bytes("content"), *sig));
  EXPECT_FALSE(sign_with_label(Bytes(31), "LeafNodeTBS", {}).ok());
}

TEST(MlsCrypto, EncryptionIsBoundToLabelAndContext) {
  auto r = hpke::generate_key_pair();
  ASSERT_TRUE(r.ok());
  auto ct = encrypt_with_label(r->public_key, "Welcome", to_bytes("ctx"), to_bytes("secret"));
  ASSERT_TRUE(ct.ok());
  auto pt = decrypt_with_label(r->private_key, "Welcome", to_bytes("ctx"), ct->kem_output,
                               ct->ciphertext);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(as_text(*pt), "secret");
  EXPECT_FALSE(decrypt_with_label(r->private_key, "UpdatePathNode", to_bytes("ctx"),
                                  ct->kem_output, ct->ciphertext)
                   .ok());
  EXPECT_FALSE(decrypt_with_label(r->private_key, "Welcome", to_bytes("other"), ct->kem_output,
                                  ct->ciphertext)
                   .ok());
}

TEST(MlsCrypto, SecretCopiesCompareAndEncode) {
  Secret a(hex("0102"));
  Secret b = a;
  EXPECT_EQ(a, b);
  b = Secret(hex("0103"));
  EXPECT_FALSE(a == b);
  Secret moved = std::move(b);
  EXPECT_EQ(hex_encode(moved), "0103");
  auto bytes = encode(moved);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex_encode(*bytes), "020103");
  auto back = decode_all<Secret>(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, moved);
}

}  // namespace
}  // namespace pt::mls
