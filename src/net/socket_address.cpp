/*
 * Turns command-line socket addresses into Boost.Asio TCP endpoints and back into text.
 * parse_socket_address takes the port after the last colon. It then sends a bracketed host to
 * parse_v6, once any decimal scope after '%' is removed, or a bare host to parse_v4. Both build on
 * parse_decimal, and parse_v6 also uses parse_hex_group. format_socket_address reverses this, with
 * format_v6 supplying the compressed IPv6 text. is_loopback compares addresses without looking at
 * their scope.
 */
#include "net/socket_address.h"

#include <array>
#include <cstdint>
#include <optional>

#include "common/hex_digit.h"
#include "common/ipv6_text.h"

namespace pt::net {
namespace ip = boost::asio::ip;

namespace {

Error invalid() { return Error::other("invalid socket address syntax"); }

// Decimal digits only, no sign, within `max`; leading zeros allowed when
// `zeros` is set.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, bool zeros) {
  // Empty text fails. "0" passes either way, but "01" passes only when `zeros` is set.
  if (text.empty() || (!zeros && text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check after each digit keeps `value` at or below `max`, a 32-bit bound at most, so the
    // next multiplication by 10 cannot overflow.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<ip::address_v4> parse_v4(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto octet = parse_decimal(text.substr(0, dot), 255, false);
    if (!octet || text.substr(0, dot).size() > 3) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return ip::address_v4(bytes);
}

std::optional<std::uint16_t> parse_hex_group(std::string_view text) {
  // At most 4 digits keeps the value within 16 bits.
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// Eight groups of at most 4 hexadecimal digits, one "::" for a run of zero
// groups, the last 32 bits optionally in IPv4 form.
std::optional<ip::address_v6> parse_v6(std::string_view text) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  bool compressed = false;
  // Groups before a "::" go into `head` and groups after it into `tail`. The two pointers switch
  // arrays when the "::" is met.
  auto* groups = &head;
  auto* count = &head_count;
  if (text.starts_with("::")) {
    compressed = true;
    groups = &tail;
    count = &tail_count;
    text.remove_prefix(2);
  } else if (text.starts_with(':')) {
    return std::nullopt;
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    // Dotted text counts as IPv4 only in the final part, and it fills two groups.
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(part);
      if (!v4 || head_count + tail_count + 2 > 8) return std::nullopt;
      const auto b = v4->to_bytes();
      (*groups)[(*count)++] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
      (*groups)[(*count)++] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
      break;
    }
    const auto group = parse_hex_group(part);
    if (!group || head_count + tail_count == 8) return std::nullopt;
    (*groups)[(*count)++] = *group;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // An empty part right after a colon means a "::" in the middle. A second "::" is rejected.
    if (text.starts_with(':')) {
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      count = &tail_count;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  const std::size_t total = head_count + tail_count;
  // A "::" must stand for at least one zero group, so at most 7 groups may be written out. For
  // example, "1::2" has 2.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < head_count; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  for (std::size_t i = 0; i < tail_count; ++i) {
    // Tail groups are aligned to the right and the skipped groups stay zero. For "1::2",
    // tail_count is 1, so at = 7 and bytes 14 and 15 hold 0x0002.
    const std::size_t at = 8 - tail_count + i;
    bytes[2 * at] = static_cast<std::uint8_t>(tail[i] >> 8);
    bytes[2 * at + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  return ip::address_v6(bytes);
}

std::string format_v6(const ip::address_v6& address) {
  if (address.is_v4_mapped()) {
    // IPv4-mapped addresses keep the dotted form of their last 32 bits.
    return "::ffff:" + ip::make_address_v4(ip::v4_mapped, address).to_string();
  }
  const auto bytes = address.to_bytes();
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return format_ipv6(groups);
}

}  // namespace

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  // Searching from the end skips the colons inside an IPv6 host. "[::1]:80" splits before "80". An
  // empty port fails parse_decimal, while leading zeros in the port are accepted.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  const auto port = parse_decimal(text.substr(colon + 1), 65535, true);
  if (!port) return invalid();
  const std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return invalid();
    std::string_view inner = host.substr(1, host.size() - 2);
    std::uint64_t scope = 0;
    // The scope is decimal, leading zeros allowed, up to 4294967295.
    if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
      const auto parsed = parse_decimal(inner.substr(percent + 1), 0xFFFFFFFFu, true);
      if (!parsed) return invalid();
      scope = *parsed;
      inner = inner.substr(0, percent);
    }
    auto v6 = parse_v6(inner);
    if (!v6) return invalid();
    v6->scope_id(static_cast<unsigned long>(scope));
    return ip::tcp::endpoint(*v6, static_cast<std::uint16_t>(*port));
  }
  // A bare host containing colons fails here, so IPv6 needs brackets.
  const auto v4 = parse_v4(host);
  if (!v4) return invalid();
  return ip::tcp::endpoint(*v4, static_cast<std::uint16_t>(*port));
}

std::string format_socket_address(const ip::tcp::endpoint& address) {
  const std::string port = std::to_string(address.port());
  if (address.address().is_v4()) return address.address().to_v4().to_string() + ":" + port;
  const ip::address_v6 v6 = address.address().to_v6();
  std::string out = "[" + format_v6(v6);
  // A zero scope is omitted, so "[fe80::1%0]:80" comes back as "[fe80::1]:80".
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out + "]:" + port;
}

bool is_loopback(const ip::tcp::endpoint& address) {
  if (address.address().is_v4()) return address.address().to_v4().to_bytes()[0] == 127;
  // The address alone; a scope does not make ::1 another address.
  return address.address().to_v6().to_bytes() == ip::address_v6::loopback().to_bytes();
}

}  // namespace pt::net
