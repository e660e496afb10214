/*
 * Reads the relay configuration from standard input within a size limit and parses its peer list.
 * It also checks enrollment through a child process: the body is written to the child's input, the
 * input is closed, a bounded answer is read and the exit status is checked. Only then is the lease
 * read, its relay matched against the configured base, and its version and expiry checked. The
 * lease is printed as one line of compact JSON on standard output.
 */
#include "net/relay_config.h"

#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_value.h"
#include "membership/strict.h"

namespace pt::relay {
namespace {

// Reads the JSON members "identity", "transport" and "sender" into the fields of the same names.
constexpr auto PEER = json::record<Peer>("Peer", json::field("identity", &Peer::identity),
                                         json::field("transport", &Peer::transport),
                                         json::field("sender", &Peer::sender));

// version 1, one slot digit after the prefix, an expiry within the window.
bool lease_is_valid(const nlohmann::json& lease, std::size_t prefix_size,
                    const std::string& relay, std::uint64_t now) {
  // is_number_unsigned rejects a negative or fractional number, so 1.0 fails where 1 passes.
  const auto version = lease.find("version");
  if (version == lease.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != 1) {
    return false;
  }
  // For example, base "R" gives the prefix "R/?slot=" of 8 characters, so only 9-character texts
  // such as "R/?slot=3" pass.
  if (relay.size() != prefix_size + 1) return false;
  const char slot = relay.back();
  if (slot < '0' || slot > '7') return false;
  const auto expires = lease.find("expires");
  if (expires == lease.end() || !expires->is_number_unsigned()) return false;
  const std::uint64_t at = expires->get<std::uint64_t>();
  // The expiry must lie strictly in the future: with now 100, expires 100 fails. at - now cannot
  // underflow, because now < at is checked first.
  return now < at && at - now <= LEASE_MAX_AHEAD;
}

}  // namespace

Result<Peer> Peer::deserialize(json::Reader& reader) { return PEER.read(reader); }

Result<Bytes> read_relay_config_from(int fd) {
  PT_ASSIGN_OR_RETURN(Bytes bytes, read_bounded(fd, RELAY_CONFIG_READ_LIMIT));
  // More bytes than the capacity is refused rather than truncated.
  if (bytes.size() > RELAY_CONFIG_CAPACITY) return Error::other("relay configuration capacity");
  return bytes;
}

Result<Bytes> read_relay_config() { return read_relay_config_from(STDIN_FILENO); }

Result<std::vector<Peer>> parse_relay_peers(ByteView bytes) {
  return json::parse_all(as_text(bytes), json::read_as<std::vector<Peer>>);
}

Result<std::string> check_lease(std::string_view answer, std::string_view relay,
                                std::uint64_t now) {
  PT_ASSIGN_OR_RETURN(nlohmann::json lease, json::parse_value(answer));
  if (!lease.is_object()) return Error::other("missing relay");
  const auto granted = lease.find("relay");
  if (granted == lease.end() || !granted->is_string()) return Error::other("missing relay");
  const std::string& granted_text = granted->get_ref<const std::string&>();
  // Trailing slashes are stripped, so "R" and "R/" give the same prefix.
  std::string_view base = relay;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string prefix = std::string(base) + "/?slot=";
  if (granted_text.size() < prefix.size() || granted_text.compare(0, prefix.size(), prefix) != 0) {
    return Error::other("unexpected relay origin");
  }
  if (!lease_is_valid(lease, prefix.size(), granted_text, now)) {
    return Error::other("invalid relay lease");
  }
  // The lease is written out again as compact JSON, with non-ASCII kept as it is and invalid UTF-8
  // replaced, so it is not a copy of the answer's text.
  return lease.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status check_enrollment(process::Child& child, ByteView body, std::string_view relay) {
  if (!child.input().is_open()) return Error::other("curl stdin");
  if (auto written = write_all(child.input().get(), body); !written) {
    // On a failed write the input pipe is dropped before returning, so the child is not left
    // waiting for more of the body.
    child.input().reset();
    return written;
  }
  // The input is closed before reading, so the child sees the end of the body before it answers.
  PT_TRY(child.close_input());
  if (!child.output().is_open()) return Error::other("curl stdout");
  // Reading one byte past the capacity tells an over-long answer apart from one exactly at the
  // capacity.
  auto answer = read_bounded(child.output().get(), ENROLL_RESPONSE_CAPACITY + 1);
  child.output().reset();
  if (!answer) return std::move(answer).error();
  if (answer->size() > ENROLL_RESPONSE_CAPACITY) {
    return Error::other("coordinator response capacity");
  }
  // The exit status is checked only after the answer is read. A failed exit refuses even a
  // well-formed lease.
  PT_ASSIGN_OR_RETURN(process::ExitStatus status, child.wait());
  if (!status.success()) return Error::other("relay enrollment refused or unavailable");
  PT_ASSIGN_OR_RETURN(std::string line, check_lease(as_text(*answer), relay, unix_now()));
  line += '\n';
  return write_all(STDOUT_FILENO, as_bytes(line));
}

}  // namespace pt::relay
