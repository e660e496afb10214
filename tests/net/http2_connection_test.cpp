#include "net/http2_connection.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

const HttpAnswer H2_OK_ANSWER{200, "application/json", R"({"committed":true})", {}};

// Raw frames and header blocks, for requests that a library client would
// not encode.
constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4,
                       CONTINUATION = 0x9;
constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload) {
  const std::size_t n = payload.size();
  const std::uint32_t id = static_cast<std::uint32_t>(stream);
  std::string out = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                     char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
  out += payload;
  return out;
}

// An HPACK integer in a prefix of `bits` bits under the pattern `first`.
void put_integer(std::string& out, std::uint8_t first, int bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << bits) - 1;
  if (value < max) {
    out += char(first | value);
    return;
  }
  out += char(first | max);
  for (value -= max; value >= 128; value >>= 7) out += char(0x80 | (value & 0x7F));
  out += char(value);
}

// A field with a new name, added to the dynamic table when `indexed`.
void put_literal(std::string& out, std::string_view name, std::string_view value, bool indexed) {
  out += char(indexed ? 0x40 : 0x00);
  put_integer(out, 0, 7, name.size());
  out += name;
  put_integer(out, 0, 7, value.size());
  out += value;
}

// A reference to an entry of the static or dynamic table.
void put_indexed(std::string& out, std::size_t index) { put_integer(out, 0x80, 7, index); }
constexpr std::size_t FIRST_DYNAMIC_INDEX = 62;

constexpr std::size_t field_size(std::string_view name, std::string_view value) {
  return name.size() + value.size() + HTTP2_FIELD_OVERHEAD;
}

// POST `path` with :scheme http and :authority t, nothing added to the table.
std::string request_head(std::string_view path = "/message") {
  std::string block = "\x83\x86";  // :method POST, :scheme http
  block += '\x04';                  // :path, not indexed
  put_integer(block, 0, 7, path.size());
  block += path;
  block += "\x01\x01t";  // :authority t, not indexed
  return block;
}
constexpr std::size_t REQUEST_HEAD_SIZE = field_size(":method", "POST") +
                                          field_size(":scheme", "http") +
                                          field_size(":path", "/message") +
                                          field_size(":authority", "t");

// A client writing raw frames to a server handler and reading its frames
// back, stream by stream.
struct RawPeer {
  struct Reply {
    int heads = 0;  // header blocks received
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool ended = false;
    std::vector<std::uint32_t> resets;
  };

  RawPeer() {
    nghttp2_hd_inflate_new(&inflater);
    send(std::string(HTTP2_PREFACE) + frame(SETTINGS, 0, 0, ""));
  }
  ~RawPeer() { nghttp2_hd_inflate_del(inflater); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void send(const std::string& bytes) {
    server.receive(as_bytes(bytes));
    for (auto& r : server.take_requests()) requests.push_back(std::move(r));
    read(server.take_output());
  }

  void read(std::string_view out) {
    // Big-endian, `n` bytes from `at`.
    auto number = [](std::string_view bytes, std::size_t at, std::size_t n) {
      std::uint32_t value = 0;
      for (std::size_t i = at; i < at + n; ++i) value = value << 8 | std::uint8_t(bytes[i]);
      return value;
    };
    while (out.size() >= 9) {
      const std::size_t length = number(out, 0, 3);
      const std::uint8_t type = out[3], flags = out[4];
      const auto id = static_cast<std::int32_t>(number(out, 5, 4) & 0x7FFFFFFF);
      ASSERT_GE(out.size(), 9 + length);
      const std::string_view payload = out.substr(9, length);
      out.remove_prefix(9 + length);
      if (id == 0) continue;
      Reply& reply = replies[id];
      if (type == HEADERS) {
        ++reply.heads;
        decode(reply, payload);
      } else if (type == DATA) {
        reply.body += payload;
      } else if (type == RST_STREAM) {
        reply.resets.push_back(number(payload, 0, 4));
      }
      if ((type == HEADERS || type == DATA) && (flags & END_STREAM) != 0) reply.ended = true;
    }
    EXPECT_TRUE(out.empty());
  }

  void decode(Reply& reply, std::string_view block) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      ASSERT_GE(n, 0);
      in += n;
      left -= static_cast<std::size_t>(n);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") {
          reply.status = std::stoi(value);
        } else {
          reply.headers[name] = value;
        }
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater);
        return;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
    }
  }

  Http2Connection server;
  nghttp2_hd_inflater* inflater = nullptr;
  std::vector<Http2Connection::StreamRequest> requests;
  std::map<std::int32_t, Reply> replies;
};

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
  EXPECT_EQ(pair.client.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            INGRESS_HEAD_LIMIT);
  ASSERT_EQ(pair.requests.size(), 2u);
  EXPECT_EQ(pair.requests[0].stream, message);
  EXPECT_EQ(pair.requests[0].request.action, "receive");
  EXPECT_EQ(pair.requests[0].request.body, to_bytes(std::string_view("[1,2]")));
  EXPECT_EQ(pair.requests[1].request.action, "commit");

  // Answers in any order.
  pair.server.answer(commit, HttpAnswer{400, "application/json", R"({"error":"refused"})", {}});
  pair.server.answer(message, H2_OK_ANSWER);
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

// The head limit counts name + value + 32 per field. A head at the limit is
// served; one a byte over is answered 431 and reset with NO_ERROR, whether
// the field that passes the limit ends its block or not, and the rest of the
// block is still decoded, so the compression state stays whole.
TEST(Http2Connection, AHeadIsHeldToTheLimit) {
  const std::size_t filler = INGRESS_HEAD_LIMIT - REQUEST_HEAD_SIZE - field_size("x-fill", "");
  std::string at_limit = request_head();
  put_literal(at_limit, "x-fill", std::string(filler, 'a'), false);
  std::string over = request_head();
  put_literal(over, "x-fill", std::string(filler + 1, 'a'), false);
  std::string over_then_more = over;
  put_literal(over_then_more, "x-later", "1", true);  // the table's first entry

  RawPeer peer;
  peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, at_limit) +
            frame(HEADERS, END_HEADERS | END_STREAM, 3, over_then_more));
  peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, over));
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].stream, 1);
  EXPECT_EQ(peer.requests[0].request.action, "receive");
  peer.server.answer(1, H2_OK_ANSWER);
  peer.read(peer.server.take_output());
  EXPECT_EQ(peer.replies[1].status, 200);
  EXPECT_TRUE(peer.replies[1].resets.empty());

  for (const std::int32_t id : {3, 5}) {
    const RawPeer::Reply& refused = peer.replies[id];
    EXPECT_EQ(refused.status, 431) << id;
    EXPECT_EQ(refused.headers, (std::map<std::string, std::string>{{"content-length", "0"}}));
    EXPECT_EQ(refused.body, "") << id;
    EXPECT_TRUE(refused.ended) << id;
    EXPECT_EQ(refused.resets, std::vector<std::uint32_t>{NGHTTP2_NO_ERROR}) << id;
  }

  // A reference to the entry that stream 3's block added is understood.
  std::string next = request_head();
  put_indexed(next, FIRST_DYNAMIC_INDEX);
  peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 7, next));
  ASSERT_EQ(peer.requests.size(), 2u);
  EXPECT_EQ(peer.requests[1].stream, 7);

  // Trailers have a limit of their own, not what is left of the head's.
  std::string trailers;
  put_literal(trailers, "x-fill", std::string(INGRESS_HEAD_LIMIT - field_size("x-fill", ""), 'a'),
              false);
  peer.send(frame(HEADERS, END_HEADERS, 9, at_limit) + frame(DATA, 0, 9, "[1]") +
            frame(HEADERS, END_HEADERS | END_STREAM, 9, trailers));
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[2].stream, 9);
  EXPECT_EQ(peer.requests[2].request.body, to_bytes(std::string_view("[1]")));
  EXPECT_FALSE(peer.server.finished());
}

// One table entry of 4,096 bytes with its overhead and 12,000 one-byte
// references to it: 16 kB of block that would decode to 48 MB. Decoding
// stops handing out fields at the limit, in a head and in trailers alike.
TEST(Http2Connection, ReferencesToALargeEntryDecodeNoFurtherThanTheLimit) {
  constexpr std::size_t REFERENCES = 12000;
  const std::string entry(4096 - field_size("x", ""), 'v');
  const std::string references(REFERENCES, char(0x80 | FIRST_DYNAMIC_INDEX));
  // What may be handed out past the limit: the field that passes it and the
  // one after it, which finds the stream refused.
  constexpr std::size_t BOUND = INGRESS_HEAD_LIMIT + 2 * 4096;
  RawPeer peer;

  // In two frames, the limit passed in the first: the stream has been reset
  // and closed when the second comes.
  std::string head = request_head();
  put_literal(head, "x", entry, true);
  head += references;
  const std::size_t split = head.size() / 2;
  peer.send(frame(HEADERS, 0, 1, std::string_view(head).substr(0, split)));
  peer.send(frame(CONTINUATION, END_HEADERS, 1, std::string_view(head).substr(split)));
  EXPECT_LE(peer.server.header_bytes_decoded(), BOUND);
  EXPECT_EQ(peer.replies[1].status, 431);
  EXPECT_EQ(peer.replies[1].resets, std::vector<std::uint32_t>{NGHTTP2_NO_ERROR});

  // Trailers of a routed request whose body is being read: 431, and the
  // request is never handed out.
  std::uint64_t before = peer.server.header_bytes_decoded();
  peer.send(frame(HEADERS, END_HEADERS, 3, request_head()) + frame(DATA, 0, 3, "[1]"));
  peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, references));
  EXPECT_LE(peer.server.header_bytes_decoded() - before, BOUND);
  EXPECT_EQ(peer.replies[3].status, 431);
  EXPECT_EQ(peer.replies[3].resets, std::vector<std::uint32_t>{NGHTTP2_NO_ERROR});
  EXPECT_TRUE(peer.requests.empty());

  // Trailers of a request answered already (404 from its head): the answer
  // stands, the stream is reset.
  before = peer.server.header_bytes_decoded();
  peer.send(frame(HEADERS, END_HEADERS, 5, request_head("/x")));
  peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, references));
  EXPECT_LE(peer.server.header_bytes_decoded() - before, BOUND);
  EXPECT_EQ(peer.replies[5].status, 404);
  EXPECT_EQ(peer.replies[5].heads, 1);
  EXPECT_EQ(peer.replies[5].resets, std::vector<std::uint32_t>{NGHTTP2_NO_ERROR});

  // The connection goes on.
  peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 7, request_head()));
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].stream, 7);
  EXPECT_FALSE(peer.server.finished());
}

TEST(Http2Connection, AnAnswerForAStreamThatHasGoneIsDropped) {
  Pair pair;
  const std::int32_t id = pair.client.submit("POST", "/message", "[1]");
  pair.pump();
  ASSERT_EQ(pair.requests.size(), 1u);
  pair.client.reset(id);
  pair.pump();
  pair.server.answer(id, H2_OK_ANSWER);
  pair.pump();
  EXPECT_EQ(pair.client.responses[id].status, 0);
  // The connection goes on.
  const std::int32_t next = pair.client.submit("POST", "/message", "[2]");
  pair.pump();
  ASSERT_EQ(pair.requests.size(), 2u);
  pair.server.answer(next, H2_OK_ANSWER);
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
