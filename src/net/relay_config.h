// The relay configuration read from standard input (one Peer per member of
// the Thread) and the check of the coordinator's enrollment lease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/process.h"
#include "common/result.h"

namespace pt::json {
class Reader;
}

namespace pt::relay {

inline constexpr std::size_t RELAY_CONFIG_CAPACITY = 65536;
inline constexpr std::size_t RELAY_CONFIG_READ_LIMIT = RELAY_CONFIG_CAPACITY + 1;
inline constexpr std::size_t ENROLL_RESPONSE_CAPACITY = 4096;
inline constexpr std::uint64_t LEASE_MAX_AHEAD = 120;

// One member: its identity key and the endpoint ids of its serving and its
// delivering endpoint (texts, checked by their users).
struct Peer {
  Bytes32 identity{};
  std::string transport;
  std::string sender;

  bool operator==(const Peer&) const = default;
  static Result<Peer> deserialize(json::Reader& reader);
};

// Standard input, at most RELAY_CONFIG_CAPACITY bytes.
Result<Bytes> read_relay_config();
// The same from any descriptor.
Result<Bytes> read_relay_config_from(int fd);

// A JSON array of Peer, in input order (empty allowed).
Result<std::vector<Peer>> parse_relay_peers(ByteView bytes);

// Checks a lease answer against the RELAY argument at time `now`; gives the
// answer as one compact line with sorted keys, without the line feed.
Result<std::string> check_lease(std::string_view answer, std::string_view relay,
                                std::uint64_t now);

// Writes the body to the running `curl` child, reads its answer, waits for
// it, checks the lease with unix_now and prints it on standard output. A
// closed input() or output() of the child is a missing pipe. The child is
// left unreaped when the answer is refused before the wait; the caller kills
// and reaps it (dropping the Child does).
Status check_enrollment(process::Child& child, ByteView body, std::string_view relay);

}  // namespace pt::relay
