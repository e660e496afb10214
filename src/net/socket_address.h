// IP socket addresses as the command line writes them: "127.0.0.1:8080" or
// "[::1]:8080" (an IPv6 address may carry a numeric scope, "[fe80::1%2]:80"),
// no host names; and their standard text form.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace pt::net {

// The address, or the error "invalid socket address syntax". IPv4 octets are
// decimal without leading zeros; the port is decimal, 0 to 65535.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// "a.b.c.d:port", or "[v6]:port" with the IPv6 address in its compressed
// lower-case form (an IPv4-mapped one as ::ffff:a.b.c.d) and "%scope" when
// the scope is not 0.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& address);

// An IPv4 address whose first octet is 127, or the IPv6 address ::1 (an
// IPv4-mapped ::ffff:127.x.y.z is not).
bool is_loopback(const boost::asio::ip::tcp::endpoint& address);

}  // namespace pt::net
