#include "common/ipv6_text.h"

#include <gtest/gtest.h>

namespace pt {
namespace {

TEST(FormatIpv6, CompressesTheFirstLongestRunOfZeroGroups) {
  struct Case {
    std::array<std::uint16_t, 8> groups;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0xffff, 0, 0, 0, 0, 0, 0, 0}, "ffff::"},
      // The longer of two runs wins, wherever it stands.
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{0, 0, 0, 1, 2, 0, 0, 3}, "::1:2:0:0:3"},
      // Of two equal runs, the first.
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
      {{0, 0, 1, 2, 3, 4, 0, 0}, "::1:2:3:4:0:0"},
      {{0, 0xf, 0, 0, 0xf, 0xf, 0, 0}, "0:f::f:f:0:0"},
      // A single zero group is never compressed.
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
      {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
      // Lower case, no leading zeros, and no dotted form for the last 32 bits.
      {{0x2001, 0x0db8, 0, 0, 0, 0xff00, 0x0042, 0x8329}, "2001:db8::ff00:42:8329"},
      {{0xABCD, 0x00ab, 0x000a, 0x0100, 0x1000, 0xf00f, 0x0f0f, 0x0010},
       "abcd:ab:a:100:1000:f00f:f0f:10"},
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280}, "::ffff:c000:280"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_ipv6(c.groups), c.text) << c.text;
}

}  // namespace
}  // namespace pt
