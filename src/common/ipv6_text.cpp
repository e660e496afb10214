/*
 * Finds the longest run of zero groups, then writes the groups in hexadecimal and puts "::" in
 * place of that run.
 */
#include "common/ipv6_text.h"

#include <charconv>
#include <cstddef>

namespace pt {

std::string format_ipv6(const std::array<std::uint16_t, 8>& groups) {
  // A single zero group is written out: "::" must stand for two or more.
  std::size_t run_start = groups.size();
  // Starting at 1 means only a run of two or more replaces it, and the strict > below keeps the
  // first of runs of equal length.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end;
  }
  std::string out;
  // 39 is eight groups of four digits plus seven colons.
  out.reserve(39);
  char digits[4];
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      out += "::";
      i += run_length - 1;
      continue;
    }
    // After "::" no colon is added, so 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const auto written = std::to_chars(digits, digits + sizeof digits, groups[i], 16);
    out.append(digits, written.ptr);
  }
  return out;
}

}  // namespace pt
