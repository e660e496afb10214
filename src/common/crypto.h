// Thin wrappers over the platform's primitives that several layers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::crypto {

Bytes32 sha256(ByteView data);

// Fills `out` from the operating system's random source.
Status random_fill(std::span<std::uint8_t> out);

// Ed25519 (RFC 8032): public key of a 32-byte seed, a signature under a seed,
// and the plain verification (no strict key or scalar checks).
//
// libsodium derives the public keys, and signs the messages shorter than
// ED25519_SODIUM_SIGN_BELOW, in about half of OpenSSL's time; OpenSSL, whose
// SHA-512 is faster, signs the longer ones. Both give the same bytes.
inline constexpr std::size_t ED25519_SODIUM_SIGN_BELOW = 32 * 1024;
Result<Bytes32> ed25519_public(const Bytes32& seed);
Result<Bytes> ed25519_sign(const Bytes32& seed, ByteView message);
// What OpenSSL accepts. A message shorter than ED25519_SODIUM_VERIFY_BELOW
// is first verified by libsodium, which is faster there and accepts no
// signature that OpenSSL refuses.
inline constexpr std::size_t ED25519_SODIUM_VERIFY_BELOW = 64 * 1024;
bool ed25519_verify(const Bytes32& public_key, ByteView message, ByteView signature);

// Starts libsodium on the first call (once for the process, whatever the
// threads) and tells whether it started. Its point, scalar and signature
// routines need nothing that a failed start would leave out.
bool start_sodium();

// Overwrites secret bytes in a way the compiler keeps.
void wipe(std::span<std::uint8_t> secret);

}  // namespace pt::crypto
