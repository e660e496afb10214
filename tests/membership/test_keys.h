// Deterministic Ed25519 keys and fixed values for the membership tests.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/crypto.h"
#include "support/ed25519_points.h"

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
// equation; only a strict check of R refuses it.
inline Bytes neutral_r_signature(const TestKey& key, ByteView message) {
  return ed25519::neutral_r_signature(key.seed, key.public_key, message);
}

}  // namespace pt::testing
