#include "net/http2_connection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/h2_client.h"

namespace pt::net {
namespace {

using pt::testing::H2Client;

// A client and a server handler joined back to back. Requests the server
// hands out wait in `requests` until the test answers them.
struct Pair {
  explicit Pair(std::size_t limit = INGRESS_BODY_LIMIT) : server(limit) {}

  // Moves bytes both ways until neither side has any.
  void pump() {
    for (int round = 0; round < 10000; ++round) {
      const std::string to_server = client.take_output();
      if (!to_server.empty()) server.receive(as_bytes(to_server));
      for (auto& r : server.take_requests()) requests.push_back(std::move(r));
      const std::string to_client = server.take_output();
      if (!to_client.empty()) client.receive(to_client);
      if (to_server.empty() && to_client.empty()) return;
    }
    ADD_FAILURE() << "the two sides never went quiet";
  }

  H2Client client;
  Http2Connection server;
  std::vector<Http2Connection::StreamRequest> requests;
};

const HttpAnswer OK_ANSWER{200, "application/json", R"({"committed":true})", {}};

TEST(Http2Connection, DetectsThePrefaceByItsFirstBytes) {
  EXPECT_EQ(detect_http_version(as_bytes("")), HttpVersion::undecided);
  EXPECT_EQ(detect_http_version(as_bytes("PRI * HTTP/2")), HttpVersion::undecided);
  EXPECT_EQ(detect_http_version(as_bytes(HTTP2_PREFACE)), HttpVersion::http2);
  EXPECT_EQ(detect_http_version(as_bytes(std::string(HTTP2_PREFACE) + "more")),
            HttpVersion::http2);
  EXPECT_EQ(detect_http_version(as_bytes("POST /message HTTP/1.1")), HttpVersion::http1);
  EXPECT_EQ(detect_http_version(as_bytes("PRI * HTTP/1.1\r\n")), HttpVersion::http1);
}

TEST(Http2Connection, RoutedRequestsAreHandedOutAndAnswered) {
  Pair pair;
  const std::int32_t message = pair.client.submit("POST", "/message", "[1,2]");
  const std::int32_t commit = pair.client.submit("POST", "/commit?x", "{}");
  pair.pump();
  EXPECT_EQ(pair.client.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
            HTTP2_MAX_CONCURRENT_STREAMS);
  ASSERT_EQ(pair.requests.size(), 2u);
  EXPECT_EQ(pair.requests[0].stream, message);
  EXPECT_EQ(pair.requests[0].request.action, "receive");
  EXPECT_EQ(pair.requests[0].request.body, to_bytes(std::string_view("[1,2]")));
  EXPECT_EQ(pair.requests[1].request.action, "commit");

  // Answers in any order.
  pair.server.answer(commit, HttpAnswer{400, "application/json", R"({"error":"refused"})", {}});
  pair.server.answer(message, OK_ANSWER);
  pair.pump();
  const auto& ok = pair.client.responses[message];
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.at("content-type"), "application/json");
  EXPECT_EQ(ok.headers.at("content-length"), "18");
  EXPECT_EQ(ok.body, R"({"committed":true})");
  EXPECT_EQ(ok.error_code, 0u);
  EXPECT_EQ(pair.client.responses[commit].status, 400);
  EXPECT_EQ(pair.client.responses[commit].body, R"({"error":"refused"})");
  EXPECT_FALSE(pair.server.finished());
}

TEST(Http2Connection, UnroutedRequestsAreAnsweredByTheServer) {
  Pair pair;
  const std::int32_t get = pair.client.submit("GET", "/message", "", nullptr, 0, false);
  const std::int32_t root = pair.client.submit("POST", "/", "[1]");
  const std::int32_t long_path =
      pair.client.submit("POST", "/message" + std::string(300, 'x'), "[1]");
  pair.pump();
  EXPECT_TRUE(pair.requests.empty());
  EXPECT_EQ(pair.client.responses[get].status, 405);
  EXPECT_EQ(pair.client.responses[get].headers.at("allow"), "POST");
  EXPECT_EQ(pair.client.responses[get].body, "");
  EXPECT_EQ(pair.client.responses[root].status, 404);
  EXPECT_EQ(pair.client.responses[long_path].status, 404);
}

TEST(Http2Connection, TheBodyLimitHoldsPerStream) {
  constexpr std::size_t LIMIT = 40000;  // more than one DATA frame
  const std::string too_long = std::to_string(LIMIT + 1);
  Pair pair(LIMIT);
  const std::int32_t at_limit = pair.client.submit("POST", "/message", std::string(LIMIT, 'a'));
  const std::int32_t declared =
      pair.client.submit("POST", "/message", "", &too_long, LIMIT + 1);
  const std::int32_t undeclared = pair.client.submit("POST", "/message", "", nullptr, LIMIT + 1);
  pair.pump();
  ASSERT_EQ(pair.requests.size(), 1u);
  EXPECT_EQ(pair.requests[0].stream, at_limit);
  EXPECT_EQ(pair.requests[0].request.body.size(), LIMIT);
  for (const std::int32_t refused : {declared, undeclared}) {
    const auto& r = pair.client.responses[refused];
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.error_code, 0u);  // not reset: the answer is kept
  }
}

TEST(Http2Connection, AnAnswerForAStreamThatHasGoneIsDropped) {
  Pair pair;
  const std::int32_t id = pair.client.submit("POST", "/message", "[1]");
  pair.pump();
  ASSERT_EQ(pair.requests.size(), 1u);
  pair.client.reset(id);
  pair.pump();
  pair.server.answer(id, OK_ANSWER);
  pair.pump();
  EXPECT_EQ(pair.client.responses[id].status, 0);
  // The connection goes on.
  const std::int32_t next = pair.client.submit("POST", "/message", "[2]");
  pair.pump();
  ASSERT_EQ(pair.requests.size(), 2u);
  pair.server.answer(next, OK_ANSWER);
  pair.pump();
  EXPECT_EQ(pair.client.responses[next].status, 200);
}

TEST(Http2Connection, ABadPrefaceEndsTheSession) {
  Http2Connection server;
  server.receive(as_bytes("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"));
  (void)server.take_output();
  EXPECT_TRUE(server.finished());
  EXPECT_TRUE(server.take_requests().empty());
}

}  // namespace
}  // namespace pt::net
