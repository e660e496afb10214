// One HTTP/2 connection of the ingress (prior knowledge, no TLS) as a state
// machine over libnghttp2's server session: bytes from the client in, bytes
// for the client out, routed requests out and their answers in. It owns no
// socket; a driver moves the bytes (see http_server.h) and a fuzz target can
// feed it anything.
//
// The server offers HTTP2_MAX_CONCURRENT_STREAMS streams. Each request head
// is matched against the route table when it arrives: an unrouted request
// and a routed one whose declared content-length passes the limit are
// answered at once; otherwise the body is buffered under the limit per
// stream (413 as soon as it passes) and the finished request is handed out
// with its stream id. When an answer goes out before its request has ended,
// the rest of the request is read and dropped: a reset of the stream would
// make some clients throw the answer away.
//
// Each header section (a request's head or its trailers) is held to
// INGRESS_HEAD_LIMIT, advertised as SETTINGS_MAX_HEADER_LIST_SIZE, while it
// is decoded: compressed references to one large table entry decode to
// thousands of times their size. Only a reset makes the library stop
// handing out a block's fields, so at the field that passes the limit the
// stream is answered 431 (unless it has its answer already), the answer is
// sent, and the stream is reset with NO_ERROR, which asks the client to stop
// sending and keep the answer. The library still decodes the rest of the
// block, for the compression state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "net/http_routes.h"

struct nghttp2_session;

namespace pt::net {

inline constexpr std::uint32_t HTTP2_MAX_CONCURRENT_STREAMS = 4;
// What each field adds to a header section's size beyond its name and value.
inline constexpr std::size_t HTTP2_FIELD_OVERHEAD = 32;

// The client connection preface that opens every HTTP/2 connection.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class HttpVersion { undecided, http1, http2 };

// HTTP/2 when the first 24 bytes are the connection preface, HTTP/1.1 as soon
// as a byte differs from it, undecided while the bytes are a part of it.
HttpVersion detect_http_version(ByteView first_bytes);

class Http2Connection {
 public:
  struct StreamRequest {
    std::int32_t stream = 0;
    HttpRequest request;
  };

  explicit Http2Connection(std::size_t body_limit = INGRESS_BODY_LIMIT);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Bytes received from the client (the preface included).
  void receive(ByteView bytes);

  // The requests finished since the last call, in the order they ended.
  std::vector<StreamRequest> take_requests();
  // The answer for a request handed out; dropped when its stream has gone.
  void answer(std::int32_t stream, const HttpAnswer& answer);

  // Bytes to send to the client, in order, taken whole.
  std::string take_output();

  // The session has ended (GOAWAY exchanged, or a protocol error): send the
  // output and close.
  bool finished() const;

  // Name and value bytes of the header fields decoded so far. For tests and
  // diagnostics only.
  std::uint64_t header_bytes_decoded() const { return header_bytes_decoded_; }

 private:
  struct Stream {
    std::string method;
    std::string path;
    bool path_too_long = false;
    bool declared_too_large = false;
    RouteMatch route;
    Bytes body;
    bool request_ended = false;
    bool answered = false;
    std::string response;
    std::size_t response_sent = 0;
  };

  friend struct Http2Callbacks;
  void on_head(std::int32_t id, Stream& stream);
  void on_request_end(std::int32_t id, Stream& stream);
  void on_data(std::int32_t id, Stream& stream, ByteView data);
  void respond(std::int32_t id, Stream& stream, const HttpAnswer& answer);
  void refuse_header_section(std::int32_t id);
  // Moves what the session has to send into output_.
  void write_output();

  std::size_t body_limit_;
  nghttp2_session* session_ = nullptr;
  bool failed_ = false;
  std::map<std::int32_t, Stream> streams_;
  std::vector<StreamRequest> ready_;
  std::string output_;
  // The header block being decoded; blocks never interleave, so one count
  // serves every stream.
  std::size_t section_size_ = 0;
  bool section_refused_ = false;
  // The stream whose header section passed the limit, to be reset.
  std::int32_t reset_pending_ = 0;
  std::uint64_t header_bytes_decoded_ = 0;
};

}  // namespace pt::net
