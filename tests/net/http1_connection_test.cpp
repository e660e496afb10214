/*
 * Tests Http1Connection by feeding it raw request bytes, whole or in fixed-size pieces, and
 * checking the requests it hands out and the bytes it writes. The run helper makes the calls in
 * the order the connection expects: receive a piece, take and answer every ready request, take the
 * output, and finally call receive_end when the input is marked as ended. Each handed-out request
 * is answered with OK_ANSWER, so an accepted request must produce exactly OK_RESPONSE. The cases
 * cover routing, body limits, Expect: 100-continue, keep-alive and pipelining, malformed framing,
 * bounds on chunk framing, and accepted chunk extensions and trailers.
 */
#include "net/http1_connection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pt::net {
namespace {

// The JSON body is 18 characters long, which is why the exact bytes in OK_RESPONSE carry
// Content-Length: 18.
const HttpAnswer OK_ANSWER{200, "application/json", R"({"committed":true})", {}};
constexpr std::string_view OK_RESPONSE =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n"
    R"({"committed":true})";

// What a connection did with some input: the requests it handed out (each
// answered with OK_ANSWER), everything it wrote, whether it closed, and how
// many bytes it was given before it closed.
struct Exchange {
  std::vector<std::string> actions;
  std::vector<Bytes> bodies;
  std::string output;
  bool closing = false;
  // Counts only bytes passed to receive. Feeding stops once the connection is closing, so this
  // shows how far it read before refusing.
  std::size_t fed = 0;
};

// With piece 0 the whole input goes in one receive; otherwise it is cut into pieces of that size,
// so 10 bytes with piece 3 arrive as 3, 3, 3 and 1. The limit becomes the connection's body limit.
Exchange run(std::string_view input, bool end = false, std::size_t piece = 0,
             std::size_t limit = INGRESS_BODY_LIMIT) {
  Http1Connection connection(limit);
  Exchange exchange;
  // Each request is answered before the next one is taken, so pipelined requests are answered in
  // order. Output is drained after every piece, so a test sees what was written at each step
  // rather than only at the end.
  auto drive = [&] {
    while (auto request = connection.take_request()) {
      exchange.actions.emplace_back(request->action);
      exchange.bodies.push_back(std::move(request->body));
      connection.answer(OK_ANSWER);
    }
    exchange.output += connection.take_output();
  };
  // A piece longer than the input makes the loop below run exactly once with all of it.
  if (piece == 0) piece = input.size() + 1;
  for (std::size_t at = 0; at < input.size() && !connection.closing(); at += piece) {
    const std::string_view part = input.substr(at, piece);
    connection.receive(as_bytes(part));
    exchange.fed += part.size();
    drive();
  }
  if (end) {
    connection.receive_end();
    drive();
  }
  exchange.closing = connection.closing();
  return exchange;
}

// Any extra headers must each end in CRLF. Content-Length is always the byte count of the body.
std::string post(std::string_view target, std::string_view body, std::string_view headers = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The query and an absolute-form scheme and host do not affect routing, while the path is matched
// exactly: case matters and percent-encoding is not decoded. A lowercase method gets 405, not 400.
// None of these answers closes the connection.
TEST(Http1Connection, RoutesByPathAndMethod) {
  struct Case {
    std::string input;
    std::string action;  // empty: not handed out
    std::string response_start;
  };
  const std::vector<Case> cases = {
      {post("/message", "[1,2]"), "receive", "HTTP/1.1 200 OK"},
      {post("/commit", "{}"), "commit", "HTTP/1.1 200 OK"},
      {post("/message?x=1", "[]"), "receive", "HTTP/1.1 200 OK"},
      {post("http://host:1/commit", "[]"), "commit", "HTTP/1.1 200 OK"},
      {"GET /message HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n"},
      {post("/", ""), "", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {post("/messages", ""), "", "HTTP/1.1 404 Not Found"},
      {post("/Message", ""), "", "HTTP/1.1 404 Not Found"},
      {post("/%6Dessage", ""), "", "HTTP/1.1 404 Not Found"},
      {"post /message HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "",
       "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const Case& c : cases) {
    const Exchange e = run(c.input);
    EXPECT_EQ(e.actions, c.action.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.action})
        << c.input;
    EXPECT_TRUE(e.output.starts_with(c.response_start)) << c.input << "\n" << e.output;
    EXPECT_FALSE(e.closing) << c.input;
  }
  EXPECT_EQ(run(post("/message", "[1,2]")).output, OK_RESPONSE);
  EXPECT_EQ(run(post("/message", "[1,2]")).bodies.at(0), to_bytes(std::string_view("[1,2]")));
}

TEST(Http1Connection, BodyLimitOnDeclaredAndChunkedBodies) {
  constexpr std::size_t LIMIT = 16;
  const std::string at_limit(LIMIT, 'a');
  const std::string refused =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 56\r\n\r\n"
      "Failed to buffer the request body: length limit exceeded";

  // A body of exactly LIMIT bytes is accepted and one more byte is refused, both for a declared
  // length and for chunks that add up past it: 8 + 8 passes, 8 + 9 does not. The refusal text is
  // 56 bytes long, which matches its Content-Length.
  Exchange e = run(post("/message", at_limit), false, 0, LIMIT);
  ASSERT_EQ(e.bodies.size(), 1u);
  EXPECT_EQ(e.bodies[0].size(), LIMIT);

  // Over the declared limit: refused from the head alone, the body unread.
  e = run("POST /message HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false, 0, LIMIT);
  EXPECT_TRUE(e.actions.empty());
  EXPECT_EQ(e.output, refused);
  EXPECT_TRUE(e.closing);

  // An unrouted path answers before any limit applies.
  e = run("POST /other HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", false, 0, LIMIT);
  // This 404 carries Connection: close and closes, unlike the zero-length 404s in
  // RoutesByPathAndMethod, which leave the connection open.
  EXPECT_TRUE(e.output.starts_with("HTTP/1.1 404 Not Found\r\nConnection: close\r\n"));
  EXPECT_TRUE(e.closing);

  const std::string chunked = "POST /message HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  e = run(chunked + "8\r\naaaaaaaa\r\n8\r\naaaaaaaa\r\n0\r\n\r\n", false, 0, LIMIT);
  ASSERT_EQ(e.bodies.size(), 1u);
  EXPECT_EQ(e.bodies[0].size(), LIMIT);
  e = run(chunked + "8\r\naaaaaaaa\r\n9\r\naaaaaaaaa\r\n0\r\n\r\n", false, 0, LIMIT);
  EXPECT_TRUE(e.actions.empty());
  EXPECT_EQ(e.output, refused);
  EXPECT_TRUE(e.closing);
}

// 100 Continue is written from the head alone, before any body byte arrives. The request is only
// handed out once all 4 declared bytes ("[1]x") are in. A length past the default
// INGRESS_BODY_LIMIT that run uses, or an unrouted path, gets its answer without any 100 Continue.
TEST(Http1Connection, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  const std::string head =
      "POST /message HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  Http1Connection connection;
  connection.receive(as_bytes(head));
  EXPECT_EQ(connection.take_output(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_FALSE(connection.take_request());
  connection.receive(as_bytes("[1]x"));
  ASSERT_TRUE(connection.take_request());

  const Exchange over = run(
      "POST /message HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_TRUE(over.output.starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_EQ(over.output.find("100 Continue"), std::string::npos);

  const Exchange unrouted =
      run("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(unrouted.output.find("100 Continue"), std::string::npos);
}

TEST(Http1Connection, KeepAlivePipeliningAndClose) {
  // Two pipelined requests in one piece and byte by byte give the same.
  const std::string two = post("/message", "[1]") + post("/commit", "{}");
  // Piece 0 feeds the whole input at once and piece 1 feeds it one byte at a time.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    const Exchange e = run(two, false, piece);
    EXPECT_EQ(e.actions, (std::vector<std::string>{"receive", "commit"}));
    EXPECT_EQ(e.output, std::string(OK_RESPONSE) + std::string(OK_RESPONSE));
    EXPECT_FALSE(e.closing);
  }
  // The client asks to close; an HTTP/1.0 client closes unless it asks not to.
  Exchange e = run(post("/message", "[1]", "Connection: close\r\n") + post("/commit", "{}"));
  EXPECT_EQ(e.actions, std::vector<std::string>{"receive"});
  EXPECT_NE(e.output.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(e.closing);
  // The status line echoes the request's HTTP/1.0 version.
  e = run("POST /message HTTP/1.0\r\nContent-Length: 2\r\n\r\n[]");
  EXPECT_TRUE(e.output.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(e.closing);
  // The keep-alive header is echoed back, and the connection stays open.
  e = run("POST /message HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n[]");
  EXPECT_NE(e.output.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_FALSE(e.closing);
  // The end of input between requests closes without a word.
  e = run(post("/message", "[]"), true);
  EXPECT_EQ(e.output, OK_RESPONSE);
  EXPECT_TRUE(e.closing);
}

// Routing ignores Host: a request without one (HTTP/1.0 has none) is
// handled and answered as it would be with one, on either version.
TEST(Http1Connection, AMissingHostChangesNothing) {
  // Each version is run with the end of input, so both close after their single request. The two
  // inputs in each pair differ only in the Host line.
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    const std::string line = "POST /message " + version + "\r\n";
    const std::string rest = "Content-Length: 3\r\n\r\n[1]";
    const Exchange without = run(line + rest, true);
    const Exchange with = run(line + "Host: x\r\n" + rest, true);
    EXPECT_EQ(without.actions, std::vector<std::string>{"receive"}) << version;
    EXPECT_EQ(without.bodies, with.bodies) << version;
    EXPECT_TRUE(without.output.starts_with(version + " 200 OK\r\n")) << without.output;
    EXPECT_EQ(without.output, with.output) << version;
    EXPECT_TRUE(without.closing) << version;
  }
}

// Every case must hand out nothing and close. A chunked list whose last coding is not chunked gets
// 400 even on an unrouted path, so this framing error is reported ahead of the 404 that routing
// would give.
TEST(Http1Connection, MalformedInputIsRefusedAndCloses) {
  struct Case {
    std::string input;
    bool end;
    std::string output_start;
  };
  const std::string chunked = "POST /message HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 50 is the byte length of the body text. The bad-chunk message below has Content-Length 44 in
  // the same way.
  const std::string PARTIAL =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\nContent-Length: 50\r\n\r\nFailed to buffer the request body: partial message";
  const std::vector<Case> cases = {
      {"garbage\r\n\r\n", false, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"},
      {"POST /message HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request"},
      {"POST /message HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request"},
      // Only chunked tells where a coded body ends: no request may follow.
      {"POST /message HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + post("/message", "[]"),
       false, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"},
      {"POST /nowhere HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n", false,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"},
      {"POST /message HTTP/1.1\r\nX: " + std::string(HTTP1_HEADER_LIMIT, 'a') + "\r\n\r\n", false,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {chunked + "zz\r\n", false,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\nContent-Length: 44\r\n\r\nFailed to buffer the request body: bad chunk"},
      {post("/message", "[1,2,3]").substr(0, post("/message", "[1,2,3]").size() - 2), true,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"},
      // The input ends inside the last chunk or its trailers, after the
      // parser has asked for more than it was given.
      {chunked + "0\r\n", true, PARTIAL},
      {chunked + "3\r\nabc\r\n0\r\n", true, PARTIAL},
      {chunked + "0\r\nX: a\r\n", true, PARTIAL},
  };
  for (const Case& c : cases) {
    const Exchange e = run(c.input, c.end);
    EXPECT_TRUE(e.actions.empty()) << c.input;
    EXPECT_TRUE(e.output.starts_with(c.output_start)) << c.input << "\n" << e.output;
    EXPECT_TRUE(e.closing) << c.input;
  }
}

// Each case sends about 1 MiB of framing that never ends, in 1000-byte pieces. The connection must
// refuse with "header limit exceeded" after being fed no more than the head, the case's start,
// HTTP1_FRAMING_LIMIT and one extra piece. The extra piece is allowed because the refusal only
// shows after the piece that crossed the bound.
TEST(Http1Connection, ChunkFramingIsBoundedWhileTheBodyIsRead) {
  const std::string chunked = "POST /message HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Framing that never ends, fed far past any bound a line could need.
  struct Case {
    std::string start;
    std::string fill;
  };
  const std::vector<Case> cases = {
      {"1;", "x"},                // a chunk extension
      {"3\r\nabc\r\n1;e=", "v"},  // a chunk extension after a chunk
      {"0\r\nX: ", "a"},          // a trailer line
      {"0\r\n", "X: a\r\n"},      // a trailer section of short lines
      {"", "0"},                  // the zero digits of the last chunk's size
  };
  constexpr std::size_t PIECE = 1000;
  constexpr std::size_t FLOOD = 1 << 20;
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 56\r\n\r\n"
      "Failed to buffer the request body: header limit exceeded";
  for (const Case& c : cases) {
    std::string input = chunked + c.start;
    while (input.size() < FLOOD) input += c.fill;
    const Exchange e = run(input, false, PIECE);
    EXPECT_TRUE(e.actions.empty()) << c.start;
    EXPECT_EQ(e.output, refused) << c.start;
    EXPECT_TRUE(e.closing) << c.start;
    EXPECT_LE(e.fed, chunked.size() + c.start.size() + HTTP1_FRAMING_LIMIT + PIECE) << c.start;
  }
}

// Chunk extensions (one with a 200-character name and a quoted value), a size with leading zeros,
// and trailers (one with a 1000-character value) are all accepted, and the body is rebuilt from
// its chunks as [1,2]. The /commit pipelined after the trailers is handed out too, whether the
// input is fed whole, byte by byte or 7 bytes at a time.
TEST(Http1Connection, ChunkedBodyWithExtensionsAndTrailersIsAccepted) {
  const std::string ext(200, 'e');
  const std::string input =
      "POST /message HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;name=value\r\n[1,\r\n"
      "0002;" + ext + "=\"quoted\"\r\n2]\r\n"
      "0;last\r\nX-Check: " + std::string(1000, 'c') + "\r\nX-More: 1\r\n\r\n" +
      post("/commit", "{}");
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const Exchange e = run(input, false, piece);
    EXPECT_EQ(e.actions, (std::vector<std::string>{"receive", "commit"})) << piece;
    ASSERT_EQ(e.bodies.size(), 2u) << piece;
    EXPECT_EQ(e.bodies[0], to_bytes(std::string_view("[1,2]"))) << piece;
    EXPECT_EQ(e.output, std::string(OK_RESPONSE) + std::string(OK_RESPONSE)) << piece;
    EXPECT_FALSE(e.closing) << piece;
  }
}

}  // namespace
}  // namespace pt::net
