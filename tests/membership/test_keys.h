// Deterministic Ed25519 keys and fixed values for the membership tests.
#pragma once

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/bytes.h"
#include "common/crypto.h"

namespace pt::testing {

// 32 bytes of `v`: Thread ids and other fixed values.
inline Bytes32 filled(std::uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

struct TestKey {
  Bytes32 seed{};
  Bytes32 public_key{};

  Bytes sign(ByteView message) const {
    auto sig = crypto::ed25519_sign(seed, message);
    EXPECT_TRUE(sig.ok());
    return sig.ok() ? *sig : Bytes(64, 0);
  }
};

// The key whose seed is `n` big-endian in its first four bytes, then 0x5a.
inline TestKey test_key(std::uint32_t n) {
  TestKey key;
  key.seed.fill(0x5a);
  key.seed[0] = static_cast<std::uint8_t>(n >> 24);
  key.seed[1] = static_cast<std::uint8_t>(n >> 16);
  key.seed[2] = static_cast<std::uint8_t>(n >> 8);
  key.seed[3] = static_cast<std::uint8_t>(n);
  auto pub = crypto::ed25519_public(key.seed);
  EXPECT_TRUE(pub.ok());
  if (pub.ok()) key.public_key = *pub;
  return key;
}

// A signature whose R is the neutral element and which satisfies the plain
// equation [S]B = R + [k]A: with A = [a]B it takes S = k * a mod L. Only a
// strict check of R refuses it.
inline Bytes neutral_r_signature(const TestKey& key, ByteView message) {
  const auto reduce = [](const std::uint8_t* wide) {
    Bytes32 out{};
    crypto_core_ed25519_scalar_reduce(out.data(), wide);
    return out;
  };
  std::uint8_t h[64];
  crypto_hash_sha512(h, key.seed.data(), key.seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::uint8_t wide[64] = {};
  std::memcpy(wide, h, 32);
  const Bytes32 a = reduce(wide);

  const Bytes32 neutral = {1};
  Bytes input;
  append(input, neutral);
  append(input, key.public_key);
  append(input, message);
  std::uint8_t k_wide[64];
  crypto_hash_sha512(k_wide, input.data(), input.size());
  const Bytes32 k = reduce(k_wide);

  Bytes32 s{};
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  Bytes sig;
  append(sig, neutral);
  append(sig, s);
  return sig;
}

}  // namespace pt::testing
