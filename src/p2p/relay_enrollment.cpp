#include "p2p/relay_enrollment.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/json_reader.h"

namespace pt::p2p {
namespace {

constexpr std::array<std::string_view, 2> REQUEST_FIELDS = {"endpoints", "version"};
constexpr json::RecordSpec REQUEST_RECORD{"EnrollmentRequest", REQUEST_FIELDS};

Result<EndpointId> read_endpoint(json::Reader& reader) {
  PT_ASSIGN_OR_RETURN(const std::string text, reader.read_string());
  if (text.size() != 64) return reader.error("endpoint id: expected 64 hexadecimal digits");
  auto id = parse_endpoint_id(text);
  if (!id) return reader.error("endpoint id: " + id.error().text());
  return *id;
}

}  // namespace

Result<std::vector<EndpointId>> parse_enrollment_request(std::string_view body) {
  std::vector<EndpointId> endpoints;
  std::uint64_t version = 0;
  json::Reader reader(body);
  // A JSON object, as the client writes it; the record reader's array form is
  // no enrollment request.
  if (reader.peek() != '{') return reader.invalid_type("an enrollment object");
  PT_TRY(reader.read_record(REQUEST_RECORD, [&](std::size_t field) -> Status {
    if (field == 0) return reader.read_list(endpoints, read_endpoint);
    return reader.read(version);
  }));
  PT_TRY(reader.end());
  if (version != 1) return Error::other("unsupported enrollment version");
  if (endpoints.size() < ENROLLMENT_MIN_ENDPOINTS || endpoints.size() > ENROLLMENT_MAX_ENDPOINTS) {
    return Error::other("trial supports one to eight participants");
  }
  for (std::size_t i = 1; i < endpoints.size(); ++i) {
    if (!(endpoints[i - 1] < endpoints[i])) {
      return Error::other("endpoints must be distinct and in ascending order");
    }
  }
  return endpoints;
}

std::string lease_answer(std::string_view relay, const std::vector<EndpointId>& endpoints,
                         std::uint64_t now) {
  // The same group always gets the same slot.
  Bytes all;
  for (const EndpointId& id : endpoints) append(all, id.key);
  const unsigned slot = crypto::sha256(all)[0] % 8;
  nlohmann::json lease = {
      {"expires", now + LEASE_LIFETIME},
      {"relay", std::string(relay) + "/?slot=" + std::to_string(slot)},
      {"version", 1},
  };
  return lease.dump();
}

}  // namespace pt::p2p
