/*
 * Sends a Thread's pending outbox to member peers over HTTP, running one `curl` child per target.
 * The peer configuration is checked first: its size, its peer count, duplicate identities and URL
 * shape. Then an OutboxWalk yields targets one at a time. Each target is posted to its peer's URL
 * joined with the target kind, and the reply is recorded through the group actions as a receipt. A
 * failure on one target is handed to the walk and the loop moves on. A bad recipient key or a walk
 * error ends the whole call. The walk's outcome becomes the JSON report.
 */
#include "net/delivery.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/json_record.h"
#include "common/json_value.h"
#include "common/process.h"
#include "net/outbox_walk.h"

namespace pt::delivery {
namespace {

using Json = nlohmann::json;

// A peer is read from a JSON object with the fields "identity" and "url".
constexpr auto PEER = json::record<Peer>("Peer", json::field("identity", &Peer::identity),
                                         json::field("url", &Peer::url));

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::string_view LOOPBACK_PREFIX = "http://127.0.0.1:";
using json::member;

// "ack" whatever the batch is, once every target succeeded.
constexpr net::WalkRules WALK_RULES{
    .no_targets = "missing targets", .no_delivered = "missing delivery state", .no_batch = {}};

// This loop never sends Welcome targets. Each one fails with this text, which is recorded as a
// failure for that target.
constexpr std::string_view WELCOME_FAILURE =
    "recipient must import Welcome and return its signed receipt";

bool url_allowed(std::string_view url) {
  if (url.size() > MAX_PEER_URL_LEN) return false;
  // The explicit length 6 keeps the set to these six characters. Any of them anywhere in the URL
  // rejects it.
  if (url.find_first_of(std::string_view(" \t\n\f\r@", 6)) != std::string_view::npos) return false;
  return url.starts_with(HTTPS_PREFIX) || url.starts_with(LOOPBACK_PREFIX);
}

// POSTs the body to the peer through one `curl` child and gives its reply.
// The child is reaped (killed first when it has not ended) on every path
// before this returns.
Result<Bytes> post(std::string_view url, std::string_view kind, const std::string& body) {
  PT_ASSIGN_OR_RETURN(process::Child child, process::spawn("curl", curl_arguments(url, kind)));
  if (!child.input().is_open()) return Error::other("missing curl input");
  PT_TRY(write_all(child.input().get(), as_bytes(body)));
  PT_TRY(child.close_input());
  if (!child.output().is_open()) return Error::other("missing curl output");
  // Reading up to one byte past the capacity tells a reply of exactly the capacity apart from one
  // that overflowed.
  auto reply = read_bounded(child.output().get(), RECEIPT_RESPONSE_CAPACITY + 1);
  // The output pipe is closed before waiting, so a child that is still writing gets an error on
  // the closed pipe instead of blocking while it is waited on.
  child.output().reset();
  if (!reply) return std::move(reply).error();
  if (reply->size() > RECEIPT_RESPONSE_CAPACITY) return Error::other("receipt response capacity");
  PT_ASSIGN_OR_RETURN(process::ExitStatus status, child.wait());
  // `--fail` turns an HTTP error status into a nonzero exit, so this covers error replies as well
  // as timeouts and connection failures.
  if (!status.success()) return Error::other("delivery failed or deadline expired");
  return std::move(reply).take();
}

// One target after its recipient was read, with this loop's checks in this
// order: sent, its receipt checked for the recipient and recorded.
Status deliver_target(const net::ThreadActions& actions, const net::OutboxTarget& target,
                      const Bytes32& recipient, const std::vector<Peer>& peers) {
  const std::string* kind = target.kind();
  if (kind == nullptr) return Error::other("missing kind");
  if (*kind == "welcome") return Error::other(std::string(WELCOME_FAILURE));
  // Peers are matched on identity alone. peers_allowed has already ensured that at most one peer
  // matches.
  const auto peer = std::find_if(peers.begin(), peers.end(),
                                 [&](const Peer& p) { return p.identity == recipient; });
  if (peer == peers.end()) return Error::other("missing peer endpoint");
  PT_ASSIGN_OR_RETURN(std::string body, target.body("missing packet index"));
  PT_ASSIGN_OR_RETURN(Bytes reply, post(peer->url, *kind, body));
  // The reply is recorded only if its receipt names this target's recipient.
  return target.record(actions, reply, "wrong receipt recipient");
}

}  // namespace

Result<Peer> Peer::deserialize(json::Reader& reader) { return PEER.read(reader); }

Result<std::vector<Peer>> parse_peers(ByteView bytes) {
  return json::parse_all(as_text(bytes), json::read_as<std::vector<Peer>>);
}

// The duplicate check compares each peer with all earlier ones, which stays small because callers
// cap the list at MAX_PEERS. The first duplicate or bad URL rejects the whole configuration.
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
  // "-q" must be the first argument for curl to skip reading its config file, and "--data-binary
  // @-" sends standard input unchanged as the body.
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
  // The size is checked before parsing, so an oversized configuration is never parsed.
  if (peer_config.size() > PEER_CONFIG_CAPACITY) return Error::other("peer configuration capacity");
  auto peers = parse_peers(peer_config);
  if (!peers) return peers.error();
  if (peers->size() > MAX_PEERS) return Error::other("peer capacity");
  if (!peers_allowed(*peers)) return Error::other("duplicate identity or unsupported peer URL");

  const net::ThreadActions actions{act, dir, thread, admin};
  PT_ASSIGN_OR_RETURN(net::OutboxWalk walk, net::OutboxWalk::begin(actions, WALK_RULES));
  for (;;) {
    PT_ASSIGN_OR_RETURN(std::optional<net::OutboxTarget> target, walk.next());
    if (!target) break;
    // A recipient that is no key fails the whole call, with the reader's
    // message alone.
    auto recipient = target->recipient_key();
    if (!recipient) return Error::other(recipient.error().message());
    if (Status sent = deliver_target(actions, *target, *recipient, *peers); !sent) {
      // Only this target is marked failed; the remaining targets are still delivered, and the
      // report lists the failure text.
      walk.failed(sent.error().text());
    }
  }
  PT_ASSIGN_OR_RETURN(net::WalkOutcome outcome, walk.finish());
  // "queued_messages" is taken from the walk's fresh state.
  return Json{{"batch_delivered", outcome.delivered()},
              {"complete", outcome.complete()},
              {"failures", std::move(outcome.failures)},
              {"queued_messages", member(outcome.fresh, "queued_messages")}};
}

}  // namespace pt::delivery
