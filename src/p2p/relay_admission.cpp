/*
 * Counts connections still opening, in total and per source, where a source is an IPv4 address
 * (also when carried in an IPv4-mapped IPv6 address) or the first 64 bits of an IPv6 address.
 * admit and release must be called in pairs for the same address, or the counts drift.
 */
#include "p2p/relay_admission.h"

namespace pt::p2p {

RelayAdmission::Source RelayAdmission::source_of(const boost::asio::ip::address& address) {
  if (address.is_v4()) return Source{false, address.to_v4().to_uint()};
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return Source{false, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint()};
  }
  const auto bytes = v6.to_bytes();
  std::uint64_t prefix = 0;
  // Packs the first eight bytes big-endian into the /64 prefix; the v6 flag keeps this key apart
  // from an IPv4 key with the same numeric value.
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | bytes[i];
  return Source{true, prefix};
}

Admission RelayAdmission::admit(const boost::asio::ip::address& address) {
  if (total_ >= limits_.total) return Admission::Busy;
  const auto [it, added] = per_source_.try_emplace(source_of(address), 0);
  if (it->second >= limits_.per_source) {
    // A source refused on its first visit would otherwise leave a zero count behind.
    if (added) per_source_.erase(it);
    return Admission::SourceBusy;
  }
  ++it->second;
  ++total_;
  return Admission::Admitted;
}

void RelayAdmission::release(const boost::asio::ip::address& address) {
  const auto it = per_source_.find(source_of(address));
  if (it == per_source_.end()) return;
  --total_;
  if (--it->second == 0) per_source_.erase(it);
}

}  // namespace pt::p2p
