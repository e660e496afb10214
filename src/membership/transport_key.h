// The owner-only JSON key file of a relay transport identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "common/secret.h"

namespace pt {

inline constexpr std::size_t KEY_FILE_LIMIT = 1024;

// The key-file record {version, seed, public}.
struct Stored {
  std::uint8_t version = 1;
  SecretKey seed;
  Bytes32 public_key{};  // "public" in JSON

  bool operator==(const Stored&) const = default;
  void serialize(std::string& out) const;
};

// One Stored value followed only by JSON whitespace.
Result<Stored> parse_stored(std::string_view text);

struct TransportKeyPair {
  SecretKey seed;
  Bytes32 public_key{};
};

Result<TransportKeyPair> load_transport_identity(const std::string& path, bool create);

}  // namespace pt
