#include "membership/strict.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "common/crypto.h"
#include "common/key_memo.h"

namespace pt {
namespace {

// The encoding of the neutral element (x = 0, y = 1).
constexpr Bytes32 NEUTRAL = {1};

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

// Keys found strict so far in this process, for the checks that come again
// from one group action to the next (each action checks its own identity's
// key, and a service or a delivery pass runs one action after another).
PassedKeys& strict_so_far() {
  static PassedKeys known;
  return known;
}

bool decodes_strictly(const Bytes32& key) {
  // The point routines need nothing that a failed start would leave out, so
  // its result is not checked.
  crypto::start_sodium();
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

}  // namespace

bool is_strict_key(const Bytes32& key) { return strict_so_far().passes(key, decodes_strictly); }

bool StrictKeys::check(const Bytes32& key) {
  if (std::binary_search(strict_.begin(), strict_.end(), key)) return true;
  if (!is_strict_key(key)) return false;
  insert_sorted(strict_, key);
  return true;
}

void StrictKeys::check_all(std::span<const Bytes32> keys) {
  std::vector<Bytes32> unknown;
  unknown.reserve(keys.size());
  for (const Bytes32& key : keys) {
    if (!std::binary_search(strict_.begin(), strict_.end(), key)) unknown.push_back(key);
  }
  std::sort(unknown.begin(), unknown.end());
  unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
  // Started before the threads, which then find it started.
  crypto::start_sodium();
  const std::vector<char> strict = strict_so_far().passes_all(unknown, decodes_strictly);
  // Both runs ascend and share no key: one merge keeps strict_ ascending.
  const std::size_t held = strict_.size();
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    if (strict[i]) strict_.push_back(unknown[i]);
  }
  std::inplace_merge(strict_.begin(), strict_.begin() + static_cast<std::ptrdiff_t>(held),
                     strict_.end());
}

const char* verify_strict(const Bytes32& public_key, ByteView message, ByteView signature) {
  StrictKeys known;
  return verify_strict(public_key, message, signature, known);
}

const char* verify_strict(const Bytes32& public_key, ByteView message, ByteView signature,
                          StrictKeys& known) {
  if (signature.size() != 64) return "signature length";
  if (!known.check(public_key)) return "strict signature encoding";
  if (!is_canonical_scalar(signature.data() + 32)) return "strict signature encoding";
  Bytes32 r{};
  std::memcpy(r.data(), signature.data(), 32);
  // The verification recomputes R as [S]B - [h]A and compares its encoding
  // with the signature's bytes. When it holds under a strict key, R is
  // therefore a canonical encoding of a point of the prime-order subgroup:
  // it passes is_strict_key unless it is the neutral element, and needs no
  // decoding of its own. Only a refused signature has R checked alone, which
  // tells a bad encoding ("strict signature encoding") from a wrong
  // signature, exactly as checking R first would. The verifier refuses more
  // than the equation (a small-order R, among others), never a signature
  // that passes the strict checks.
  crypto::start_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) == 0) {
    return r == NEUTRAL ? "strict signature encoding" : nullptr;
  }
  // R is a signature's, not a key: it is not remembered as one.
  return decodes_strictly(r) ? "signature" : "strict signature encoding";
}

Status verify_strict_io(const Bytes32& public_key, ByteView message, ByteView signature) {
  StrictKeys known;
  return verify_strict_io(public_key, message, signature, known);
}

Status verify_strict_io(const Bytes32& public_key, ByteView message, ByteView signature,
                        StrictKeys& known) {
  if (const char* refusal = verify_strict(public_key, message, signature, known)) {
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
