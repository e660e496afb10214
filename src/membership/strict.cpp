#include "membership/strict.h"

#include <cstring>

#include <sodium.h>

#include "common/crypto.h"

namespace pt {
namespace {

// The encoding of the neutral element (x = 0, y = 1).
constexpr Bytes32 NEUTRAL = {1};

// The first caller starts the library (a local static starts once, whatever
// the threads). The point and scalar routines used here need nothing that a
// failed start would leave out, so its result is not checked.
void ensure_sodium() { [[maybe_unused]] static const int started = sodium_init(); }

// S (32 bytes, little-endian) has its top bit clear and equals its reduction
// modulo L. Both conditions are combined without an early exit.
bool is_canonical_scalar(const std::uint8_t* s) {
  std::uint8_t wide[64] = {};
  std::memcpy(wide, s, 32);
  std::uint8_t reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  int same = sodium_memcmp(reduced, s, 32) == 0;
  int top_clear = (s[31] & 0x80) == 0;
  return (same & top_clear) != 0;
}

}  // namespace

bool is_strict_key(const Bytes32& key) {
  ensure_sodium();
  // Decode and encode again: adding the neutral element gives the point's own
  // canonical encoding, and fails for bytes that are no point.
  Bytes32 again{};
  if (crypto_core_ed25519_add(again.data(), key.data(), NEUTRAL.data()) != 0) return false;
  if (again != key) return false;
  if (key == NEUTRAL) return false;
  // Refuses small order and every point outside the prime-order subgroup
  // (it multiplies by L); the tests hold a point with an order-2 part.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

const char* verify_strict(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return "signature length";
  if (!is_strict_key(public_key)) return "strict signature encoding";
  Bytes32 r{};
  std::memcpy(r.data(), signature.data(), 32);
  if (!is_strict_key(r)) return "strict signature encoding";
  if (!is_canonical_scalar(signature.data() + 32)) return "strict signature encoding";
  if (!crypto::ed25519_verify(public_key, message, signature)) return "signature";
  return nullptr;
}

Status verify_strict_io(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (const char* refusal = verify_strict(public_key, message, signature)) {
    return Error::other(refusal);
  }
  return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace pt
