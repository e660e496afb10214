// Byte strings, 32-byte values and their hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pt {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline std::string_view as_text(ByteView v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Lower-case hexadecimal, two digits per byte, no separator.
std::string hex_encode(ByteView bytes);
// The 64-character text of a 32-byte value (Thread ids, keys).
std::string hex32(const Bytes32& value);
// 64 hexadecimal digits of either case; anything else gives nothing.
std::optional<Bytes32> parse_hex32(std::string_view text);
// Any even number of hexadecimal digits; anything else gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

// Big-endian integer appenders for signed and hashed byte strings.
void put_u32_be(Bytes& out, std::uint32_t v);
void put_u64_be(Bytes& out, std::uint64_t v);
inline void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
// A label written with its trailing NUL byte, as every domain label is.
inline void append_label(Bytes& out, std::string_view label) {
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
}

}  // namespace pt
