// UTF-8 checks shared by the JSON reader and the command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace pt {

// Length of the well-formed UTF-8 sequence at p (its first byte at least
// 0x80), or 0: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(const char* p, const char* end);

bool is_valid_utf8(std::string_view text);

// Text of possibly invalid UTF-8, each maximal invalid part replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace pt
