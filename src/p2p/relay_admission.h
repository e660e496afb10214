// The relay's count of connections still opening: accepted, but not yet
// linked under a proven endpoint id (the HTTP request, the upgrade, the
// challenge, an enrollment). Anyone can open one, so they are bounded in
// total and per source, and a stranger who never answers holds at most a
// share of the relay. Sans-I/O: the server driver asks at each accept and
// gives the place back once the connection is linked or gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace pt::p2p {

// Connections opening at once. A link is opening for one round trip and a
// signature check, so even a relay restart that brings every endpoint back
// at the same moment passes through in a few rounds of back-off; and at the
// most an opening can hold (a full request head and an enrollment body, some
// 32 KiB) this is 16 MiB.
inline constexpr std::size_t RELAY_MAX_OPENING = 512;
// Of them, from one source: one eighth, so that strangers need eight sources
// to fill the rest. Dozens of members behind one NAT fit; behind a TLS front
// every client shares the front's address and this bounds all of them.
inline constexpr std::size_t RELAY_MAX_OPENING_PER_SOURCE = 64;

struct AdmissionLimits {
  std::size_t total = RELAY_MAX_OPENING;
  std::size_t per_source = RELAY_MAX_OPENING_PER_SOURCE;
};

enum class Admission {
  Admitted,
  Busy,        // the total is reached
  SourceBusy,  // the source's share is reached
};

class RelayAdmission {
 public:
  explicit RelayAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

  // Counts a connection from `source` unless a bound is reached. An IPv6
  // source counts by its /64, the block one subscriber holds; an IPv4-mapped
  // IPv6 address counts as the IPv4 address it carries.
  Admission admit(const boost::asio::ip::address& source);
  // Gives back the place of an admitted connection from `source`.
  void release(const boost::asio::ip::address& source);
  std::size_t opening() const { return total_; }

 private:
  struct Source {
    bool v6 = false;
    std::uint64_t bits = 0;
    bool operator==(const Source&) const = default;
  };
  struct SourceHash {
    std::size_t operator()(const Source& s) const { return s.bits * 2 + s.v6; }
  };
  static Source source_of(const boost::asio::ip::address& address);

  AdmissionLimits limits_;
  std::size_t total_ = 0;
  std::unordered_map<Source, std::size_t, SourceHash> per_source_;
};

}  // namespace pt::p2p
