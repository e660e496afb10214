/*
 * Reads an enrollment body as a JSON object through a record reader, then checks that the version
 * is 1, that the endpoint count is within bounds, and that the ids are in strictly ascending
 * order. It also builds the lease answer: an expiry time and the relay URL with a slot taken from
 * a hash of the endpoint set.
 */
#include "p2p/relay_enrollment.h"

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/json_record.h"

namespace pt::p2p {
namespace {

Result<EndpointId> read_endpoint(json::Reader& reader) {
  PT_ASSIGN_OR_RETURN(const std::string text, reader.read_string());
  // The length check comes first, so a wrong-length id fails with this message rather than the
  // parser's.
  if (text.size() != 64) return reader.error("endpoint id: expected 64 hexadecimal digits");
  auto id = parse_endpoint_id(text);
  if (!id) return reader.error(id.error().context("endpoint id: ").text());
  return *id;
}

// Endpoint ids as strings of hexadecimal digits.
struct EndpointList {
  Status read(json::Reader& reader, std::vector<EndpointId>& out) const {
    return reader.read_list(out, read_endpoint);
  }
};

struct EnrollmentRequest {
  std::vector<EndpointId> endpoints;
  std::uint64_t version = 0;
};

constexpr auto REQUEST = json::record<EnrollmentRequest>(
    "EnrollmentRequest", json::field("endpoints", &EnrollmentRequest::endpoints, EndpointList{}),
    json::field("version", &EnrollmentRequest::version));

}  // namespace

Result<std::vector<EndpointId>> parse_enrollment_request(std::string_view body) {
  json::Reader reader(body);
  // A JSON object, as the client writes it; the record reader's array form is
  // no enrollment request.
  if (reader.peek() != '{') return reader.invalid_type("an enrollment object");
  PT_ASSIGN_OR_RETURN(EnrollmentRequest request, REQUEST.read(reader));
  PT_TRY(reader.end());
  if (request.version != 1) return Error::other("unsupported enrollment version");
  std::vector<EndpointId>& endpoints = request.endpoints;
  if (endpoints.size() < ENROLLMENT_MIN_ENDPOINTS || endpoints.size() > ENROLLMENT_MAX_ENDPOINTS) {
    return Error::other("trial supports one to eight participants");
  }
  // Strict ascending order also refuses duplicates, and it gives each set of ids a single order,
  // which the slot hash relies on.
  for (std::size_t i = 1; i < endpoints.size(); ++i) {
    if (!(endpoints[i - 1] < endpoints[i])) {
      return Error::other("endpoints must be distinct and in ascending order");
    }
  }
  return std::move(endpoints);
}

std::string lease_answer(std::string_view relay, const std::vector<EndpointId>& endpoints,
                         std::uint64_t now) {
  // The same group always gets the same slot.
  Bytes all;
  for (const EndpointId& id : endpoints) append(all, id.key);
  // The first digest byte modulo 8 gives a slot from 0 to 7. Since the ids arrive sorted, the same
  // set always gives the same bytes and so the same slot.
  const unsigned slot = crypto::sha256(all)[0] % 8;
  nlohmann::json lease = {
      {"expires", now + LEASE_LIFETIME},
      {"relay", std::string(relay) + "/?slot=" + std::to_string(slot)},
      {"version", 1},
  };
  return lease.dump();
}

}  // namespace pt::p2p
