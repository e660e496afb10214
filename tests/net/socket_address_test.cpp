/*
 * Checks that parse_socket_address reads IPv4 and bracketed IPv6 texts with a port, that
 * format_socket_address prints them back in one canonical form, and that is_loopback agrees; every
 * other text is refused with one error.
 */
#include "net/socket_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pt::net {
namespace {

TEST(SocketAddress, ParsesAndPrintsTheStandardForms) {
  struct Case {
    std::string text;
    std::string shown;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.0.0.5:9000", "127.0.0.5:9000", true},
      {"127.255.255.255:0", "127.255.255.255:0", true},
      {"0.0.0.0:0", "0.0.0.0:0", false},
      {"128.0.0.1:1", "128.0.0.1:1", false},
      {"127.0.0.1:08080", "127.0.0.1:8080", true},  // the port may have leading zeros
      {"[::1]:9000", "[::1]:9000", true},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1", true},
      {"[::]:80", "[::]:80", false},
      {"[::ffff:127.0.0.1]:9000", "[::ffff:127.0.0.1]:9000", false},
      {"[::FFFF:7f00:1]:9000", "[::ffff:127.0.0.1]:9000", false},
      {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443", false},
      {"[2001:db8:0:0:0:0:2:1]:1", "[2001:db8::2:1]:1", false},
      {"[1::]:1", "[1::]:1", false},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1", false},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1", false},
      {"[::1.2.3.4]:1", "[::102:304]:1", false},
      {"[fe80::1%2]:80", "[fe80::1%2]:80", false},
      {"[::1%3]:80", "[::1%3]:80", true},
      {"1.2.3.4:65535", "1.2.3.4:65535", false},
  };
  // ASSERT ends the loop at the first text that fails to parse, naming it.
  for (const Case& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(format_socket_address(*address), c.shown) << c.text;
    EXPECT_EQ(is_loopback(*address), c.loopback) << c.text;
  }
}

TEST(SocketAddress, RefusesEverythingElseWithOneText) {
  // The refused texts cover a missing or out-of-range port, a signed port, octets with leading
  // zeros, hostnames, unbracketed IPv6, two "::", bad zones and surrounding blanks.
  for (const char* text :
       {"", ":80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80",
        "127.0.0.1:8 0", "127.0.0.01:80", "127.0.0.256:80", "127.0.0:80", "127.0.0.1.1:80",
        "1234.0.0.1:80", "localhost:80", "::1:80", "[::1]", "[::1]80", "[::1:80", "::1]:80",
        "[:::1]:80", "[1::2::3]:80", "[12345::]:80", "[1:2:3:4:5:6:7:8:9]:80",
        "[1:2:3:4:5:6:7:8::]:80", "[1:2:3:4:5:6:7]:80", "[1:]:80", "[:1]:80", "[1.2.3.4]:80",
        "[::1%]:80", "[::1%x]:80", "[::1%4294967296]:80", " 127.0.0.1:80", "127.0.0.1:80 ",
        "[::ffff:1.2.3]:80", "[g::]:80"}) {
    auto address = parse_socket_address(text);
    ASSERT_FALSE(address) << text;
    // Whatever part is wrong, the error text is the same.
    EXPECT_EQ(address.error().text(), "invalid socket address syntax") << text;
  }
}

}  // namespace
}  // namespace pt::net
