/*
 * Implements the Reader and Writer declared in codec.h. Every Reader read goes through fixed(),
 * which checks bounds and advances the cursor, so the integer, varint and vector reads all share
 * one truncation rule and leave the cursor unchanged when they fail. Every Writer append goes
 * through reserve(), which grows by copying into a new buffer and wiping the old one. The Writer
 * records only its first error and keeps appending after it.
 */
#include "mls/codec.h"

#include <algorithm>

#include "common/crypto.h"

namespace pt::mls {

Status Reader::finish() const {
  if (!empty()) return Error::other("trailing bytes");
  return {};
}

// Comparing n with remaining(), rather than adding n to pos_, means a huge n cannot wrap around.
Result<ByteView> Reader::fixed(std::size_t n) {
  if (n > remaining()) return Error::other("truncated");
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t> Reader::u8() {
  PT_ASSIGN_OR_RETURN(ByteView b, fixed(1));
  return b[0];
}

Result<std::uint16_t> Reader::u16() {
  PT_ASSIGN_OR_RETURN(ByteView b, fixed(2));
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Result<std::uint32_t> Reader::u32() {
  PT_ASSIGN_OR_RETURN(ByteView b, fixed(4));
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
         (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

Result<std::uint64_t> Reader::u64() {
  PT_ASSIGN_OR_RETURN(ByteView b, fixed(8));
  std::uint64_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

// The top two bits of the first byte choose the size, and its low six bits start the value.
// Example: bytes 0x40 0x25 have prefix 1, so size 2 and value 37; varint_size(37) is 1, so the
// input is refused.
Result<std::uint32_t> Reader::varint() {
  if (empty()) return Error::other("truncated");
  const std::uint8_t first = data_[pos_];
  const unsigned prefix = first >> 6;
  if (prefix == 3) return Error::other("invalid length prefix");
  const std::size_t size = std::size_t{1} << prefix;  // 1, 2 or 4
  PT_ASSIGN_OR_RETURN(ByteView b, fixed(size));
  std::uint32_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) v = (v << 8) | b[i];
  // Minimal encoding only: the value must not fit a shorter prefix.
  if (varint_size(v) != size) return Error::other("invalid length prefix");
  return v;
}

Result<ByteView> Reader::opaque() {
  PT_ASSIGN_OR_RETURN(std::uint32_t length, varint());
  return fixed(length);
}

Result<Reader> Reader::vector() {
  PT_ASSIGN_OR_RETURN(ByteView content, opaque());
  return Reader(content);
}

std::size_t varint_size(std::size_t length) {
  if (length < (1u << 6)) return 1;
  if (length < (1u << 14)) return 2;
  return 4;
}

Writer::~Writer() { crypto::wipe(out_); }

// Growth at least doubles the capacity, so appends stay amortised: size 10, capacity 16 and extra
// 10 give a new capacity of max(20, 32) = 32. The old buffer is wiped, swapped into `bigger` and
// freed when `bigger` leaves scope.
void Writer::reserve(std::size_t extra) {
  if (extra <= out_.capacity() - out_.size()) return;
  Bytes bigger;
  bigger.reserve(std::max(out_.size() + extra, 2 * out_.capacity()));
  bigger.assign(out_.begin(), out_.end());
  crypto::wipe(out_);
  out_.swap(bigger);
}

void Writer::u16(std::uint16_t v) {
  reserve(2);
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  reserve(4);
  put_u32_be(out_, v);
}

void Writer::u64(std::uint64_t v) {
  reserve(8);
  put_u64_be(out_, v);
}

// A length over MAX_VECTOR_LENGTH records an error and writes no prefix. Example: 300 needs two
// bytes and is written as 0x4000 | 300 = 0x412C.
void Writer::varint(std::size_t length) {
  if (length > MAX_VECTOR_LENGTH) {
    fail(Error::other("vector too long"));
    return;
  }
  const auto v = static_cast<std::uint32_t>(length);
  switch (varint_size(length)) {
    case 1:
      u8(static_cast<std::uint8_t>(v));
      break;
    case 2:
      u16(static_cast<std::uint16_t>(0x4000 | v));
      break;
    default:
      u32(0x80000000u | v);
      break;
  }
}

void Writer::opaque(ByteView v) {
  varint(v.size());
  fixed(v);
}

}  // namespace pt::mls
