// `group deliver`: the Thread's pending batch sent to every member that has
// not confirmed it yet, one `curl` POST at a time to the member's ingress;
// each reply's receipt recorded with the action "delivered", the batch
// acknowledged with "ack" once every target succeeded, and one report of
// what happened. All Thread state goes through the group actions, so a run
// that fails halfway can simply be repeated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "identity/group_action.h"

namespace pt::json {
class Reader;
}

namespace pt::delivery {

inline constexpr std::size_t PEER_CONFIG_CAPACITY = 524'288;
inline constexpr std::size_t MAX_PEERS = 128;
inline constexpr std::size_t MAX_PEER_URL_LEN = 2048;
inline constexpr std::size_t RECEIPT_RESPONSE_CAPACITY = 32'768;

// One member endpoint: the member's identity key and the base URL of its
// ingress.
struct Peer {
  Bytes32 identity{};
  std::string url;

  bool operator==(const Peer&) const = default;
  static Result<Peer> deserialize(json::Reader& reader);
};

// The peer configuration: a JSON array of Peer records (empty allowed).
Result<std::vector<Peer>> parse_peers(ByteView bytes);

// The peer rules, in input order: no identity twice; a URL of at most
// MAX_PEER_URL_LEN bytes without space, tab, line feed, form feed, carriage
// return or "@" (which would name another host than the one the prefix
// shows), beginning with "https://" or "http://127.0.0.1:".
bool peers_allowed(const std::vector<Peer>& peers);

// The `curl` arguments for one POST of the body on standard input to `url`
// (after the program name): no shell, no proxy, no URL globbing, only the
// URL's own protocol, 2 s to connect, 5 s in all, at most 32,768 bytes of
// reply.
std::vector<std::string> curl_arguments(std::string_view peer_url, std::string_view kind);

// The whole delivery: the report {"batch_delivered", "complete", "failures",
// "queued_messages"} or the text of a failure of the whole call.
Result<nlohmann::json> deliver_outbox(const std::string& dir, std::string_view thread,
                                          std::string_view admin, ByteView peer_config);

// The same delivery through `act` in place of run_group_action for
// "outbox", "delivered" and "ack": the loop alone, for outboxes that no
// Thread gives.
Result<nlohmann::json> deliver_outbox(const GroupAction& act, const std::string& dir,
                                          std::string_view thread, std::string_view admin,
                                          ByteView peer_config);

}  // namespace pt::delivery
