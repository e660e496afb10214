// One hexadecimal digit, shared by every reader of hexadecimal text.
#pragma once

namespace pt {

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 for any other
// character. Takes a plain char as well as a character code, so that a
// reader's end-of-input marker (a negative number) is simply no digit.
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pt
