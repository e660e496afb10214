#include "cli/serve_command.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "cli/command_line.h"
#include "common/utf8.h"
#include "identity/group_action.h"
#include "net/ingress.h"
#include "net/service_runtime.h"
#include "net/socket_address.h"

namespace pt::cli {
namespace {

// The Thread opens, the address parses and may be used, the runtime runs the
// ingress: the first failure is the command's.
Error serve(std::span<const std::string_view> user) {
  // The directory is used byte for byte as given.
  const std::string dir(user[1]);
  // The Thread, admin and address are decoded lossily, so invalid UTF-8 is replaced rather than
  // refused.
  const std::string thread = utf8_lossy(as_bytes(user[2]));
  const std::string admin = utf8_lossy(as_bytes(user[3]));
  const std::string address_text = utf8_lossy(as_bytes(user[4]));

  // A read group action first proves that the Thread opens for this admin before anything listens.
  PT_TRY(run_group_action("read", dir, thread, admin, {}));

  auto address = net::parse_socket_address(address_text);
  if (!address) return address.error().context("address: ");
  if (!net::is_loopback(*address)) {
    const char* proxy = std::getenv(TLS_PROXY_VARIABLE);
    // Any value other than exactly "1", such as "true", counts as unset.
    if (proxy == nullptr || std::string_view(proxy) != "1") {
      return Error::other(
          "non-loopback ingress requires TAVIX_PRIVATE_TLS_PROXY=1 and a TLS proxy");
    }
  }

  PT_ASSIGN_OR_RETURN(std::unique_ptr<net::ServiceRuntime> runtime, net::build_service_runtime());
  Error failure = runtime->block_on(net::serve_ingress(*runtime, dir, thread, admin, *address));
  // The runtime is shut down whatever the ingress returned, before the error is handed back.
  runtime->shutdown();
  return failure;
}

}  // namespace

int run_serve(std::span<const std::string_view> user) { return report_failure(serve(user)); }

}  // namespace pt::cli
