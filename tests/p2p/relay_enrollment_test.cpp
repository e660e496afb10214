/*
 * Tests enrollment from three sides: parsing request bodies into id lists, the JSON lease that
 * answers a group, and a live relay's HTTP handling of enrollment posts. The helpers build bodies
 * from test keys in ascending order, raw POST requests, and the JSON after an answer's head. The
 * server tests start a relay through the net fixture and check status lines, lease URLs and error
 * bodies.
 */
#include "p2p/relay_enrollment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "p2p/relay_net_fixture.h"

namespace pt::p2p {
namespace {

using testing::RawLink;
using testing::test_key;

// The ids of keys 1..n in ascending order.
std::vector<EndpointId> sorted_ids(int n) {
  // The parser refuses descending or repeated ids, so every valid body must be built from this
  // sorted list.
  std::vector<EndpointId> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(test_key(static_cast<std::uint8_t>(i)).id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The version is pasted in as raw JSON text, so callers can pass "2", "1.0" or a quoted "1" to
// test the parser's type and value checks.
std::string body_of(const std::vector<EndpointId>& ids, const std::string& version = "1") {
  std::string body = "{\"endpoints\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Only the first id goes without a leading comma.
    body += (i ? ",\"" : "\"") + ids[i].hex() + "\"";
  }
  return body + "],\"version\":" + version + "}";
}

TEST(Enrollment, RequestBodies) {
  const auto two = sorted_ids(2);
  const auto sixteen = sorted_ids(16);
  const std::string a = two[0].hex();
  const std::string b = two[1].hex();
  std::string upper = b;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Bytes32 off_curve{};
  off_curve[0] = 2;

  // The third body has spaces around it and version before endpoints, so neither field order nor
  // outer whitespace may matter. Sixteen ids are still accepted.
  for (const std::string& valid :
       {body_of(two), body_of(sixteen), " {\"version\":1,\"endpoints\":[\"" + a + "\",\"" + b + "\"]} "}) {
    auto got = parse_enrollment_request(valid);
    ASSERT_TRUE(got.ok()) << valid << ": " << got.error().text();
    EXPECT_GE(got->size(), 2u);
  }
  // The parsed list comes back in the same order as the body.
  EXPECT_EQ(*parse_enrollment_request(body_of(two)), two);

  // The refusals cover: one, seventeen or no ids; a version that is not the integer 1; ids out of
  // order or repeated; uppercase, short or non-string entries; a missing, extra or duplicated key;
  // a top-level array; trailing text; an empty body; and null.
  const std::string refused[] = {
      body_of(sorted_ids(1)),
      body_of(sorted_ids(17)),
      body_of({}),
      body_of(two, "2"),
      body_of(two, "1.0"),
      body_of(two, "\"1\""),
      body_of({two[1], two[0]}),  // descending
      body_of({two[0], two[0]}),  // repeated
      "{\"endpoints\":[\"" + a + "\",\"" + upper + "\"],\"version\":1}",
      "{\"endpoints\":[\"" + a + "\",\"" + hex32(off_curve) + "\"],\"version\":1}",
      "{\"endpoints\":[\"" + a + "\",\"" + b.substr(1) + "\"],\"version\":1}",
      "{\"endpoints\":[\"" + a + "\",1],\"version\":1}",
      "{\"endpoints\":[\"" + a + "\",\"" + b + "\"]}",
      "{\"endpoints\":[\"" + a + "\",\"" + b + "\"],\"version\":1,\"slot\":1}",
      "{\"endpoints\":[\"" + a + "\",\"" + b + "\"],\"version\":1,\"version\":1}",
      "[[\"" + a + "\",\"" + b + "\"],1]",
      body_of(two) + "x",
      "",
      "null",
  };
  for (const std::string& body : refused) {
    EXPECT_FALSE(parse_enrollment_request(body).ok()) << body;
  }
  EXPECT_EQ(parse_enrollment_request(body_of(sorted_ids(1))).error().text(),
            "trial supports one to eight participants");
}

TEST(Enrollment, LeaseNamesTheRelayAndAFixedSlot) {
  const auto ids = sorted_ids(4);
  // With now = 1000, expires is 1000 + LEASE_LIFETIME, which the exact text below pins at 1060. A
  // base without a trailing slash gains "/" before "?slot=".
  const std::string answer = lease_answer("https://relay.example/base", ids, 1000);
  const auto lease = nlohmann::json::parse(answer);
  EXPECT_EQ(lease.size(), 3u);
  EXPECT_EQ(lease["expires"], 1000 + LEASE_LIFETIME);
  EXPECT_LE(LEASE_LIFETIME, 120u);
  EXPECT_EQ(lease["version"], 1);
  const std::string relay = lease["relay"];
  const std::string prefix = "https://relay.example/base/?slot=";
  // The slot is one character, a digit from 0 to 7.
  ASSERT_EQ(relay.size(), prefix.size() + 1);
  EXPECT_TRUE(relay.starts_with(prefix));
  EXPECT_GE(relay.back(), '0');
  EXPECT_LE(relay.back(), '7');
  // Compact, keys in order.
  EXPECT_EQ(answer, "{\"expires\":1060,\"relay\":\"" + relay + "\",\"version\":1}");
  // The same group at the same time always gets the same answer, slot included.
  EXPECT_EQ(lease_answer("https://relay.example/base", ids, 1000), answer);
  // Slots differ between groups (eight groups cannot all share one).
  std::set<char> slots;
  for (int n = 2; n <= 9; ++n) {
    slots.insert(nlohmann::json::parse(lease_answer("x", sorted_ids(n), 0))["relay"]
                     .get<std::string>()
                     .back());
  }
  EXPECT_GT(slots.size(), 1u);
}

// Extra headers must each end in CRLF, because they are spliced in before Content-Type.
// Content-Length is taken from the body given.
std::string post(std::string_view target, std::string_view body, std::string_view extra = {}) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" +
         std::string(extra) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A missing head end gives null. Parsing without exceptions turns a bad body into a discarded
// value, so the is_object and contains checks fail the test instead of throwing.
nlohmann::json answer_body(const std::string& answer) {
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(start + 4), nullptr, false);
}

using EnrollmentServer = testing::RelayNetTest;

TEST_F(EnrollmentServer, AnswersWithALeaseUnderTheAddressUsed) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  const std::string body = body_of(sorted_ids(2));
  struct Case {
    std::string target;
    std::string prefix;
  };
  const Case cases[] = {
      {"/trial/private/start", "http://127.0.0.1:9/?slot="},
      {"/base/trial/private/start", "http://127.0.0.1:9/base/?slot="},
  };
  for (const Case& c : cases) {
    RawLink client(port);
    const std::string answer = client.exchange(post(c.target, body));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
    const auto lease = answer_body(answer);
    ASSERT_TRUE(lease.is_object()) << answer;
    const std::string relay = lease["relay"];
    EXPECT_TRUE(relay.starts_with(c.prefix)) << relay;
    EXPECT_EQ(relay.size(), c.prefix.size() + 1);
  }

  // A client that waits for leave to send its body gets it.
  RawLink patient(port);
  const std::string request = post("/trial/private/start", body, "Expect: 100-continue\r\n");
  // The head is the whole request minus the body. It goes first, and the body only after the 100
  // answer.
  const std::size_t head_size = request.size() - body.size();
  ASSERT_TRUE(patient.write(request.substr(0, head_size)));
  EXPECT_TRUE(patient.read_head().starts_with("HTTP/1.1 100 "));
  EXPECT_TRUE(patient.exchange(body).starts_with("HTTP/1.1 200 "));
}

TEST_F(EnrollmentServer, PublicUrlIsTheBaseOfEveryLease) {
  RelayServerOptions options;
  options.public_url = "https://relay.example/";
  // A public URL that ends in "/" gets no second slash before "?slot=".
  server = start_server(options);
  RawLink client(server->local_endpoint().port());
  const auto lease = answer_body(client.exchange(post("/trial/private/start", body_of(sorted_ids(3)))));
  ASSERT_TRUE(lease.is_object());
  EXPECT_TRUE(lease["relay"].get<std::string>().starts_with("https://relay.example/?slot="));
}

TEST_F(EnrollmentServer, RefusesWhatIsNoEnrollment) {
  server = start_server();
  const auto port = server->local_endpoint().port();
  const std::string good = body_of(sorted_ids(2));
  struct Case {
    std::string request;
    const char* status;
  };
  // A body over capacity gets 413, a GET gets 405, and a query string or another path gets 404. A
  // Host with a space gets 400, even though the body is good.
  const Case cases[] = {
      {post("/trial/private/start", body_of(sorted_ids(1))), "400"},
      {post("/trial/private/start", "{\"endpoints\":"), "400"},
      {post("/trial/private/start", std::string(ENROLLMENT_BODY_CAPACITY + 1, ' ')), "413"},
      {"GET /trial/private/start HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "405"},
      {post("/trial/private/start?x=1", good), "404"},
      {post("/trial/private/stop", good), "404"},
      {post("/", good), "404"},
      {"POST /trial/private/start HTTP/1.1\r\nHost: a b\r\nContent-Length: " +
           std::to_string(good.size()) + "\r\n\r\n" + good,
       "400"},
  };
  for (const Case& c : cases) {
    RawLink client(port);
    const std::string answer = client.exchange(c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status) + " "))
        << c.request.substr(0, 60) << " -> " << answer;
    // Each refusal still carries a JSON body with an "error" key.
    EXPECT_TRUE(answer_body(answer).contains("error")) << answer;
  }
}

}  // namespace
}  // namespace pt::p2p
