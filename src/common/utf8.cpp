#include "common/utf8.h"

#include <cstdint>

namespace pt {

std::size_t utf8_sequence(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto available = static_cast<std::size_t>(end - p);
  const unsigned char c0 = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    length = 2;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    length = 3;
    if (c0 == 0xe0) low = 0xa0;
    if (c0 == 0xed) high = 0x9f;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    length = 4;
    if (c0 == 0xf0) low = 0x90;
    if (c0 == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
  }
  return length;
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
    const std::uint8_t lead = bytes[i];
    std::size_t needed = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead <= 0x7F) {
      needed = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t length = 1;
    while (length <= needed && i + length < bytes.size() && bytes[i + length] >= lower &&
           bytes[i + length] <= upper) {
      lower = 0x80;
      upper = 0xBF;
      ++length;
    }
    if (length == needed + 1) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += REPLACEMENT;
    }
    i += length;
  }
  return out;
}

}  // namespace pt
