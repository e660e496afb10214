/*
 * Adapts libnghttp2's server session to a byte-in, byte-out connection. As receive() feeds bytes
 * to the session, it calls back into Http2Callbacks. Header fields build per-stream state in
 * streams_, a finished head is routed and may be answered at once, DATA is buffered under
 * body_limit_, and the end of a routed stream moves its request into ready_. respond() submits a
 * response whose body read_response later copies out of the stream, and write_output() pulls the
 * session's frames into output_. A send error deletes the session, after which answer() and
 * write_output() do nothing and finished() is true.
 */
#include "net/http2_connection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <nghttp2/nghttp2.h>

namespace pt::net {
namespace {

// Longer values route nowhere; they are not kept.
constexpr std::size_t MAX_KEPT_PATH = 256;
constexpr std::size_t MAX_KEPT_METHOD = 16;

// The field points straight at the views' bytes, so both views must outlive the submit call that
// takes the field; the const_cast only satisfies nghttp2_nv's non-const pointers.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Only a HEADERS block that opens a request qualifies; trailers and other header blocks fail this
// test.
bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

HttpVersion detect_http_version(ByteView first_bytes) {
  const std::size_t n = std::min(first_bytes.size(), HTTP2_PREFACE.size());
  // Only the bytes present are compared: "PRI * H" gives undecided, "GET /" gives http1 at the
  // first byte, and no bytes at all give undecided.
  if (std::memcmp(first_bytes.data(), HTTP2_PREFACE.data(), n) != 0) return HttpVersion::http1;
  return n == HTTP2_PREFACE.size() ? HttpVersion::http2 : HttpVersion::undecided;
}

// The session's callbacks; user data is the Http2Connection.
struct Http2Callbacks {
  using Stream = Http2Connection::Stream;

  static Http2Connection& self(void* user) { return *static_cast<Http2Connection*>(user); }
  // Null for a stream already closed and erased, or one never created because its first block was
  // not a request head.
  static Stream* find(Http2Connection& c, std::int32_t id) {
    const auto it = c.streams_.find(id);
    return it == c.streams_.end() ? nullptr : &it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Connection& c = self(user);
    c.section_size_ = 0;
    c.section_refused_ = false;
    // The section count restarts at every header block, trailers included, but only a request head
    // creates a Stream; try_emplace keeps an existing one.
    if (is_request_headers(frame)) c.streams_.try_emplace(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    Http2Connection& c = self(user);
    // Counted before the refusal check, so the fields of a refused block are still included.
    c.header_bytes_decoded_ += name_size + value_size;
    // The stream is reset by now: no more fields of this block, and no
    // frame callback for it; the library decodes the rest on its own.
    if (c.section_refused_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // A 3-byte name with a 10-byte value adds 3 + 10 + 32 = 45 toward the 8192 limit.
    c.section_size_ += name_size + value_size + HTTP2_FIELD_OVERHEAD;
    if (c.section_size_ > INGRESS_HEAD_LIMIT) {
      c.refuse_header_section(frame->hd.stream_id);
      // receive() sends the answer and queues the reset before going on.
      return NGHTTP2_ERR_PAUSE;
    }
    // Trailer fields count toward the section limit but set nothing on the stream.
    if (!is_request_headers(frame)) return 0;
    Stream* s = find(c, frame->hd.stream_id);
    if (s == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), name_size);
    const std::string_view v(reinterpret_cast<const char*>(value), value_size);
    if (n == ":method") {
      // An over-long method is kept as "?", which never equals "POST", so it ends in 405 or 404.
      s->method.assign(v.size() <= MAX_KEPT_METHOD ? v : std::string_view("?"));
    } else if (n == ":path") {
      s->path_too_long = v.size() > MAX_KEPT_PATH;
      // An over-long path is stored empty, which target_path maps to no path, so the request gets
      // 404.
      s->path.assign(s->path_too_long ? std::string_view() : v);
    } else if (n == "content-length") {
      std::uint64_t declared = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
      // The session has checked the digits; what does not fit is too large.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > c.body_limit_)) {
        s->declared_too_large = true;
      }
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Connection& c = self(user);
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = find(c, id);
    if (s == nullptr) return 0;
    // A head that carries END_STREAM is routed first and then ended in the same call, so a request
    // without a body is queued at once.
    if (is_request_headers(frame)) c.on_head(id, *s);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c.on_request_end(id, *s);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t size, void* user) {
    Http2Connection& c = self(user);
    // Chunks arrive before the DATA frame's on_frame_recv, so the body is complete before
    // END_STREAM is handled there.
    if (Stream* s = find(c, id)) c.on_data(id, *s, ByteView(data, size));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    // Erasing drops any unsent response, and a later answer() for this id finds nothing.
    self(user).streams_.erase(id);
    return 0;
  }

  static ssize_t read_response(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                               std::size_t size, std::uint32_t* flags, nghttp2_data_source*,
                               void* user) {
    Stream* s = find(self(user), id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // If the library offers 16384 bytes for a 20000-byte response, the first call copies 16384 and
    // the second copies 3616 and sets EOF.
    const std::size_t n = std::min(size, s->response.size() - s->response_sent);
    std::memcpy(buffer, s->response.data() + s->response_sent, n);
    s->response_sent += n;
    if (s->response_sent == s->response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// Any setup step that fails leaves failed_ set; session_ stays null unless the session was
// created.
Http2Connection::Http2Connection(std::size_t body_limit) : body_limit_(body_limit) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    failed_ = true;
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          Http2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            Http2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         Http2Callbacks::on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    failed_ = true;
    return;
  }
  // The settings are queued, so they go out with the first take_output().
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, INGRESS_HEAD_LIMIT},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    failed_ = true;
  }
}

Http2Connection::~Http2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Connection::receive(ByteView bytes) {
  // Each pass runs until the end of input or one paused, refused section, then resumes with the
  // remaining bytes.
  while (!failed_) {
    const ssize_t used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    // Fatal errors leave a GOAWAY to send, when there is one.
    if (used < 0) {
      failed_ = true;
      return;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(used));
    // No refusal is pending, so the session took every byte.
    if (reset_pending_ == 0) return;
    // Paused at a header section over the limit. A reset makes the library
    // drop whatever it still holds for the stream, so the answer goes out
    // first.
    write_output();
    // write_output() may have deleted the session on a send error.
    if (session_ == nullptr) return;
    // std::exchange clears reset_pending_, so the next pass does not reset the stream again.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, std::exchange(reset_pending_, 0),
                              NGHTTP2_NO_ERROR);
  }
}

std::vector<Http2Connection::StreamRequest> Http2Connection::take_requests() {
  return std::exchange(ready_, {});
}

void Http2Connection::answer(std::int32_t stream, const HttpAnswer& answer) {
  if (session_ == nullptr) return;
  const auto it = streams_.find(stream);
  // Answers are ignored for closed streams and for streams already answered by the server itself
  // (404, 405, 413 or 431).
  if (it == streams_.end() || it->second.answered) return;
  respond(stream, it->second, answer);
}

std::string Http2Connection::take_output() {
  write_output();
  return std::exchange(output_, {});
}

void Http2Connection::write_output() {
  if (session_ == nullptr) return;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      nghttp2_session_del(session_);
      session_ = nullptr;
      streams_.clear();
      return;
    }
    if (n == 0) return;
    output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

// Not finished while frames remain to send; after that, finished on failure or once the session
// wants no more input.
bool Http2Connection::finished() const {
  if (session_ == nullptr) return true;
  if (nghttp2_session_want_write(session_) != 0) return false;
  return failed_ || nghttp2_session_want_read(session_) == 0;
}

void Http2Connection::on_head(std::int32_t id, Stream& stream) {
  // A stream already answered 431 is not routed again.
  if (stream.answered) return;
  stream.route = match_route(stream.method, stream.path);
  // After an early answer, on_data drops the rest of the body because answered is set.
  if (stream.route.outcome != RouteOutcome::routed) {
    respond(id, stream, unrouted_answer(stream.route.outcome));
  } else if (stream.declared_too_large) {
    respond(id, stream, body_too_large_answer());
  }
}

void Http2Connection::on_data(std::int32_t id, Stream& stream, ByteView data) {
  if (stream.answered) return;
  // The body never exceeds body_limit_, so the subtraction cannot wrap: with the limit at 2097152
  // and 2097000 buffered, a 200-byte chunk exceeds the remaining 152 and gets 413, while a body of
  // exactly the limit passes.
  if (data.size() > body_limit_ - stream.body.size()) {
    respond(id, stream, body_too_large_answer());
    return;
  }
  append(stream.body, data);
}

void Http2Connection::on_request_end(std::int32_t id, Stream& stream) {
  if (stream.request_ended) return;
  stream.request_ended = true;
  // Only routed, unanswered requests are handed out; the others end quietly.
  if (stream.answered || stream.route.outcome != RouteOutcome::routed) return;
  ready_.push_back(StreamRequest{id, HttpRequest{stream.route.action, std::move(stream.body)}});
  // The moved-from body is reset to an empty Bytes so the stream keeps nothing.
  stream.body = Bytes();
}

void Http2Connection::refuse_header_section(std::int32_t id) {
  section_refused_ = true;
  // on_header reads section_refused_ for the rest of the block, and receive() reads reset_pending_
  // once the session pauses.
  reset_pending_ = id;
  const auto it = streams_.find(id);
  if (it != streams_.end() && !it->second.answered) {
    respond(id, it->second, head_too_large_answer());
  }
}

void Http2Connection::respond(std::int32_t id, Stream& stream, const HttpAnswer& answer) {
  // Marking answered and dropping the buffered body first makes on_data discard any further DATA.
  stream.answered = true;
  stream.body = Bytes();
  // The body is copied, because read_response reads it after this call returns.
  stream.response = answer.body;
  stream.response_sent = 0;
  const std::string status = std::to_string(answer.status);
  const std::string length = std::to_string(answer.body.size());
  // Four slots cover :status, the optional content-type and allow fields, and content-length.
  nghttp2_nv fields[4];
  std::size_t count = 0;
  fields[count++] = header(":status", status);
  if (!answer.content_type.empty()) fields[count++] = header("content-type", answer.content_type);
  if (!answer.allow.empty()) fields[count++] = header("allow", answer.allow);
  fields[count++] = header("content-length", length);
  nghttp2_data_provider provider{};
  provider.read_callback = Http2Callbacks::read_response;
  // With an empty body there is no data provider, so the HEADERS frame alone ends the stream.
  if (nghttp2_submit_response(session_, id, fields, count,
                              answer.body.empty() ? nullptr : &provider) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

}  // namespace pt::net
