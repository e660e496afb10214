// Endpoint ids: the 32-byte Ed25519 public keys that address peer-to-peer
// endpoints, with their text forms.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::p2p {

struct EndpointId {
  Bytes32 key{};

  auto operator<=>(const EndpointId&) const = default;
  ByteView bytes() const { return key; }
  // 64 lower-case hexadecimal digits.
  std::string hex() const;
};

// 64 lower-case hexadecimal digits, or 52 characters of unpadded RFC 4648
// base32 of either case (the unused low bits of the last character zero). The
// decoded key must be a valid Ed25519 point of the prime-order subgroup.
Result<EndpointId> parse_endpoint_id(std::string_view text);

// The same check for a key given as bytes.
bool is_valid_endpoint_key(const Bytes32& key);

// The keys of `ids` checked ahead, so that parse_endpoint_id finds each
// valid one remembered and meets its refusals as it always does: the keys
// this process has not found valid yet are checked on a few threads
// (for_each_index), and the valid ones are remembered. A text without a key
// is left to parse_endpoint_id.
void check_endpoint_keys_ahead(std::span<const std::string_view> ids);

}  // namespace pt::p2p
