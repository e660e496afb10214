// The Ed25519 calls against OpenSSL's own, which they answered with alone
// before libsodium took the short messages: the same public keys, the same
// signature bytes, and the same verdicts on both sides of each switch between
// the libraries, for valid signatures, damaged ones and the encodings where
// the two libraries' rules differ.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "common/crypto.h"
#include "common/openssl_handles.h"
#include "support/ed25519_points.h"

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

// The plain verification as OpenSSL alone gives it: the reference.
bool openssl_verify(const Bytes32& public_key, ByteView message, ByteView signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                       public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool sodium_verify(const Bytes32& public_key, ByteView message, ByteView signature) {
  return crypto::start_sodium() && signature.size() == 64 &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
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


using testing::ed25519::challenge;
using testing::ed25519::NEUTRAL;
using testing::ed25519::NEUTRAL_PLUS_P;
using testing::ed25519::NEUTRAL_SIGN_BIT;
using testing::ed25519::ORDER_EIGHT;
using testing::ed25519::ORDER_FOUR;
using testing::ed25519::ORDER_L;
using testing::ed25519::ORDER_TWO;
using testing::ed25519::point_sum;
using testing::ed25519::r_of;
using testing::ed25519::s_of;
using testing::ed25519::secret_scalar;
using testing::ed25519::signature_with_nonce;
using testing::ed25519::with_r;
using testing::ed25519::with_s;

Bytes flipped(ByteView bytes, std::size_t bit) {
  Bytes out(bytes.begin(), bytes.end());
  out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return out;
}

Bytes32 flipped32(const Bytes32& bytes, std::size_t bit) {
  Bytes32 out = bytes;
  out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return out;
}

// A nonce for the signatures made by hand.
const Bytes32 NONCE = [] {
  std::uint8_t wide[64];
  crypto_hash_sha512(wide, as_bytes("ed25519 test nonce").data(), 18);
  return testing::ed25519::reduce(wide);
}();

struct Signed {
  Bytes message;
  Bytes signature;
};

// A message from `base` on, and its signature with the nonce under `key`
// for the secret scalar `a`, whose challenge h is a multiple of `multiple`
// (a power of two): [h] then takes a point of that order to the neutral
// element, and a key with such a part satisfies the plain equation.
Signed with_challenge_multiple_of(const Bytes32& a, const Bytes32& key, ByteView base,
                                  unsigned multiple) {
  Bytes32 r{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), NONCE.data()), 0);
  Bytes message(base.begin(), base.end());
  message.push_back(0);
  for (int tries = 0; tries < 1000; ++tries, ++message.back()) {
    if (challenge(r, key, message)[0] % multiple == 0) {
      return {message, signature_with_nonce(a, key, message, NONCE)};
    }
  }
  ADD_FAILURE() << "no message found";
  return {};
}

// How the plain equation answers, and whether libsodium agrees.
enum class Plain { refused, accepted, accepted_but_not_by_sodium };

struct VerifyCase {
  std::string name;
  Bytes32 key;
  Bytes message;
  Bytes signature;
  Plain plain;
};

// The cases for one message length: a valid signature and its damaged forms,
// and those made by hand where the libraries' rules on encodings differ.
std::vector<VerifyCase> verify_cases(std::size_t size) {
  const Bytes32 seed = seed_of(7);
  const Bytes32 key = openssl_public(seed);
  const Bytes32 a = secret_scalar(seed);
  const Bytes message = message_of(size, 7);
  const Bytes good = openssl_sign(seed, message);
  const Bytes32 r = r_of(good);
  const Bytes32 s = s_of(good);

  Bytes32 s_plus_l = s;
  sodium_add(s_plus_l.data(), ORDER_L.data(), 32);
  Bytes32 s_top = s;
  s_top[31] |= 0x80;
  Bytes32 l_minus_one = ORDER_L;
  l_minus_one[0] -= 1;
  Bytes longer = good;
  longer.push_back(0);

  // R is the neutral element and S = h a: the plain equation holds.
  const Bytes neutral_r = testing::ed25519::neutral_r_signature(seed, key, message);
  // The same with R written as y = p + 1: the point is right but not its
  // encoding, which both compare.
  Bytes neutral_r_plus_p;
  {
    Bytes32 h = challenge(NEUTRAL_PLUS_P, key, message);
    Bytes32 ha{};
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    append(neutral_r_plus_p, NEUTRAL_PLUS_P);
    append(neutral_r_plus_p, ha);
  }

  const Bytes32 zero{};
  const Bytes32 mixed_two = point_sum(key, ORDER_TWO);
  const Bytes32 mixed_eight = point_sum(key, ORDER_EIGHT);
  const Signed under_mixed_two = with_challenge_multiple_of(a, mixed_two, message, 2);
  const Signed under_mixed_eight = with_challenge_multiple_of(a, mixed_eight, message, 8);
  // y = p decodes as y = 0, the point of order four.
  const Bytes32 order_four_plus_p =
      testing::ed25519::from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Bytes32 no_point =
      testing::ed25519::from_hex("0200000000000000000000000000000000000000000000000000000000000000");

  using enum Plain;
  std::vector<VerifyCase> cases = {
      {"valid", key, message, good, accepted},
      {"bit 0 of R", key, message, flipped(good, 0), refused},
      {"bit 200 of R", key, message, flipped(good, 200), refused},
      {"bit 0 of S", key, message, flipped(good, 256), refused},
      {"bit 250 of S", key, message, flipped(good, 256 + 250), refused},
      {"bit 3 of the key", flipped32(key, 3), message, good, refused},
      {"bit 255 of the key", flipped32(key, 255), message, good, refused},
      {"other signer", openssl_public(seed_of(8)), message, good, refused},
      {"S + L", key, message, with_s(good, s_plus_l), refused},
      {"S = L", key, message, with_s(good, ORDER_L), refused},
      {"S = L - 1", key, message, with_s(good, l_minus_one), refused},
      {"top bit of S", key, message, with_s(good, s_top), refused},
      {"63 bytes", key, message, Bytes(good.begin(), good.end() - 1), refused},
      {"65 bytes", key, message, longer, refused},
      {"empty signature", key, message, {}, refused},
      {"R neutral, S = h a", key, message, neutral_r, accepted_but_not_by_sodium},
      {"R neutral as y = p + 1", key, message, neutral_r_plus_p, refused},
      {"R of order 2", key, message, with_r(good, ORDER_TWO), refused},
      {"R with an order-2 part", key, message, with_r(good, point_sum(r, ORDER_TWO)), refused},
      {"key with an order-2 part, h even", mixed_two, under_mixed_two.message,
       under_mixed_two.signature, accepted},
      {"key with an order-8 part, h a multiple of 8", mixed_eight, under_mixed_eight.message,
       under_mixed_eight.signature, accepted},
      {"key with an order-8 part, the key's own signature", mixed_eight, message, good, refused},
      {"no point as key", no_point, message, good, refused},
  };
  // Keys of small order: with a = 0, S = r and R = [r]B satisfy the plain
  // equation whenever [h] takes the key to the neutral element.
  const struct {
    const char* name;
    Bytes32 key;
    unsigned order;
  } small[] = {
      {"neutral key", NEUTRAL, 1},
      {"neutral key with the sign bit", NEUTRAL_SIGN_BIT, 1},
      {"neutral key as y = p + 1", NEUTRAL_PLUS_P, 1},
      {"key of order 2", ORDER_TWO, 2},
      {"key of order 4", ORDER_FOUR, 4},
      {"key of order 4 as y = p", order_four_plus_p, 4},
      {"key of order 8", ORDER_EIGHT, 8},
  };
  for (const auto& k : small) {
    const Signed made = with_challenge_multiple_of(zero, k.key, message, k.order);
    cases.push_back({std::string(k.name) + ", [S]B = R", k.key, made.message, made.signature,
                     accepted_but_not_by_sodium});
    cases.push_back({std::string(k.name) + ", a valid signature of another key", k.key, message,
                     good, refused});
  }
  return cases;
}

// Sizes around the switch, with the smallest and one where both libraries
// sign with OpenSSL.
const std::size_t VERIFY_SIZES[] = {0,
                                    140,
                                    crypto::ED25519_SODIUM_SIGN_BELOW + 1,
                                    crypto::ED25519_SODIUM_VERIFY_BELOW - 1,
                                    crypto::ED25519_SODIUM_VERIFY_BELOW,
                                    crypto::ED25519_SODIUM_VERIFY_BELOW + 1};

TEST(Ed25519Verify, OpenSslsVerdictOnEveryCase) {
  for (std::size_t size : VERIFY_SIZES) {
    for (const VerifyCase& c : verify_cases(size)) {
      const std::string where = c.name + ", " + std::to_string(size) + " bytes";
      const bool reference = openssl_verify(c.key, c.message, c.signature);
      EXPECT_EQ(reference, c.plain != Plain::refused) << where;
      if (c.plain != Plain::refused) {
        EXPECT_EQ(sodium_verify(c.key, c.message, c.signature), c.plain == Plain::accepted)
            << where;
      }
      EXPECT_EQ(crypto::ed25519_verify(c.key, c.message, c.signature), reference) << where;
    }
  }
}

// Random keys and messages, each signature verified as made and with one bit
// of its key, message or signature changed.
TEST(Ed25519Verify, RandomSignaturesAsOpenSsl) {
  std::mt19937_64 random(20261218);
  const auto byte = [&random] { return static_cast<std::uint8_t>(random()); };
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes32 seed{};
    for (auto& b : seed) b = byte();
    std::size_t size = random() % 300;
    if (round % 500 == 0) size = crypto::ED25519_SODIUM_VERIFY_BELOW - 8 + random() % 16;
    Bytes message(size);
    for (auto& b : message) b = byte();
    Bytes32 key = *crypto::ed25519_public(seed);
    Bytes sig = *crypto::ed25519_sign(seed, message);
    ASSERT_TRUE(crypto::ed25519_verify(key, message, sig)) << "round " << round;

    switch (random() % 3) {
      case 0:
        sig = flipped(sig, random() % 512);
        break;
      case 1:
        if (!message.empty()) message = flipped(message, random() % (8 * message.size()));
        break;
      default:
        key = flipped32(key, random() % 256);
        break;
    }
    const bool reference = openssl_verify(key, message, sig);
    accepted += reference;
    ASSERT_EQ(crypto::ed25519_verify(key, message, sig), reference)
        << "round " << round << ", " << size << " bytes";
  }
  // Only the unchanged messages (an empty one "changed") pass.
  EXPECT_LT(accepted, 20);
}

}  // namespace
}  // namespace pt
