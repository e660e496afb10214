// Ed25519 encodings for the signature tests: the neutral element, points of
// small order, encodings that are not canonical, the group's order, and
// signatures made by hand, such as those that only the plain equation
// [S]B = R + [h]A accepts.
#pragma once

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/bytes.h"

namespace pt::testing::ed25519 {

inline Bytes32 from_hex(const char* text) {
  auto v = parse_hex32(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Bytes32{});
}

// Encodings of points (little-endian y, sign of x in bit 255).
inline const Bytes32 NEUTRAL =
    from_hex("0100000000000000000000000000000000000000000000000000000000000000");
inline const Bytes32 ORDER_TWO =
    from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// y = 0.
inline const Bytes32 ORDER_FOUR{};
inline const Bytes32 ORDER_EIGHT =
    from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
inline const Bytes32 BASE =
    from_hex("5866666666666666666666666666666666666666666666666666666666666666");
// The neutral element as y = p + 1, and with the sign bit of x = 0 set.
inline const Bytes32 NEUTRAL_PLUS_P =
    from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
inline const Bytes32 NEUTRAL_SIGN_BIT =
    from_hex("0100000000000000000000000000000000000000000000000000000000000080");
// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
inline const Bytes32 ORDER_L =
    from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

inline Bytes32 point_sum(const Bytes32& a, const Bytes32& b) {
  Bytes32 out{};
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), a.data(), b.data()), 0);
  return out;
}

// 64 little-endian bytes modulo L.
inline Bytes32 reduce(const std::uint8_t* wide) {
  Bytes32 out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return out;
}

// The secret scalar a of a seed, whose public key is [a]B.
inline Bytes32 secret_scalar(const Bytes32& seed) {
  std::uint8_t h[64];
  crypto_hash_sha512(h, seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::uint8_t wide[64] = {};
  std::memcpy(wide, h, 32);
  return reduce(wide);
}

// h = SHA-512(R || A || M) modulo L.
inline Bytes32 challenge(const Bytes32& r, const Bytes32& key, ByteView message) {
  Bytes input;
  append(input, r);
  append(input, key);
  append(input, message);
  std::uint8_t wide[64];
  crypto_hash_sha512(wide, input.data(), input.size());
  return reduce(wide);
}

// R = [r]B, the neutral element for r = 0, and S = r + h a: what a signer
// whose secret scalar is `a` signs with the nonce r, under the key bytes
// `key`. The plain equation holds when `key` is [a]B, and when it is [a]B
// plus a point of small order that [h] takes to the neutral element.
inline Bytes signature_with_nonce(const Bytes32& a, const Bytes32& key, ByteView message,
                                  const Bytes32& nonce) {
  Bytes32 r = NEUTRAL;
  if (nonce != Bytes32{}) {
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), nonce.data()), 0);
  }
  const Bytes32 h = challenge(r, key, message);
  Bytes32 ha{};
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  Bytes32 s{};
  crypto_core_ed25519_scalar_add(s.data(), nonce.data(), ha.data());
  Bytes sig;
  append(sig, r);
  append(sig, s);
  return sig;
}

// A signature whose R is the neutral element and which satisfies the plain
// equation [S]B = R + [h]A: with A = [a]B it takes S = h * a mod L. Only a
// strict check of R refuses it.
inline Bytes neutral_r_signature(const Bytes32& seed, const Bytes32& public_key,
                                 ByteView message) {
  return signature_with_nonce(secret_scalar(seed), public_key, message, Bytes32{});
}

// A signature's R and S halves, and a copy of it with one half replaced.
inline Bytes32 r_of(ByteView sig) {
  Bytes32 r{};
  std::memcpy(r.data(), sig.data(), 32);
  return r;
}

inline Bytes32 s_of(ByteView sig) {
  Bytes32 s{};
  std::memcpy(s.data(), sig.data() + 32, 32);
  return s;
}

inline Bytes with_r(ByteView sig, const Bytes32& r) {
  Bytes out(sig.begin(), sig.end());
  std::memcpy(out.data(), r.data(), 32);
  return out;
}

inline Bytes with_s(ByteView sig, const Bytes32& s) {
  Bytes out(sig.begin(), sig.end());
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

}  // namespace pt::testing::ed25519
