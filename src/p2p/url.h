// URLs of the special schemes (http, https, ws, wss, ftp, file), parsed and
// serialised as web clients do: the relay URL of an endpoint, checked against
// its canonical form before anything connects to it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pt::p2p {

enum class HostKind : std::uint8_t {
  Domain,  // lower-case ASCII, after IDNA
  Ipv4,
  Ipv6,
  Empty,  // only a file URL has one
};

struct Host {
  HostKind kind = HostKind::Empty;
  std::string domain;                   // Domain only
  std::uint32_t ipv4 = 0;               // Ipv4 only
  std::array<std::uint16_t, 8> ipv6{};  // Ipv6 only

  bool operator==(const Host&) const = default;
  // The domain, the dotted IPv4 form, or the compressed IPv6 form in brackets.
  std::string serialize() const;
};

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  Host host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;      // segments, each percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool operator==(const Url&) const = default;

  // The canonical text (href).
  std::string serialize() const;

  // The component texts of the URL, as web clients read them.
  std::string protocol() const { return scheme + ":"; }
  std::string host_and_port() const;  // host, then ":" and the port when one is set
  std::string hostname() const { return host.serialize(); }
  std::string port_text() const;      // empty when no port is set
  std::string pathname() const;       // "/" and each segment
  std::string search() const;         // empty, or "?" and a non-empty query
  std::string hash() const;           // empty, or "#" and a non-empty fragment

  // For connecting: the port, or the scheme's default (none for file).
  std::optional<std::uint16_t> port_or_default() const;
  // The request target: the path, then "?" and the query when there is one.
  std::string path_and_query() const;
};

// The default port of a special scheme; none for file or another scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` (UTF-8) on its own, or resolved against `base`.
Result<Url> parse_url(std::string_view input);
Result<Url> parse_url(std::string_view input, const Url& base);

// The host of a special URL: an IPv6 address in brackets, an IPv4 address in
// any of its number forms, or a domain, percent-decoded and brought to ASCII.
Result<Host> parse_host(std::string_view input);

}  // namespace pt::p2p
