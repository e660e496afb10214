/*
 * Checks the MLS crypto layer against fixed known answers and against OpenSSL used directly as a
 * reference. It covers HKDF extract and expand, the HMAC-based mac, AES-GCM seal and open with
 * their refusals, labelled Ed25519 signatures, labelled HPKE encryption, the Secret type's copy,
 * compare and wire encoding, and X25519. Two local helpers drive OpenSSL's EVP interface so that
 * shared secrets and public keys can be compared for random keys and for edge keys. Each test
 * builds its own inputs and shares no state with the others.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // hkdf_extract takes the salt first and the input keying material second: here a 13-byte salt
  // and 22 bytes of 0x0b.
  Secret prk = hkdf_extract(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b));
  EXPECT_EQ(hex_encode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // Expand returns a Result because the requested length can be refused; 42 bytes spans two
  // 32-byte blocks with a partial third.
  auto okm = hkdf_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // HMAC pads a short key with zeros, so an empty salt gives the same PRK as a salt of hash-length
  // zero bytes.
  Secret prk3 = hkdf_extract({}, Bytes(22, 0x0b));
  EXPECT_EQ(hex_encode(prk3), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  auto okm3 = hkdf_expand(prk3, {}, 42);
  ASSERT_TRUE(okm3.ok());
  EXPECT_EQ(hex_encode(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  // HKDF's block counter is one byte, so 255 hash-sized blocks is the most expand can produce:
  // with 32-byte blocks, 8160 bytes are accepted and 8161 are refused.
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * HASH_SIZE).ok());
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * HASH_SIZE + 1).ok());
}

// Keys on both sides of the hash's block (64 bytes; a longer key is hashed
// first) and data on both sides of one block with its padding: each MAC,
// and each extract, as OpenSSL's one-shot HMAC makes it.
TEST(MlsCrypto, MacAsOpenSslHmacForEveryKeyAndDataLength) {
  // Deterministic fill: byte i is i * 7 + salt, truncated to 8 bits. The salts 1 and 2 make a key
  // and data of the same size differ.
  const auto bytes = [](std::size_t size, std::uint8_t salt) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return b;
  };
  // A data length of 55 is the most that fits one block with padding (55 + 1 marker byte + 8
  // length bytes = 64), while 56 spills into a second block. The lengths 119 and 120 make the same
  // cut at two blocks.
  for (std::size_t key_size : {0, 1, 31, 32, 33, 63, 64, 65, 100, 131, 200}) {
    for (std::size_t data_size : {0, 1, 31, 55, 56, 64, 65, 119, 120, 1000}) {
      const Bytes key = bytes(key_size, 1);
      const Bytes data = bytes(data_size, 2);
      // OpenSSL is given a non-null pointer even for empty input, because data() of an empty
      // vector may be null.
      static const std::uint8_t EMPTY = 0;
      std::uint8_t expected[32];
      unsigned int len = 0;
      // A non-null return means success, and len then holds the SHA-256 output size of 32.
      ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &EMPTY : key.data(),
                     static_cast<int>(key.size()), data.empty() ? &EMPTY : data.data(),
                     data.size(), expected, &len),
                nullptr);
      const std::string want = hex_encode(ByteView(expected, len));
      EXPECT_EQ(hex_encode(mac(key, data)), want) << key_size << " " << data_size;
      // hkdf_extract(salt, ikm) is HMAC keyed by the salt, so passing key as salt must give the
      // same bytes as mac.
      EXPECT_EQ(hex_encode(hkdf_extract(key, data)), want) << key_size << " " << data_size;
    }
  }
}

// GCM test case 2 of its original paper: zero key, zero nonce, one zero block.
TEST(MlsCrypto, AeadKnownAnswerAndRefusals) {
  // Everything is zero: a 16-byte AES-128 key, a 12-byte nonce, no aad and one 16-byte block. The
  // 32-byte output is 16 bytes of ciphertext followed by the 16-byte tag.
  const Bytes key(16), nonce(12), block(16);
  auto ct = aead_seal(key, nonce, {}, block);
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(hex_encode(*ct), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  auto pt = aead_open(key, nonce, {}, *ct);
  ASSERT_TRUE(pt.ok());
  EXPECT_TRUE(equal_constant_time(*pt, block));

  // Flipping the top bit of the first ciphertext byte must make the tag check fail.
  Bytes tampered = *ct;
  tampered[0] ^= 0x80;
  struct Case {
    const char* name;
    Bytes key, nonce, aad, ct;
    const char* error;
  };
  // Input shorter than a tag gives the same text as a bad tag. A wrong key size and a wrong nonce
  // size share the text "invalid aead key".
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
  // An all-7 Ed25519 seed, used both to sign and to derive the verifying key.
  Bytes32 seed{};
  seed.fill(7);
  auto sig = sign_with_label(seed, "LeafNodeTBS", to_bytes("content"));
  ASSERT_TRUE(sig.ok());
  auto pub = crypto::ed25519_public(seed);
  ASSERT_TRUE(pub.ok());
  const Bytes key(pub->begin(), pub->end());
  EXPECT_TRUE(verify_with_label(key, "LeafNodeTBS", to_bytes("content"), *sig));
  // The label is part of what is signed: a different label, altered content, or a 31-byte key each
  // make verify return false. Verify returns a bool, not a Result.
  EXPECT_FALSE(verify_with_label(key, "KeyPackageTBS", to_bytes("content"), *sig));
  EXPECT_FALSE(verify_with_label(key, "LeafNodeTBS", to_bytes("contenu"), *sig));
  EXPECT_FALSE(verify_with_label(Bytes(31), "LeafNodeTBS", to_bytes("content"), *sig));
  // Signing with a key that is not 32 bytes is refused rather than padded.
  EXPECT_FALSE(sign_with_label(Bytes(31), "LeafNodeTBS", {}).ok());
}

TEST(MlsCrypto, EncryptionIsBoundToLabelAndContext) {
  auto r = hpke::generate_key_pair();
  ASSERT_TRUE(r.ok());
  // The result carries both kem_output and ciphertext, and decryption needs both.
  auto ct = encrypt_with_label(r->public_key, "Welcome", to_bytes("ctx"), to_bytes("secret"));
  ASSERT_TRUE(ct.ok());
  auto pt = decrypt_with_label(r->private_key, "Welcome", to_bytes("ctx"), ct->kem_output,
                               ct->ciphertext);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(as_text(*pt), "secret");
  // Only the label differs from the successful call, so the label alone must break decryption.
  EXPECT_FALSE(decrypt_with_label(r->private_key, "UpdatePathNode", to_bytes("ctx"),
                                  ct->kem_output, ct->ciphertext)
                   .ok());
  // Only the context differs, so the context is bound as well.
  EXPECT_FALSE(decrypt_with_label(r->private_key, "Welcome", to_bytes("other"), ct->kem_output,
                                  ct->ciphertext)
                   .ok());
}

TEST(MlsCrypto, SecretCopiesCompareAndEncode) {
  Secret a(hex("0102"));
  Secret b = a;
  EXPECT_EQ(a, b);
  // Assignment replaces the value, so the two Secrets no longer compare equal.
  b = Secret(hex("0103"));
  EXPECT_FALSE(a == b);
  // After the move, moved holds b's last value, 0103.
  Secret moved = std::move(b);
  EXPECT_EQ(hex_encode(moved), "0103");
  auto bytes = encode(moved);
  ASSERT_TRUE(bytes.ok());
  // The wire form is a one-byte length prefix (02) followed by the two bytes.
  EXPECT_EQ(hex_encode(*bytes), "020103");
  // Decoding the whole encoding gives back a Secret equal to the one encoded.
  auto back = decode_all<Secret>(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, moved);
}

// X25519 as OpenSSL's EVP computes it, the reference here: the shared
// secret, or nothing where OpenSSL refuses or gives the all-zero value.
std::optional<Bytes> openssl_x25519(const Bytes& private_key, const Bytes& public_key) {
  // Both keys are read as raw 32-byte values. If OpenSSL refuses either key, the result is null,
  // and that leads to derived being false below.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32);
  // A context is made only when the own key exists, so every later step can rely on a non-null
  // context.
  EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  Bytes shared(32);
  std::size_t len = shared.size();
  // The && chain stops at the first failing step. len must come back as exactly 32 for the
  // derivation to count.
  const bool derived = ctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                       EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  // All three are freed unconditionally, because OpenSSL's free functions do nothing on null.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  // An all-zero shared secret is reported as a refusal, the same as a failed derivation, so x25519
  // must refuse exactly those inputs.
  if (!derived || shared == Bytes(32, 0)) return std::nullopt;
  return shared;
}

// OpenSSL's derived public key for the private key. The EXPECT marks the test failed but still
// returns the buffer.
Bytes openssl_x25519_public(const Bytes& private_key) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  Bytes pub(32);
  std::size_t len = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, pub.data(), &len), 1);
  EVP_PKEY_free(key);
  return pub;
}

// Random keys, and the public values at the edges: zero, one, the points of
// order 8, p - 1, p and p + 1 (the last three and the top bit set are not
// canonical), each also with its top bit set. Every shared secret and every
// refusal is OpenSSL's; so is every public key.
TEST(MlsCrypto, X25519AsOpenSslForRandomAndEdgeKeys) {
  // Fixed private keys: all zero, all 0xff, and 31 zero bytes followed by a last byte of 0x80.
  std::vector<Bytes> privates = {Bytes(32, 0), Bytes(32, 0xff), hex(std::string(62, '0') + "80")};
  std::vector<Bytes> publics = {
      Bytes(32, 0),
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      Bytes(32, 0xff)};
  // Sixteen random private keys and sixteen random public values join the fixed ones.
  for (int i = 0; i < 16; ++i) {
    Bytes key(32);
    ASSERT_TRUE(crypto::random_fill(key).ok());
    privates.push_back(key);
    ASSERT_TRUE(crypto::random_fill(key).ok());
    publics.push_back(key);
  }
  // n is captured before the loop so the pushed copies are not copied again. The 8 fixed plus 16
  // random public values become 48.
  for (std::size_t i = 0, n = publics.size(); i < n; ++i) {
    Bytes high = publics[i];
    high[31] |= 0x80;
    publics.push_back(high);
  }
  for (const Bytes& private_key : privates) {
    // Each private key's public key must match OpenSSL's byte for byte.
    EXPECT_EQ(*x25519_public(Secret(private_key)), openssl_x25519_public(private_key));
    for (const Bytes& public_key : publics) {
      const std::optional<Bytes> expected = openssl_x25519(private_key, public_key);
      auto shared = x25519(Secret(private_key), public_key);
      // Acceptance must agree first. Only then are the bytes compared, or the single refusal text
      // checked.
      ASSERT_EQ(shared.ok(), expected.has_value()) << hex_encode(public_key);
      if (shared.ok()) {
        EXPECT_EQ(hex_encode(*shared), hex_encode(*expected));
      } else {
        EXPECT_EQ(shared.error().text(), "invalid hpke key");
      }
    }
  }
}

}  // namespace
}  // namespace pt::mls
