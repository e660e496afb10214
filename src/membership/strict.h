// The one signature policy of the system: Ed25519 with canonical keys and R
// of prime order, a canonical S, then the standard verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace pt {

// True only for the canonical encoding of a point of prime order L (so never
// the neutral element, a small-order point or one with a small-order part).
bool is_strict_key(const Bytes32& key);

// The keys found strict within one piece of work, such as one restore of a
// Thread, where the same keys sign again and again: each distinct key is
// decoded and multiplied by L once, later checks of it are a lookup.
class StrictKeys {
 public:
  // is_strict_key, remembered when true.
  bool check(const Bytes32& key);
  // check of each of `keys`: the distinct ones not held yet are checked
  // together, on a few threads when there are many (for_each_index). Each
  // one found strict is then also held by this process's is_strict_key, so
  // another StrictKeys, such as one per thread, finds it by a lookup.
  void check_all(std::span<const Bytes32> keys);

 private:
  std::vector<Bytes32> strict_;  // ascending
};

// Nothing when the signature is accepted, else one of the static texts
// "signature length", "strict signature encoding" or "signature".
const char* verify_strict(const Bytes32& public_key, ByteView message, ByteView signature);
// The same, with the public key checked through `known`.
const char* verify_strict(const Bytes32& public_key, ByteView message, ByteView signature,
                          StrictKeys& known);

// The same checks; a refusal is Error::other with the same text.
Status verify_strict_io(const Bytes32& public_key, ByteView message, ByteView signature);
Status verify_strict_io(const Bytes32& public_key, ByteView message, ByteView signature,
                        StrictKeys& known);

// Whole seconds since 1970-01-01 00:00:00 UTC of a clock reading; 0 for a
// reading before that instant.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);
// unix_seconds of the real-time clock now.
std::uint64_t unix_now();

}  // namespace pt
