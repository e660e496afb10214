// build_endpoint: the relay it needs and the relay URLs it refuses.
#include "p2p/endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/crypto.h"
#include "p2p/deadline.h"
#include "p2p/memory_link.h"
#include "p2p/url.h"

namespace pt::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Runtime;

const Bytes ALPN_BYTES = to_bytes(std::string_view("test/endpoint/1"));
constexpr std::uint32_t WINDOW = 2'097'152;

Bytes32 seed_of(std::uint8_t n) {
  Bytes32 seed{};
  seed.fill(n);
  return seed;
}

EndpointId id_of(std::uint8_t n) { return EndpointId{crypto::ed25519_public(seed_of(n)).take()}; }

TEST(BuildEndpoint, RelayOnlyNeedsARelay) {
  Runtime runtime;
  EndpointConfig config{SecretKey(seed_of(1)), ALPN_BYTES, nullptr, WINDOW, true};
  auto refused = runtime.run(build_endpoint(config));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "relay-only needs a relay");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);

  // Without relay-only, an endpoint without a relay is built and reaches
  // nobody.
  config.relay_only = false;
  auto lonely = runtime.run(build_endpoint(config));
  ASSERT_TRUE(lonely.ok()) << lonely.error().text();
  EXPECT_EQ(lonely->id(), id_of(1));
  auto online = runtime.run(with_deadline(200ms, [](Endpoint e) -> asio::awaitable<Status> {
    co_await e.online();
    co_return Status{};
  }(*lonely)));
  ASSERT_FALSE(online.ok());
  EXPECT_EQ(online.error().text(), "deadline has elapsed");
  runtime.run(lonely->close());

  // No key given: a random one.
  config.secret_key.reset();
  auto a = runtime.run(build_endpoint(config)).take();
  auto b = runtime.run(build_endpoint(config)).take();
  EXPECT_NE(a.id(), b.id());
  runtime.run(a.close());
  runtime.run(b.close());
}

TEST(BuildEndpoint, RelayUrlsThatCannotBeUsedAsGiven) {
  Runtime runtime;
  struct Case {
    const char* url;
    const char* error;
  };
  // Credentials are never sent to a relay, so a URL carrying them is refused
  // rather than used without them.
  const Case cases[] = {
      {"http://user@127.0.0.1:4000/", "relay URL with credentials"},
      {"http://:secret@127.0.0.1:4000/", "relay URL with credentials"},
      {"https://user:secret@relay.example/?slot=1", "relay URL with credentials"},
      {"http://localhost:4000/", "relay URL must be https, or http to 127.0.0.1 with a port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = std::make_shared<const Url>(parse_url(c.url).take());
    EndpointConfig config{SecretKey(seed_of(1)), ALPN_BYTES, url, WINDOW, true};
    auto refused = runtime.run(build_endpoint(std::move(config)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pt::p2p
