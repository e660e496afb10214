#include "p2p/endpoint_id.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

#include "common/crypto.h"
#include "common/key_memo.h"

namespace pt::p2p {
namespace {

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::optional<Bytes32> parse_base32_key(std::string_view text) {
  if (text.size() != 52) return std::nullopt;
  Bytes32 out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // 52 characters carry 260 bits: the last 4 must be zero.
  if (n != 32 || acc != 0) return std::nullopt;
  return out;
}

// The keys found valid so far in this process: a delivery pass checks every
// peer's keys when it reads its peers, then each peer's key again in that
// peer's handshake; a service sees the same senders connect again and again.
PassedKeys& valid_so_far() {
  static PassedKeys valid;
  return valid;
}

bool is_valid_point(const Bytes32& key) {
  crypto::start_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// The key of an id's text form, when it has one (see parse_endpoint_id).
Result<Bytes32> decode_endpoint_key(std::string_view text) {
  std::optional<Bytes32> key;
  if (text.size() == 64) {
    // Upper-case digits are refused: the hexadecimal form is the printed one.
    bool lower = text.find_first_of("ABCDEF") == std::string_view::npos;
    if (lower) key = parse_hex32(text);
  } else if (text.size() == 52) {
    key = parse_base32_key(text);
  } else {
    return Error::other("invalid endpoint id length");
  }
  if (!key) return Error::other("invalid endpoint id encoding");
  return *key;
}

}  // namespace

std::string EndpointId::hex() const { return hex32(key); }

bool is_valid_endpoint_key(const Bytes32& key) { return valid_so_far().passes(key, is_valid_point); }

void check_endpoint_keys_ahead(std::span<const std::string_view> ids) {
  std::vector<Bytes32> keys;
  for (std::string_view text : ids) {
    if (auto key = decode_endpoint_key(text)) keys.push_back(*key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Started before the threads, which then find it started.
  crypto::start_sodium();
  (void)valid_so_far().passes_all(keys, is_valid_point);
}

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  PT_ASSIGN_OR_RETURN(Bytes32 key, decode_endpoint_key(text));
  if (!is_valid_endpoint_key(key)) return Error::other("invalid endpoint id key");
  return EndpointId{key};
}

}  // namespace pt::p2p
