/*
 * An incremental HTTP/1.x server connection driven by its caller. Bytes go in through receive and
 * receive_end, and one parsed request comes out through take_request. The caller's answer goes in
 * through answer, and response bytes come out through take_output. process runs a state machine
 * (head, then body, then waiting, back to head, or closing) with a fresh parser for each request.
 * The head is routed before the body limit is set. At most one request is outstanding, so
 * pipelined bytes wait in input_ until the answer has been sent.
 */
#include "net/http1_connection.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/string.hpp>

namespace pt::net {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// Copies every buffer sequence the serializer offers into `out` and consumes it in full. It loops
// until the message is done or an error stops it.
void serialize(const http::response<http::string_body>& response, std::string& out) {
  http::response_serializer<http::string_body> serializer(response);
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
      next_ec = {};
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  } while (!ec && !serializer.is_done());
}

}  // namespace

Http1Connection::Http1Connection(std::size_t body_limit) : body_limit_(body_limit) {}

void Http1Connection::receive(ByteView bytes) {
  if (state_ == State::closing) return;
  input_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // New bytes clear the flag, so a parser that earlier asked for more input is fed again.
  if (!bytes.empty()) parser_wants_more_ = false;
  process();
}

void Http1Connection::receive_end() {
  if (state_ == State::closing) return;
  input_ended_ = true;
  process();
}

std::optional<HttpRequest> Http1Connection::take_request() { return std::exchange(ready_, {}); }

void Http1Connection::answer(const HttpAnswer& answer) {
  // An answer counts only while a request waits. The following process call then parses any
  // pipelined request already buffered.
  if (state_ != State::waiting) return;
  send(answer, true);
  process();
}

std::string Http1Connection::take_output() { return std::exchange(output_, {}); }

void Http1Connection::process() {
  while (state_ == State::head || state_ == State::body) {
    if (!parser_) {
      if (input_.empty()) {
        // A clean end between two requests.
        if (input_ended_) state_ = State::closing;
        return;
      }
      parser_.emplace();
      parser_wants_more_ = false;
      // The parser is not eager during the head, so put stops after the header and routing can set
      // the body limit before any body byte is read.
      parser_->eager(false);
      parser_->header_limit(HTTP1_HEADER_LIMIT);
      // No bound before the route is known; then the route's.
      parser_->body_limit(boost::none);
    }
    if (state_ == State::body && parser_->is_done()) {
      finish_message();
      return;
    }
    boost::system::error_code ec = http::error::need_more;
    // The flag prevents a repeated put on the same unchanged input once the parser has reported
    // need_more.
    if (!input_.empty() && !parser_wants_more_) {
      const std::size_t used = parser_->put(boost::asio::buffer(input_), ec);
      // The parser may take only part of the input; whatever it leaves stays buffered for the next
      // put.
      input_.erase(0, used);
      parser_wants_more_ = ec == http::error::need_more;
    }
    // The parser takes body bytes as they come, so what it leaves while
    // reading a body is framing it has yet to see the end of; the parser
    // itself bounds only the head.
    if (ec == http::error::need_more && state_ == State::body &&
        input_.size() > HTTP1_FRAMING_LIMIT) {
      // Buffered framing beyond the limit is turned into an error, so fail answers 400 and closes
      // instead of buffering without end.
      ec = http::error::header_limit;
    }
    if (ec == http::error::need_more) {
      if (!input_ended_) return;
      // At end of input, a body that ends at EOF completes; anything else still open becomes
      // partial_message.
      parser_->put_eof(ec);
      if (!ec && !parser_->is_done()) ec = http::error::partial_message;
    }
    if (ec) {
      fail(ec);
      return;
    }
    if (state_ == State::head && parser_->is_header_done()) finish_head();
  }
}

bool Http1Connection::message_has_body() const {
  return parser_->chunked() || parser_->content_length().value_or(0) > 0;
}

void Http1Connection::finish_head() {
  const auto& request = parser_->get();
  version_ = request.version();
  keep_alive_ = request.keep_alive();
  // A transfer coding that does not end in chunked leaves the body's end
  // unknown: taking the body as empty would read its bytes as a next request.
  if (request.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
    fail(http::error::bad_transfer_encoding);
    return;
  }
  const RouteMatch match = match_route(request.method_string(), request.target());
  if (match.outcome != RouteOutcome::routed) {
    // The body (if any) is not read; only an empty one lets the connection go on.
    const bool body = message_has_body();
    // The connection is kept open only when there is no body, since unread body bytes would
    // otherwise be parsed as the next request.
    send(unrouted_answer(match.outcome), !body);
    parser_.reset();
    return;
  }
  const auto declared = parser_->content_length();
  // A declared length above the limit is refused before any body is read. A chunked body is
  // bounded by the parser's body_limit instead.
  if (declared && *declared > body_limit_) {
    send(body_too_large_answer(), false);
    return;
  }
  action_ = match.action;
  parser_->body_limit(body_limit_);
  parser_->eager(true);
  state_ = State::body;
  // 100 Continue is written only for HTTP/1.1 and only when the body has not already fully
  // arrived.
  if (!parser_->is_done() && version_ >= 11 &&
      boost::beast::iequals(request[http::field::expect], "100-continue")) {
    output_ += CONTINUE;
  }
}

void Http1Connection::finish_message() {
  // The request stays in ready_, and the connection waits, until answer is called; no further
  // input is parsed in the meantime.
  ready_ = HttpRequest{action_, std::move(parser_->get().body())};
  parser_.reset();
  state_ = State::waiting;
}

void Http1Connection::fail(const boost::system::error_code& ec) {
  if (state_ == State::body) {
    send(ec == http::error::body_limit ? body_too_large_answer()
                                       : body_failure_answer(400, ec.message()),
         false);
    return;
  }
  // A head failure answers as HTTP/1.1, because the request's version may never have been parsed.
  version_ = 11;
  send(ec == http::error::header_limit ? head_too_large_answer() : HttpAnswer{400, {}, {}, {}},
       false);
}

void Http1Connection::send(const HttpAnswer& answer, bool keep_open) {
  http::response<http::string_body> response;
  response.version(version_ == 10 ? 10 : 11);
  response.result(answer.status);
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  if (!answer.allow.empty()) response.set(http::field::allow, answer.allow);
  response.body() = answer.body;
  // The connection stays open only if both the caller and the request's keep-alive allow it.
  // Closing drops the parser and all buffered input, and later input is ignored.
  const bool keep = keep_open && keep_alive_;
  response.keep_alive(keep);
  response.prepare_payload();
  serialize(response, output_);
  state_ = keep ? State::head : State::closing;
  if (!keep) {
    parser_.reset();
    input_.clear();
  }
}

}  // namespace pt::net
