// URL parsing: whatever the input, alone or against a base, a URL that parses
// has a canonical text that parses to the same URL and serialises unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/url.h"
#include "round_trip.h"

namespace {

void check_idempotent(const pt::Result<pt::p2p::Url>& url) {
  if (!url) return;
  const std::string text = url->serialize();
  auto again = pt::p2p::parse_url(text);
  pt::fuzz::check(again.ok(), "a canonical URL does not parse");
  pt::fuzz::check(*again == *url, "a canonical URL parses to another URL");
  pt::fuzz::check(again->serialize() == text, "a canonical URL serialises differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::p2p;
  static const Url web_base = parse_url("https://user:pw@relay.example:8443/a/b/c?q#f").take();
  static const Url file_base = parse_url("file:///C:/dir/file?q").take();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_idempotent(parse_url(input));
  check_idempotent(parse_url(input, web_base));
  check_idempotent(parse_url(input, file_base));
  return 0;
}
