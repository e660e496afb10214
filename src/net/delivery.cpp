#include "net/delivery.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/json_record.h"
#include "common/json_value.h"
#include "common/process.h"

namespace pt::delivery {
namespace {

using Json = nlohmann::json;

constexpr auto PEER = json::record<Peer>("Peer", json::field("identity", &Peer::identity),
                                         json::field("url", &Peer::url));

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::string_view LOOPBACK_PREFIX = "http://127.0.0.1:";
using json::compact;
using json::element;
using json::member;

constexpr std::string_view WELCOME_FAILURE =
    "recipient must import Welcome and return its signed receipt";

bool url_allowed(std::string_view url) {
  if (url.size() > MAX_PEER_URL_LEN) return false;
  if (url.find_first_of(std::string_view(" \t\n\f\r@", 6)) != std::string_view::npos) return false;
  return url.starts_with(HTTPS_PREFIX) || url.starts_with(LOOPBACK_PREFIX);
}

// POSTs the body to the peer through one `curl` child and gives its reply:
// the target's failure text otherwise. The child is reaped (killed first
// when it has not ended) on every path before this returns.
TextResult<Bytes> post(std::string_view url, std::string_view kind, const std::string& body) {
  auto spawned = process::spawn("curl", curl_arguments(url, kind));
  if (!spawned) return spawned.error().text();
  process::Child child = std::move(spawned).take();
  if (!child.input().is_open()) return std::string("missing curl input");
  if (auto written = write_all(child.input().get(), as_bytes(body)); !written) {
    return written.error().text();
  }
  if (auto closed = child.close_input(); !closed) return closed.error().text();
  if (!child.output().is_open()) return std::string("missing curl output");
  auto reply = read_bounded(child.output().get(), RECEIPT_RESPONSE_CAPACITY + 1);
  child.output().reset();
  if (!reply) return reply.error().text();
  if (reply->size() > RECEIPT_RESPONSE_CAPACITY) return std::string("receipt response capacity");
  auto status = child.wait();
  if (!status) return status.error().text();
  if (!status->success()) return std::string("delivery failed or deadline expired");
  return std::move(reply).take();
}

// One target: sent, its receipt checked for the recipient and recorded.
// Gives the failure text of the target, or nothing.
std::optional<std::string> deliver_target(const GroupAction& act, const std::string& dir,
                                          std::string_view thread, std::string_view admin,
                                          const Json& outbox, const Json& target,
                                          const Bytes32& recipient,
                                          const std::vector<Peer>& peers) {
  const Json& kind_value = member(target, "kind");
  if (!kind_value.is_string()) return "missing kind";
  const std::string& kind = kind_value.get_ref<const std::string&>();
  if (kind == "welcome") return std::string(WELCOME_FAILURE);
  const auto peer = std::find_if(peers.begin(), peers.end(),
                                 [&](const Peer& p) { return p.identity == recipient; });
  if (peer == peers.end()) return "missing peer endpoint";
  const std::optional<std::uint64_t> index = json::unsigned_integer(member(target, "wire_index"));
  if (!index) return "missing packet index";
  const Json& packet = element(member(outbox, "batch"), *index);
  const std::string body =
      kind == "commit" ? compact(Json{{"change", member(outbox, "change")}, {"wire", packet}})
                       : compact(packet);
  TextResult<Bytes> reply = post(peer->url, kind, body);
  if (!reply) return std::move(reply).error();
  auto parsed = json::parse_value(as_text(*reply));
  if (!parsed) return parsed.error().text();
  const Json& receipt = member(*parsed, "receipt");
  if (member(receipt, "recipient") != member(target, "recipient")) return "wrong receipt recipient";
  const std::string confirmation =
      compact(Json{{"batch_hash", member(outbox, "batch_hash")}, {"receipt", receipt}});
  auto recorded = act("delivered", dir, thread, admin, as_bytes(confirmation));
  if (!recorded) return recorded.error().text();
  return std::nullopt;
}

}  // namespace

Result<Peer> Peer::deserialize(json::Reader& reader) { return PEER.read(reader); }

Result<std::vector<Peer>> parse_peers(ByteView bytes) {
  return json::parse_all(as_text(bytes), json::read_as<std::vector<Peer>>);
}

bool peers_allowed(const std::vector<Peer>& peers) {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (peers[j].identity == peers[i].identity) return false;
    }
    if (!url_allowed(peers[i].url)) return false;
  }
  return true;
}

std::vector<std::string> curl_arguments(std::string_view peer_url, std::string_view kind) {
  std::string_view base = peer_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += kind;
  return {"-q",
          "--silent",
          "--fail",
          "--noproxy",
          "*",
          "--proto",
          peer_url.starts_with(HTTPS_PREFIX) ? "=https" : "=http",
          "--max-time",
          "5",
          "--connect-timeout",
          "2",
          "--max-filesize",
          std::to_string(RECEIPT_RESPONSE_CAPACITY),
          "--request",
          "POST",
          "--header",
          "Content-Type: application/json",
          "--data-binary",
          "@-",
          // One URL is one request: no {a,b} or [1-9] expansion.
          "--globoff",
          "--url",
          std::move(url)};
}

Result<Json> deliver_outbox(const std::string& dir, std::string_view thread,
                                std::string_view admin, ByteView peer_config) {
  return deliver_outbox(run_group_action, dir, thread, admin, peer_config);
}

Result<Json> deliver_outbox(const GroupAction& act, const std::string& dir,
                                std::string_view thread, std::string_view admin,
                                ByteView peer_config) {
  if (peer_config.size() > PEER_CONFIG_CAPACITY) return Error::other("peer configuration capacity");
  auto peers = parse_peers(peer_config);
  if (!peers) return peers.error();
  if (peers->size() > MAX_PEERS) return Error::other("peer capacity");
  if (!peers_allowed(*peers)) return Error::other("duplicate identity or unsupported peer URL");

  PT_ASSIGN_OR_RETURN(Json outbox, act("outbox", dir, thread, admin, {}));
  const Json& targets = member(outbox, "targets");
  if (!targets.is_array()) return Error::other("missing targets");
  Json failures = Json::array();
  for (const Json& target : targets) {
    // The delivered list of this first outbox: receipts recorded during the
    // run do not change it.
    const Json& delivered = member(outbox, "delivered");
    if (!delivered.is_array()) return Error::other("missing delivery state");
    const Json& recipient_value = member(target, "recipient");
    if (std::find(delivered.begin(), delivered.end(), recipient_value) != delivered.end()) {
      continue;
    }
    auto recipient = json::parse_all(compact(recipient_value),
                                     [](json::Reader& reader) { return reader.read_bytes32(); });
    if (!recipient) return Error::other(recipient.error().message());
    if (auto failed = deliver_target(act, dir, thread, admin, outbox, target, *recipient, *peers)) {
      failures.push_back(Json{{"error", std::move(*failed)}, {"recipient", recipient_value}});
    }
  }

  bool acknowledged = false;
  if (failures.empty()) {
    PT_TRY(act("ack", dir, thread, admin, as_bytes(compact(member(outbox, "batch")))));
    acknowledged = true;
  }
  PT_ASSIGN_OR_RETURN(Json fresh, act("outbox", dir, thread, admin, {}));
  const Json& batch = member(fresh, "batch");
  return Json{{"batch_delivered", acknowledged},
              {"complete", acknowledged && batch.is_array() && batch.empty()},
              {"failures", std::move(failures)},
              {"queued_messages", member(fresh, "queued_messages")}};
}

}  // namespace pt::delivery
