// One HTTP/1.1 connection of the ingress as a state machine: bytes from the
// client in, bytes for the client out, routed requests out and their answers
// in. It owns no socket and no timer; a driver moves the bytes (see
// http_server.h) and a fuzz target can feed it anything.
//
// Requests are taken one at a time in order (pipelined ones wait in the
// input). The head is matched against the route table before any body byte
// is read: an unrouted request is answered at once, a routed one whose
// declared length passes the limit gets 413 without its body being read, and
// `Expect: 100-continue` is answered with 100 Continue once the body is
// wanted. A chunked body, its chunk lines and its trailer are bounded while
// they are read. After an answer that ends the connection (refused body,
// unread body, a malformed request, a client asking to close) the handler is
// closing(): the driver sends what is left, half-closes and drains the client
// briefly before closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "common/bytes.h"
#include "net/http_routes.h"

namespace pt::net {

inline constexpr std::uint32_t HTTP1_HEADER_LIMIT = INGRESS_HEAD_LIMIT;
// The unread framing of a body (a chunk line, the trailer section) is held to
// what a head may take: no client needs longer ones.
inline constexpr std::size_t HTTP1_FRAMING_LIMIT = HTTP1_HEADER_LIMIT;

class Http1Connection {
 public:
  explicit Http1Connection(std::size_t body_limit = INGRESS_BODY_LIMIT);

  // Bytes received from the client.
  void receive(ByteView bytes);
  // The client closed its sending half.
  void receive_end();

  // The routed request whose body is complete, once; it waits for answer().
  std::optional<HttpRequest> take_request();
  // The answer to the request taken last.
  void answer(const HttpAnswer& answer);

  // Bytes to send to the client, in order, taken whole.
  std::string take_output();
  bool has_output() const { return !output_.empty(); }

  // No more input is processed: send the output and close.
  bool closing() const { return state_ == State::closing; }
  // Nothing can happen until the next answer() (a request is out).
  bool waiting() const { return state_ == State::waiting; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::vector_body<std::uint8_t>>;
  enum class State { head, body, waiting, closing };

  void process();
  void finish_head();
  void finish_message();
  void fail(const boost::system::error_code& ec);
  // Writes `answer` and either stays open for the next request or closes.
  void send(const HttpAnswer& answer, bool keep_open);
  bool message_has_body() const;

  std::size_t body_limit_;
  State state_ = State::head;
  std::optional<Parser> parser_;
  std::string input_;
  bool input_ended_ = false;
  // The parser has read every byte of `input_` and asked for more: it is
  // given them again only with more behind them (it may not be fed the same
  // bytes twice), and the end of input goes straight to its end of file.
  bool parser_wants_more_ = false;
  std::string output_;
  std::optional<HttpRequest> ready_;
  std::string_view action_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
};

}  // namespace pt::net
