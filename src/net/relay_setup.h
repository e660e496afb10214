// What the relay commands settle before their loops start: the relay URL in
// its canonical form, the configured members resolved to endpoint ids, the
// enrollment of the group with the relay's coordinator, and the context the
// serve and deliver loops receive.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "membership/transport_key.h"
#include "net/relay_config.h"
#include "p2p/endpoint_id.h"
#include "p2p/url.h"

namespace pt::relay {

inline constexpr std::size_t MAX_RELAY_PEERS = 128;
// One to eight members, two endpoints each.
inline constexpr std::size_t ENROLL_MIN_ENDPOINTS = 2;
inline constexpr std::size_t ENROLL_MAX_ENDPOINTS = 16;
inline constexpr std::string_view ENROLL_CURL_MAX_TIME = "20";

// One member with its endpoint ids parsed.
struct RelayPeer {
  Bytes32 identity{};
  p2p::EndpointId transport;  // its serving endpoint
  p2p::EndpointId sender;     // its delivering endpoint

  bool operator==(const RelayPeer&) const = default;
};

// Every endpoint id of a configuration, in ascending byte order.
using EndpointSet = std::set<p2p::EndpointId>;

struct RelayPeers {
  std::vector<RelayPeer> peers;  // in configuration order
  EndpointSet endpoints;
};

// What relay serve and relay deliver hand to their loop.
struct RelayContext {
  std::string mode;  // "serve" or "deliver"
  std::vector<RelayPeer> peers;
  std::string dir;
  std::string thread;  // as given on the command line
  std::string admin;   // likewise
  std::shared_ptr<const p2p::Url> relay_url;
  TransportKeyPair transport_key;  // of the mode's key file
};

// The relay URL when it is written in its canonical form and is https, or
// http to 127.0.0.1 with a port (for tests), without user information.
Result<p2p::Url> check_relay_url(std::string_view relay);

// At most MAX_RELAY_PEERS peers (checked before any id is parsed); no
// identity twice and no endpoint id twice among all transport and sender ids.
Result<RelayPeers> build_relay_peers(const std::vector<Peer>& peers);

// 64 lower-case hexadecimal digits.
std::string hex_id(const Bytes32& id);
std::vector<std::string> hex_ids(const EndpointSet& ids);

// {"endpoints":[ids ascending],"version":1}
std::string enrollment_request(const EndpointSet& endpoints);

// The arguments of the `curl` that posts the enrollment request: the body on
// its standard input, to RELAY without its trailing "/" and then
// "/trial/private/start".
std::vector<std::string> enrollment_curl_arguments(std::string_view relay);

// Asks the relay's coordinator for a lease for the group by running `curl`,
// checks the lease and prints it on standard output.
Status enroll_relay(std::string_view relay, const EndpointSet& endpoints);

}  // namespace pt::relay
