#include "common/utf8.h"

#include <cstdint>

namespace pt {
namespace {

// What a byte of at least 0x80 starts: the length of its sequence (0 when it
// starts none) and the range of the sequence's second byte, which rules out
// overlong forms, encoded surrogates and everything past U+10FFFF.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
};

constexpr Lead lead_of(unsigned char c0) {
  Lead lead;
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    lead.length = 2;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    lead.length = 3;
    if (c0 == 0xe0) lead.low = 0xa0;
    if (c0 == 0xed) lead.high = 0x9f;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    lead.length = 4;
    if (c0 == 0xf0) lead.low = 0x90;
    if (c0 == 0xf4) lead.high = 0x8f;
  }
  return lead;
}

}  // namespace

std::size_t utf8_sequence(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto available = static_cast<std::size_t>(end - p);
  const Lead lead = lead_of(at(0));
  if (lead.length == 0 || available < lead.length) return 0;
  if (at(1) < lead.low || at(1) > lead.high) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
  }
  return lead.length;
}

bool is_valid_utf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_lossy(ByteView bytes) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c0 = bytes[i];
    if (c0 < 0x80) {
      out += static_cast<char>(c0);
      ++i;
      continue;
    }
    const Lead lead = lead_of(c0);
    // The longest start of a sequence that is well formed so far: replaced
    // as a whole when the sequence stops short.
    std::size_t length = 1;
    unsigned char low = lead.low;
    unsigned char high = lead.high;
    while (length < lead.length && i + length < bytes.size() && bytes[i + length] >= low &&
           bytes[i + length] <= high) {
      low = 0x80;
      high = 0xbf;
      ++length;
    }
    if (lead.length != 0 && length == lead.length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += REPLACEMENT;
    }
    i += length;
  }
  return out;
}

}  // namespace pt
