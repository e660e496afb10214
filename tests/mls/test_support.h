// Small conversions the MLS tests share.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "mls/tree_math.h"

namespace pt::mls {

// The bytes of a hexadecimal literal the test knows to be well formed.
inline Bytes hex(std::string_view text) { return *hex_decode(text); }

// The plain numbers of a list of node indexes, for comparing with a literal.
inline std::vector<std::uint32_t> values(const std::vector<NodeIndex>& nodes) {
  std::vector<std::uint32_t> out;
  for (NodeIndex n : nodes) out.push_back(n.value());
  return out;
}

}  // namespace pt::mls
