/*
 * Checks what the relay commands need before their loops start. The relay URL must be canonical,
 * and the configured peers are parsed into endpoint ids with every duplicate refused. The group is
 * enrolled by posting the sorted endpoint ids to the coordinator through a curl child.
 * enroll_relay hands that child to check_enrollment and afterwards kills and reaps whatever child
 * check_enrollment left running.
 */
#include "net/relay_setup.h"

#include <nlohmann/json.hpp>

#include "common/parallel.h"
#include "common/process.h"

namespace pt::relay {

Result<p2p::Url> check_relay_url(std::string_view relay) {
  PT_ASSIGN_OR_RETURN(p2p::Url url, p2p::parse_url(relay));
  const bool https = relay.size() >= 8 && relay.starts_with("https://");
  const bool loopback = relay.size() >= 17 && relay.starts_with("http://127.0.0.1:");
  // The input must already equal the parser's serialization of it, byte for byte. Any '@' is
  // refused, which rules out user information.
  if (url.serialize() != relay || !(https || loopback) ||
      relay.find('@') != std::string_view::npos) {
    return Error::other("canonical HTTPS relay required; loopback HTTP is test-only");
  }
  return url;
}

Result<RelayPeers> build_relay_peers(const std::vector<Peer>& peers) {
  // The count is checked before any id is parsed, so an oversized list fails without the costly
  // key checks.
  if (peers.size() > MAX_RELAY_PEERS) return Error::other("peer capacity");
  if (2 * peers.size() >= PARALLEL_MIN_ITEMS) {
    // Each key's point check is the costly part: all of them are checked
    // first, on a few threads, and the valid ones are remembered for the
    // process, so the walk below finds them by a lookup and meets its
    // refusals in the order it always has.
    std::vector<std::string_view> ids;
    ids.reserve(2 * peers.size());
    for (const Peer& peer : peers) {
      ids.push_back(peer.transport);
      ids.push_back(peer.sender);
    }
    p2p::check_endpoint_keys_ahead(ids);
  }
  RelayPeers out;
  std::set<Bytes32> identities;
  for (const Peer& peer : peers) {
    PT_ASSIGN_OR_RETURN(p2p::EndpointId transport, p2p::parse_endpoint_id(peer.transport));
    // An identity is compared with earlier peers' identities. A transport id is compared with
    // every earlier transport and sender id.
    if (identities.contains(peer.identity) || out.endpoints.contains(transport)) {
      return Error::other("duplicate peer");
    }
    PT_ASSIGN_OR_RETURN(p2p::EndpointId sender, p2p::parse_endpoint_id(peer.sender));
    // A sender equal to its own transport id, or to any earlier id, is refused.
    if (sender == transport || out.endpoints.contains(sender)) {
      return Error::other("duplicate sender endpoint");
    }
    // Inserts happen only after both checks pass, so a refused peer leaves nothing behind in the
    // sets.
    out.peers.push_back(RelayPeer{peer.identity, transport, sender});
    identities.insert(peer.identity);
    out.endpoints.insert(transport);
    out.endpoints.insert(sender);
  }
  return out;
}

std::string hex_id(const Bytes32& id) { return hex32(id); }

std::vector<std::string> hex_ids(const EndpointSet& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const p2p::EndpointId& id : ids) out.push_back(hex_id(id.key));
  return out;
}

std::string enrollment_request(const EndpointSet& endpoints) {
  // nlohmann's default object keeps keys sorted, so "endpoints" comes before "version", and the
  // ids come in the set's ascending order.
  const nlohmann::json body = {{"endpoints", hex_ids(endpoints)}, {"version", 1}};
  return body.dump();
}

std::vector<std::string> enrollment_curl_arguments(std::string_view relay) {
  std::string url(relay);
  while (url.ends_with('/')) url.pop_back();
  url += "/trial/private/start";
  // --fail turns an HTTP error status into a failing exit. --proto limits curl to the relay's own
  // scheme, and --noproxy "*" skips every proxy. The response is capped at
  // ENROLL_RESPONSE_CAPACITY bytes, and "@-" reads the body from standard input.
  return {"-q",
          "--fail",
          "--silent",
          "--show-error",
          "--noproxy",
          "*",
          "--proto",
          relay.starts_with("https://") ? "=https" : "=http",
          "--max-time",
          std::string(ENROLL_CURL_MAX_TIME),
          "--max-filesize",
          std::to_string(ENROLL_RESPONSE_CAPACITY),
          "--header",
          "Content-Type: application/json",
          "--data-binary",
          "@-",
          "--url",
          std::move(url)};
}

Status enroll_relay(std::string_view relay, const EndpointSet& endpoints) {
  // Two to sixteen endpoints are accepted, that is one to eight members with two ids each.
  if (endpoints.size() < ENROLL_MIN_ENDPOINTS || endpoints.size() > ENROLL_MAX_ENDPOINTS) {
    return Error::other("trial supports one to eight participants");
  }
  const std::string body = enrollment_request(endpoints);
  PT_ASSIGN_OR_RETURN(process::Child child,
                      process::spawn("curl", enrollment_curl_arguments(relay)));
  Status checked = check_enrollment(child, as_bytes(body), relay);
  // A child the check did not wait for is killed and reaped here.
  child.kill_and_reap();
  return checked;
}

}  // namespace pt::relay
