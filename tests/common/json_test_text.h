// Small builders of JSON test inputs.
#pragma once

#include <cstddef>
#include <string>

namespace pt::testing {

// "[v,v,…]" with n elements.
inline std::string int_array(std::size_t n, int v) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += std::to_string(v);
  }
  return s + "]";
}

}  // namespace pt::testing
