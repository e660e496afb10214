// relay-server: the relay that private-thread endpoints link to, and the
// enrollment coordinator of its trial.
//
//   relay-server [--url URL] ADDRESS:PORT
//
// Listens on ADDRESS:PORT (an IPv4 address, or an IPv6 address in brackets;
// port 0 picks a free one), prints the URL of the bound address on one line
// and serves until killed. URL is the relay's address as clients use it (for
// example behind a TLS front), the base of the leases it hands out; without
// it a lease names the host the client reached.
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "p2p/relay_server.h"

namespace {

constexpr std::string_view USAGE = "usage: relay-server [--url URL] ADDRESS:PORT";

std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  boost::system::error_code address_ec;
  const auto address = boost::asio::ip::make_address(std::string(host), address_ec);
  if (address_ec || (text.starts_with('[') != address.is_v6())) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(value));
}

// Every connection is a descriptor. The relay's own bounds on openings and
// links, each with its refusal, are to decide how many it holds, not the
// soft limit of descriptors (often 1,024, below the bound on links), past
// which every newcomer fails to be accepted at all.
void allow_all_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  allow_all_descriptors();
  pt::p2p::RelayServerOptions options;
  std::optional<boost::asio::ip::tcp::endpoint> listen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--url" && i + 1 < argc && options.public_url.empty()) {
      options.public_url = argv[++i];
    } else if (!listen && !word.starts_with("--")) {
      listen = parse_listen(word);
      if (!listen) {
        std::cerr << "relay-server: not an address and port: " << word << "\n";
        return 1;
      }
    } else {
      std::cerr << USAGE << "\n";
      return 1;
    }
  }
  if (!listen) {
    std::cerr << USAGE << "\n";
    return 1;
  }
  options.listen = *listen;

  boost::asio::io_context io(1);
  auto server = pt::p2p::RelayServer::start(io.get_executor(), std::move(options));
  if (!server) {
    std::cerr << "relay-server: " << server.error().text() << "\n";
    return 1;
  }
  std::cout << (*server)->url() << std::endl;
  io.run();
  return 0;
}
