#include "cli/relay_command.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "common/file.h"
#include "common/utf8.h"
#include "identity/group_action.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"
#include "membership/transport_key.h"
#include "net/relay_config.h"
#include "net/relay_service.h"
#include "net/relay_setup.h"
#include "net/service_runtime.h"
#include "thread/snapshot.h"

namespace pt::cli {
namespace {

using UserArguments = std::span<const std::string_view>;

// The key files of the serving and the delivering endpoint.
constexpr const char* SERVING_KEY_FILE = "transport.json";
constexpr const char* DELIVERING_KEY_FILE = "transport-sender.json";
// Held by relay deliver for its whole run: one deliverer per directory.
constexpr const char* SENDER_LOCK = "relay-sender";

// relay identity: the identity must open; the two key files are made on
// first use.
Result<nlohmann::json> relay_identity(const std::string& dir) {
  PT_TRY(identity_command("show", dir));
  PT_ASSIGN_OR_RETURN(TransportKeyPair serving,
                      load_transport_identity(dir_entry(dir, SERVING_KEY_FILE), true));
  PT_ASSIGN_OR_RETURN(TransportKeyPair delivering,
                      load_transport_identity(dir_entry(dir, DELIVERING_KEY_FILE), true));
  return nlohmann::json{{"sender", relay::hex_id(delivering.public_key)},
                        {"transport", relay::hex_id(serving.public_key)}};
}

// serve and deliver: the loop on the service runtime, which is shut down
// before anything the command holds is released. Only deliver's task blocks
// its worker (its group actions run on it).
Status run_relay_loop(relay::RelayContext context) {
  const net::WorkerSharing sharing =
      context.mode == "serve" ? net::WorkerSharing::own_first : net::WorkerSharing::eager;
  PT_ASSIGN_OR_RETURN(std::unique_ptr<net::ServiceRuntime> runtime, net::build_service_runtime(sharing));
  Status ended = runtime->block_on(relay::run_private_thread(*runtime, std::move(context)));
  runtime->shutdown();
  return ended;
}

// serve, deliver and enroll DIR THREAD ADMIN RELAY: the shared preamble in
// its order, then the mode's work.
Status relay_mode(UserArguments user) {
  const std::string_view mode = user[1];
  const std::string dir(user[2]);
  const std::string_view thread = user[3];
  const std::string_view admin = user[4];
  const std::string_view relay = user[5];

  PT_TRY(run_group_action("read", dir, thread, admin, {}));
  PT_ASSIGN_OR_RETURN(p2p::Url relay_url, relay::check_relay_url(relay));
  std::optional<File> sender_lock;
  if (mode == "deliver") {
    PT_ASSIGN_OR_RETURN(sender_lock, snapshot::lock(dir_entry(dir, SENDER_LOCK)));
  }
  const char* key_file = mode == "serve" ? SERVING_KEY_FILE : DELIVERING_KEY_FILE;
  PT_ASSIGN_OR_RETURN(TransportKeyPair key, load_transport_identity(dir_entry(dir, key_file), false));
  PT_ASSIGN_OR_RETURN(Bytes config, relay::read_relay_config());
  PT_ASSIGN_OR_RETURN(std::vector<relay::Peer> configured, relay::parse_relay_peers(config));
  PT_ASSIGN_OR_RETURN(relay::RelayPeers resolved, relay::build_relay_peers(configured));
  if (mode == "enroll") return relay::enroll_relay(relay, resolved.endpoints);

  relay::RelayContext context{
      .mode = std::string(mode),
      .peers = std::move(resolved.peers),
      .dir = dir,
      .thread = std::string(thread),
      .admin = std::string(admin),
      .relay_url = std::make_shared<const p2p::Url>(std::move(relay_url)),
      .transport_key = std::move(key),
  };
  return run_relay_loop(std::move(context));
  // The sender lock goes here, after the runtime has shut down.
}

}  // namespace

int relay_command(UserArguments user) {
  const bool identity = user.size() == 3 && user[1] == "identity";
  const bool mode =
      user.size() == 6 && (user[1] == "serve" || user[1] == "deliver" || user[1] == "enroll");
  if (!identity && !mode) return report_failure(RELAY_USAGE);
  for (std::string_view word : user) {
    if (!is_valid_utf8(word)) return report_failure("relay arguments must be valid UTF-8");
  }
  if (identity) {
    auto answer = relay_identity(std::string(user[2]));
    if (!answer) return report_failure(answer.error());
    return print_answer(*answer);
  }
  const Status done = relay_mode(user);
  if (!done) return report_failure(done.error());
  return EXIT_SUCCESS_STATUS;
}

}  // namespace pt::cli
