/*
 * Checks the HPKE layer against fixed vectors and by round trips. It covers deterministic key
 * pairs from input keying material, and the base-mode key schedule that sender and receiver derive
 * from the same inputs. It also runs a run of seal and open calls whose ciphertexts must match
 * expected bytes. The sender's context and the receiver each keep their own message count, so the
 * test moves both forward in step before it compares a listed ciphertext. The single-shot
 * seal_base and open_base pair is checked for a round trip and for the error text that each kind
 * of bad input yields.
 */
#include <gtest/gtest.h>

#include "mls/hpke.h"
#include "mls/test_support.h"

namespace pt::mls::hpke {
namespace {

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode.
struct A11 {
  Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");
  Bytes ikm_e = hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
  Bytes ikm_r = hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
};

TEST(Hpke, DeriveKeyPairMatchesVectors) {
  A11 v;
  // derive_key_pair is deterministic, so the same ikm must give exactly the listed private and
  // public keys every time.
  auto e = derive_key_pair(v.ikm_e);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(hex_encode(e->private_key),
            "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  EXPECT_EQ(hex_encode(e->public_key),
            "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  auto r = derive_key_pair(v.ikm_r);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hex_encode(r->private_key),
            "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  EXPECT_EQ(hex_encode(r->public_key),
            "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
}

TEST(Hpke, BaseModeKeyScheduleAndEncryptions) {
  A11 v;
  auto e = derive_key_pair(v.ikm_e);
  auto r = derive_key_pair(v.ikm_r);
  ASSERT_TRUE(e.ok() && r.ok());
  // The ephemeral pair is passed in rather than generated, which makes enc and every derived
  // secret reproducible against the vectors.
  auto sender = setup_base_s(r->public_key, v.info, *e);
  ASSERT_TRUE(sender.ok());
  // The expected enc is the ephemeral public key checked in the previous test, so enc here is the
  // sender's ephemeral public key bytes.
  EXPECT_EQ(hex_encode(sender->enc),
            "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  const KeySchedule& ks = sender->context.schedule();
  EXPECT_EQ(hex_encode(ks.shared_secret),
            "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
  EXPECT_EQ(hex_encode(ks.key), "4531685d41d65f03dc48f6b8302c05b0");
  EXPECT_EQ(hex_encode(ks.base_nonce), "56d890e5accaaf011cff4b7d");
  EXPECT_EQ(hex_encode(ks.exporter_secret),
            "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8");

  // The receiver rebuilds the schedule from enc and its own private key; matching key and base
  // nonce show both sides ran the same derivation.
  auto receiver = setup_base_r(sender->enc, r->private_key, v.info);
  ASSERT_TRUE(receiver.ok());
  EXPECT_EQ(receiver->schedule().key, ks.key);
  EXPECT_EQ(receiver->schedule().base_nonce, ks.base_nonce);

  const Bytes pt = hex("4265617574792069732074727574682c20747275746820626561757479");
  struct Encryption {
    std::uint64_t sequence;
    const char* aad;
    const char* ct;
  };
  const Encryption encryptions[] = {
      {0, "436f756e742d30",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {1, "436f756e742d31",
       "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
      {2, "436f756e742d32",
       "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
      {4, "436f756e742d34",
       "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
      {255, "436f756e742d323535",
       "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
      {256, "436f756e742d323536",
       "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
  };
  // Listed sequences skip 3 and 5 to 254, so filler messages must close the gaps before each
  // listed one is sealed.
  for (const Encryption& enc : encryptions) {
    // The messages between the listed ones pass too, to keep both counts.
    while (sender->context.sequence() < enc.sequence) {
      // An empty seal still uses up a sequence number. After sealing 4 the sender stands at 5, so
      // 250 fillers (5 to 254) are sealed and opened before entry 255. Entry 256 then follows
      // directly.
      auto between = sender->context.seal({}, {});
      ASSERT_TRUE(between.ok());
      ASSERT_TRUE(receiver->open({}, *between).ok());
    }
    auto ct = sender->context.seal(hex(enc.aad), pt);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(hex_encode(*ct), enc.ct) << enc.sequence;
    // Opening the expected ciphertext rather than ct checks the receiver against the vector on its
    // own, and moves its count on to match the sender's.
    auto back = receiver->open(hex(enc.aad), hex(enc.ct));
    ASSERT_TRUE(back.ok()) << enc.sequence;
    EXPECT_EQ(back->view().size(), pt.size());
    EXPECT_TRUE(equal_constant_time(*back, pt));
  }
}

TEST(Hpke, SingleShotRoundTripAndFailures) {
  auto r = generate_key_pair();
  ASSERT_TRUE(r.ok());
  const Bytes info = to_bytes("info");
  const Bytes aad = to_bytes("aad");
  const Bytes pt = to_bytes("plaintext");
  // seal_base makes a fresh ephemeral key, so its output can only be checked by a round trip, not
  // against fixed bytes.
  auto sealed = seal_base(r->public_key, info, aad, pt);
  ASSERT_TRUE(sealed.ok());
  auto back = open_base(sealed->enc, r->private_key, info, aad, sealed->ciphertext);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(equal_constant_time(*back, pt));

  Bytes tampered = sealed->ciphertext;
  // Flipping one bit of the final byte changes the appended AEAD tag, so authentication must fail.
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    Bytes enc, info, aad, ct;
    const char* error;
  };
  // Wrong info, wrong aad, a changed ciphertext and one shorter than a 16-byte tag all give the
  // same "decryption failed" text. An enc of the wrong length, or an all-zero one, fails earlier
  // with a key error.
  const Case cases[] = {
      {"tampered", sealed->enc, info, aad, tampered, "decryption failed"},
      {"other info", sealed->enc, to_bytes("x"), aad, sealed->ciphertext, "decryption failed"},
      {"other aad", sealed->enc, info, {}, sealed->ciphertext, "decryption failed"},
      {"short ciphertext", sealed->enc, info, aad, Bytes(15), "decryption failed"},
      {"short enc", Bytes(31), info, aad, sealed->ciphertext, "invalid hpke key"},
      {"zero enc (low order)", Bytes(32), info, aad, sealed->ciphertext, "invalid hpke key"},
  };
  for (const Case& c : cases) {
    auto res = open_base(c.enc, r->private_key, c.info, c.aad, c.ct);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace pt::mls::hpke
