// The compressed text of an IPv6 address, as both socket addresses and URL
// hosts print it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pt {

// The eight 16-bit groups in lower-case hexadecimal without leading zeros,
// separated by ":", the longest run of two or more zero groups (the first of
// equal runs) written "::". No brackets, no zone, no dotted IPv4 tail.
std::string format_ipv6(const std::array<std::uint16_t, 8>& groups);

}  // namespace pt
