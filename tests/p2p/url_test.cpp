/*
 * Checks the URL parser: canonical serialization of file and relay URLs, the error text for each
 * refused input, the accessors used to open a connection, and IPv6 compression. `parse_with`
 * resolves an input against an optional base. Each success case also checks a round trip: the
 * serialized text must parse back to an equal URL.
 */
#include "p2p/url.h"

#include <gtest/gtest.h>

namespace pt::p2p {
namespace {

// One case: an input, an optional base and the expected serialized href.
struct Resolved {
  const char* input;
  const char* base;  // null: parsed alone
  const char* href;
};

// The base is parsed first, and if the base fails, its error is returned without parsing the
// input.
Result<Url> parse_with(const char* input, const char* base) {
  if (base == nullptr) return parse_url(input);
  auto b = parse_url(base);
  if (!b) return b;
  return parse_url(input, *b);
}

// File URLs (absent from the shared data) with their drive-letter rules, and
// the relay URL forms the relay commands meet.
TEST(Url, CanonicalForms) {
  const Resolved cases[] = {
      {"file:///C|/demo", nullptr, "file:///C:/demo"},
      {"..", "file:///C:/demo", "file:///C:/"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file://host/C:/x/../..", nullptr, "file://host/C:/"},
      {"file://localhost/", nullptr, "file:///"},
      {"file://loc%61lhost/", nullptr, "file:///"},
      {"file:c:\\foo\\bar.html", nullptr, "file:///c:/foo/bar.html"},
      {"/x", "file://h/C:/demo", "file://h/C:/x"},
      {"/D:/x", "file://h/C:/demo", "file://h/D:/x"},
      {"?q", "file:///a/b?p#f", "file:///a/b?q"},
      {"file:/C|/x", nullptr, "file:///C:/x"},
      // A drive letter is only special in file URLs.
      {"http://h/C|/x", nullptr, "http://h/C|/x"},
      {"https://relay.example", nullptr, "https://relay.example/"},
      {"HTTPS://Relay.Example:443/", nullptr, "https://relay.example/"},
      {"http://127.0.0.1:8080", nullptr, "http://127.0.0.1:8080/"},
      {"http://0x7f.1:80/", nullptr, "http://127.0.0.1/"},
      {"https://[0:0::1]:4433/a/./b/../c?x y#z", nullptr, "https://[::1]:4433/a/c?x%20y#z"},
      {"https://relay.example/?slot=1", nullptr, "https://relay.example/?slot=1"},
      {"wss://h:443/", nullptr, "wss://h/"},
      {"ftp://h:21/", nullptr, "ftp://h/"},
      {"//other/p", "https://relay.example/a", "https://other/p"},
      {"http:x", "http://h/a/b", "http://h/a/x"},
      {"https:x", "http://h/a/b", "https://x/"},
  };
  for (const auto& c : cases) {
    auto url = parse_with(c.input, c.base);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().text();
    EXPECT_EQ(url->serialize(), c.href) << c.input;
    // Round trip: the canonical text must parse back to a URL equal to the first one.
    auto again = parse_url(url->serialize());
    ASSERT_TRUE(again.ok()) << c.input;
    EXPECT_EQ(*again, *url) << c.input;
  }
}

TEST(Url, RefusedInputs) {
  const struct {
    const char* input;
    const char* base;
    const char* text;
  } cases[] = {
      {"", nullptr, "relative URL without a base"},
      {"/relay", nullptr, "relative URL without a base"},
      {"relay.example", nullptr, "relative URL without a base"},
      {"foo://relay.example/", nullptr, "unsupported URL scheme"},
      {"hello:world", "https://relay.example/", "unsupported URL scheme"},
      {"https://", nullptr, "missing host in URL"},
      {"https://user@/", nullptr, "missing host in URL"},
      {"https://:443/", nullptr, "missing host in URL"},
      {"https://relay.example:https/", nullptr, "invalid URL port"},
      {"https://relay.example:65536/", nullptr, "URL port out of range"},
      {"https://relay.example:00000000000000000000000000443/", nullptr, nullptr},
      {"https://ex ample/", nullptr, "invalid domain in URL"},
      {"https://xn--a/", nullptr, "invalid domain in URL"},
      {"https://%e2%98/", nullptr, "invalid domain in URL"},
      {"https://1.2.3.256/", nullptr, "invalid IPv4 address in URL"},
      {"https://1.2.3.4.5/", nullptr, "invalid IPv4 address in URL"},
      {"https://0x100000000/", nullptr, "invalid IPv4 address in URL"},
      {"https://[1::2::3]/", nullptr, "invalid IPv6 address in URL"},
      {"https://[::1/", nullptr, "invalid IPv6 address in URL"},
      {"https://[]/", nullptr, "invalid IPv6 address in URL"},
      {"https://relay.example/\xff", nullptr, "URL is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto url = parse_with(c.input, c.base);
    // A null error text marks the one case that must succeed.
    if (c.text == nullptr) {
      // Leading zeros of a port are not an overflow.
      ASSERT_TRUE(url.ok()) << c.input;
      EXPECT_EQ(url->serialize(), "https://relay.example/");
      continue;
    }
    // The streamed message is only evaluated when the assertion fails, that is, when `url` holds a
    // value, so calling `serialize()` there is reached only with a URL.
    ASSERT_FALSE(url.ok()) << c.input << " gave " << url->serialize();
    EXPECT_EQ(url.error().text(), c.text) << c.input;
  }
}

TEST(Url, PartsForConnecting) {
  auto url = parse_url("https://relay.example:8443/link?slot=3#ignored");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host.kind, HostKind::Domain);
  EXPECT_EQ(url->hostname(), "relay.example");
  // An explicit port is returned as given.
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path_and_query(), "/link?slot=3");

  url = parse_url("http://127.0.0.1/");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host.kind, HostKind::Ipv4);
  EXPECT_EQ(url->host.ipv4, 0x7F000001u);
  EXPECT_EQ(url->port, std::nullopt);
  // With no port in the text, `port` is empty and the scheme's default, 80 for http, is used.
  EXPECT_EQ(url->port_or_default(), 80);
  EXPECT_EQ(url->path_and_query(), "/");

  url = parse_url("wss://[2001:db8::1]/?");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host.kind, HostKind::Ipv6);
  // The IPv6 host is held as eight 16-bit pieces: in 2001:db8::1, piece 0 is 0x2001 and piece 7 is
  // 1.
  EXPECT_EQ(url->host.ipv6[0], 0x2001);
  EXPECT_EQ(url->host.ipv6[7], 1);
  EXPECT_EQ(url->port_or_default(), 443);
  // An empty query is kept in the request target and the text, not in search.
  EXPECT_EQ(url->path_and_query(), "/?");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->serialize(), "wss://[2001:db8::1]/?");

  url = parse_url("file:///etc/hosts");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host.kind, HostKind::Empty);
  // A file URL has no default port.
  EXPECT_EQ(url->port_or_default(), std::nullopt);
}

// The longest run of zero pieces is the one written as "::"; the first wins a
// tie, and a single zero piece is written out.
TEST(Url, Ipv6Compression) {
  const std::pair<const char*, const char*> cases[] = {
      {"[0:f:0:0:f:f:0:0]", "[0:f::f:f:0:0]"},
      {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
      {"[1:2:3:4:5:6:0:8]", "[1:2:3:4:5:6:0:8]"},
      {"[::]", "[::]"},
      {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"[1:0::]", "[1::]"},
  };
  for (const auto& [in, out] : cases) {
    auto host = parse_host(in);
    ASSERT_TRUE(host.ok()) << in;
    EXPECT_EQ(host->serialize(), out) << in;
  }
}

}  // namespace
}  // namespace pt::p2p
