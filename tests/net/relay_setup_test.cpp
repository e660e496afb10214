/*
 * Exercises the relay setup checks only through their results. check_relay_url is fed literal URLs
 * and must either give them back unchanged or refuse them with an exact text. build_relay_peers is
 * fed Peer lists and checked for resolved order, sorted endpoints and which refusal comes first.
 * The enrollment helpers are compared against a literal JSON body and curl argument list. The
 * helpers below derive every key from one repeated byte, so equal arguments always give equal ids.
 */
#include "net/relay_setup.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"

namespace pt::relay {
namespace {

// Shared expected text for every URL that parses but breaks the canonical form or the loopback
// rule; refusal texts are compared exactly.
constexpr const char* NOT_CANONICAL = "canonical HTTPS relay required; loopback HTTP is test-only";

// A valid endpoint id, different for each `n`.
p2p::EndpointId endpoint(std::uint8_t n) {
  Bytes32 seed{};
  seed.fill(n);
  // A key derived from a seed is a real curve point, so these ids pass the key checks that the
  // small-order and off-curve strings further down fail.
  return p2p::EndpointId{crypto::ed25519_public(seed).take()};
}

// Identities are raw bytes with no key derivation; the tests depend only on equal n giving equal
// identities.
Bytes32 identity(std::uint8_t n) {
  Bytes32 key{};
  key.fill(n);
  return key;
}

// Each argument is a fill byte: member picks the identity, transport and sender pick the two
// endpoint ids, stored as hex strings as Peer holds them.
Peer peer(std::uint8_t member, std::uint8_t transport, std::uint8_t sender) {
  return Peer{identity(member), endpoint(transport).hex(), endpoint(sender).hex()};
}

TEST(CheckRelayUrl, CanonicalHttpsOrLoopbackHttpWithAPort) {
  const struct {
    const char* relay;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"https://relay.example/", nullptr},
      {"https://relay.example:8443/base/?slot=1", nullptr},
      {"https://[::1]/", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"http://127.0.0.1:8080/relay", nullptr},
      // The empty path is written "/".
      {"https://relay.example", NOT_CANONICAL},
      {"HTTPS://relay.example/", NOT_CANONICAL},
      {"https://Relay.example/", NOT_CANONICAL},
      {"https://relay.example:443/", NOT_CANONICAL},
      {"https://relay.example/a/../b", NOT_CANONICAL},
      {" https://relay.example/", NOT_CANONICAL},
      {"http://relay.example:8080/", NOT_CANONICAL},
      {"http://127.0.0.2:8080/", NOT_CANONICAL},
      {"http://127.0.0.10:8080/", NOT_CANONICAL},
      {"http://127.0.0.1/", NOT_CANONICAL},
      {"http://127.0.0.1:80/", NOT_CANONICAL},
      {"http://127.0.0.1", NOT_CANONICAL},
      {"http://[::1]:8080/", NOT_CANONICAL},
      {"wss://relay.example/", NOT_CANONICAL},
      {"https://user@relay.example/", NOT_CANONICAL},
      {"https://user:pw@relay.example/", NOT_CANONICAL},
      {"https://relay.example/@", NOT_CANONICAL},
      {"http://127.0.0.1:8080/?to=a@b", NOT_CANONICAL},
      // Not URLs at all: the parser's own texts.
      {"relay.example", "relative URL without a base"},
      {"https://relay.example:99999/", "URL port out of range"},
      {"ftp2://relay.example/", "unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    auto url = check_relay_url(c.relay);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(url.ok()) << c.relay << ": " << url.error().text();
      // An accepted URL must serialize back to exactly its input, so every accepted case is
      // written with a path, a lowercase scheme and host, and no default port.
      EXPECT_EQ(url->serialize(), c.relay);
    } else {
      ASSERT_FALSE(url.ok()) << c.relay;
      EXPECT_EQ(url.error().text(), c.refusal) << c.relay;
    }
  }
}

TEST(BuildRelayPeers, ResolvedInConfigurationOrder) {
  // The identities and endpoints are listed out of order, so sorted output shows that the function
  // sorts the endpoints itself.
  auto resolved = build_relay_peers({peer(9, 5, 6), peer(1, 3, 4), peer(4, 1, 2)});
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  ASSERT_EQ(resolved->peers.size(), 3u);
  EXPECT_EQ(resolved->peers[0], (RelayPeer{identity(9), endpoint(5), endpoint(6)}));
  EXPECT_EQ(resolved->peers[2], (RelayPeer{identity(4), endpoint(1), endpoint(2)}));
  // Three peers with six distinct fill bytes give six endpoints, transports and senders together.
  ASSERT_EQ(resolved->endpoints.size(), 6u);
  // Ascending byte order, whatever the configuration order.
  const std::vector<std::string> ids = hex_ids(resolved->endpoints);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(BuildRelayPeers, Refusals) {
  Peer bad_transport = peer(1, 1, 2);
  bad_transport.transport = "relay";
  Peer bad_sender = peer(1, 1, 2);
  // This keeps the 64-character length, so the refusal comes from the encoding check and not the
  // length check that the short transport above fails.
  bad_sender.sender = std::string(64, 'A');
  // "duplicate peer" covers a repeated identity and a transport equal to any earlier endpoint;
  // "duplicate sender endpoint" covers a sender equal to its own transport or to any earlier
  // endpoint.
  const struct {
    const char* name;
    std::vector<Peer> peers;
    std::string text;
  } cases[] = {
      {"same identity twice", {peer(1, 1, 2), peer(1, 3, 4)}, "duplicate peer"},
      {"transport listed before", {peer(1, 1, 2), peer(2, 1, 4)}, "duplicate peer"},
      {"transport equal to an earlier sender", {peer(1, 1, 2), peer(2, 2, 4)}, "duplicate peer"},
      {"sender equal to its own transport", {peer(1, 1, 1)}, "duplicate sender endpoint"},
      {"sender equal to an earlier transport", {peer(1, 1, 2), peer(2, 3, 1)},
       "duplicate sender endpoint"},
      {"sender equal to an earlier sender", {peer(1, 1, 2), peer(2, 3, 2)},
       "duplicate sender endpoint"},
      {"transport not an id", {bad_transport}, "invalid endpoint id length"},
      {"sender not an id", {bad_sender}, "invalid endpoint id encoding"},
      // The identity is checked only after the transport parses.
      {"bad transport of a repeated identity", {peer(1, 1, 2), bad_transport},
       "invalid endpoint id length"},
  };
  for (const auto& c : cases) {
    auto resolved = build_relay_peers(c.peers);
    ASSERT_FALSE(resolved.ok()) << c.name;
    EXPECT_EQ(resolved.error().text(), c.text) << c.name;
  }
}

// Enough peers that their keys are checked ahead on a few threads: the
// first refusal is still the one met peer by peer, wherever it is.
TEST(BuildRelayPeers, ManyPeersRefuseInConfigurationOrder) {
  std::vector<Peer> peers;
  // Identities use fill bytes 100 to 111 and endpoints 1 to 24, all distinct, so the unchanged
  // list must be accepted.
  for (std::uint8_t i = 0; i < 12; ++i) {
    peers.push_back(peer(static_cast<std::uint8_t>(100 + i), static_cast<std::uint8_t>(2 * i + 1),
                         static_cast<std::uint8_t>(2 * i + 2)));
  }
  ASSERT_TRUE(build_relay_peers(peers).ok());

  const std::string small_order(64, '0');  // y = 0, a point of order 4
  const std::string no_point = "02" + std::string(62, '0');
  const struct {
    const char* name;
    std::function<void(std::vector<Peer>&, std::size_t)> make;
    const char* text;
  } cases[] = {
      {"transport of small order", [&](auto& p, std::size_t i) { p[i].transport = small_order; },
       "invalid endpoint id key"},
      {"sender no point", [&](auto& p, std::size_t i) { p[i].sender = no_point; },
       "invalid endpoint id key"},
      {"sender not hexadecimal", [](auto& p, std::size_t i) { p[i].sender[3] = 'x'; },
       "invalid endpoint id encoding"},
      {"sender equal to its transport", [](auto& p, std::size_t i) { p[i].sender = p[i].transport; },
       "duplicate sender endpoint"},
      {"bad transport, then bad senders",
       [&](auto& p, std::size_t i) {
         // Later peers carry faults of their own, so the expected text shows that the first faulty
         // peer in list order decides, even if later keys are checked first.
         p[i].transport = small_order;
         for (std::size_t k = i + 1; k < p.size(); ++k) p[k].sender = no_point;
       },
       "invalid endpoint id key"},
      {"identity again, then bad keys",
       [&](auto& p, std::size_t i) {
         // For i > 0, i / 2 is an earlier peer, for example 6 / 2 = 3. At i == 0 it is the peer
         // itself, which is no duplicate, hence the skip below.
         p[i].identity = p[i / 2].identity;
         // The repeated identity must be reported ahead of the bad transports of every later peer.
         for (std::size_t k = i + 1; k < p.size(); ++k) p[k].transport = small_order;
       },
       "duplicate peer"},
      {"identity again with a bad transport",
       [&](auto& p, std::size_t i) {
         p[i].identity = p[i / 2].identity;
         // The identity repeats, but the transport fails to parse first, matching the rule that
         // the identity is checked only after the transport parses.
         p[i].transport = no_point;
       },
       "invalid endpoint id key"},
      {"transport again before a bad sender",
       [&](auto& p, std::size_t i) {
         // The transport collides with an earlier sender, and this is reported before this peer's
         // own bad sender.
         p[i].transport = p[i / 2].sender;
         p[i].sender = small_order;
       },
       "duplicate peer"},
  };
  for (const auto& c : cases) {
    // Each mutation is tried at the first, middle and last peer, that is at indices 0, 6 and 11.
    for (const std::size_t i : {std::size_t{0}, peers.size() / 2, peers.size() - 1}) {
      std::vector<Peer> changed = peers;
      c.make(changed, i);
      // Cases expecting a duplicate need an earlier peer to collide with, and index 0 has none.
      if (std::string_view(c.text).starts_with("duplicate peer") && i == 0) continue;
      auto resolved = build_relay_peers(changed);
      ASSERT_FALSE(resolved.ok()) << c.name << " at " << i;
      EXPECT_EQ(resolved.error().text(), c.text) << c.name << " at " << i;
    }
  }
}

TEST(BuildRelayPeers, AtMost128PeersCountedBeforeAnyIdIsParsed) {
  std::vector<Peer> peers;
  for (int i = 0; i < 128; ++i) {
    // The endpoint fill bytes run from 0 to 2 * 127 + 1 = 255, so all 256 fit in a uint8_t without
    // repeating.
    peers.push_back(Peer{identity(static_cast<std::uint8_t>(i)),
                         endpoint(static_cast<std::uint8_t>(2 * i)).hex(),
                         endpoint(static_cast<std::uint8_t>(2 * i + 1)).hex()});
  }
  auto full = build_relay_peers(peers);
  ASSERT_TRUE(full.ok()) << full.error().text();
  // 128 peers with two endpoints each.
  EXPECT_EQ(full->endpoints.size(), 256u);

  // None of these ids parses, so the expected capacity refusal shows the count is checked before
  // any id is parsed.
  std::vector<Peer> unparsable(129, Peer{identity(0), "not an id", "not an id"});
  auto refused = build_relay_peers(unparsable);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "peer capacity");
}

TEST(EnrollRelay, RequestAndCurlArguments) {
  const EndpointSet ids = {endpoint(3), endpoint(1), endpoint(2)};
  const std::string body = enrollment_request(ids);
  const std::vector<std::string> sorted = hex_ids(ids);
  // The endpoints appear in sorted hex order whatever their insertion order, with "endpoints"
  // before "version" and no spaces.
  EXPECT_EQ(body, "{\"endpoints\":[\"" + sorted[0] + "\",\"" + sorted[1] + "\",\"" + sorted[2] +
                      "\"],\"version\":1}");

  const std::vector<std::string> common = {
      "-q",          "--fail",   "--silent",  "--show-error", "--noproxy",
      "*",           "--proto"};
  // proto follows --proto directly, so "=https" or "=http" limits curl to that one protocol.
  // "--data-binary @-" sends the request body from standard input.
  const auto expected = [&](const char* proto, const char* url) {
    std::vector<std::string> args = common;
    for (const char* a : {proto, "--max-time", "20", "--max-filesize", "4096", "--header",
                          "Content-Type: application/json", "--data-binary", "@-", "--url", url}) {
      args.emplace_back(a);
    }
    return args;
  };
  EXPECT_EQ(enrollment_curl_arguments("https://relay.example/"),
            expected("=https", "https://relay.example/trial/private/start"));
  // Trailing slashes on the base path collapse into one before trial/private/start is appended.
  EXPECT_EQ(enrollment_curl_arguments("https://relay.example/base///"),
            expected("=https", "https://relay.example/base/trial/private/start"));
  // The loopback http relay switches only the allowed protocol; every other argument is the same.
  EXPECT_EQ(enrollment_curl_arguments("http://127.0.0.1:9000/"),
            expected("=http", "http://127.0.0.1:9000/trial/private/start"));
}

}  // namespace
}  // namespace pt::relay
