// The relay's enrollment coordinator, without sockets: the request that
// enrolls a group's endpoints and the short lease that answers it.
//
// Request (POST to the relay URL's path followed by "/trial/private/start"):
//   {"endpoints":["<64 hex>",...],"version":1}
// with 2 to 16 endpoint ids in lower-case hexadecimal, strictly ascending.
// Answer: {"expires":<unix seconds>,"relay":"<relay URL>/?slot=<0-7>","version":1}
// where the slot is fixed by the set of endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "p2p/endpoint_id.h"

namespace pt::p2p {

inline constexpr std::string_view ENROLLMENT_PATH = "/trial/private/start";
inline constexpr std::size_t ENROLLMENT_BODY_CAPACITY = 4096;
inline constexpr std::size_t ENROLLMENT_MIN_ENDPOINTS = 2;
inline constexpr std::size_t ENROLLMENT_MAX_ENDPOINTS = 16;
// Seconds a lease lasts; well inside the two minutes a client accepts, so
// that a clock a little off either way still agrees.
inline constexpr std::uint64_t LEASE_LIFETIME = 60;

// The endpoints of a request body, or the reason it is refused.
Result<std::vector<EndpointId>> parse_enrollment_request(std::string_view body);

// The lease for `endpoints` at time `now`. `relay` is the relay URL the group
// addresses, without a trailing "/".
std::string lease_answer(std::string_view relay, const std::vector<EndpointId>& endpoints,
                         std::uint64_t now);

}  // namespace pt::p2p
