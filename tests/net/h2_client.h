// A small HTTP/2 client over libnghttp2 (prior knowledge), sans-I/O like the
// server's handler: requests in, bytes out, bytes in, responses out. Used by
// the tests of the HTTP/2 handler and by the ingress benchmark.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace pt::testing {

class H2Client {
 public:
  // There is one entry per stream id, filled in by the session callbacks. The :status value goes
  // to status, and every other field goes into headers, where a repeated name keeps its last
  // value. DATA payloads are appended in arrival order. closed and error_code are set when the
  // stream ends, and error_code is 0 for a normal close.
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
  };

  // The session keeps `this` as its user data, which the static callbacks turn back into the
  // client. The callbacks struct can be deleted right after because nghttp2 copies it. The empty
  // SETTINGS frame is only queued, so it goes out with the connection preface on the first
  // take_output.
  H2Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  // Copying is deleted because the session holds a pointer to this object.
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A request with `body` (or, when `length` is given, that many zero bytes
  // made on the fly); `content_length` adds the header with that value.
  std::int32_t submit(std::string_view method, std::string_view path, std::string body,
                      const std::string* content_length = nullptr, std::size_t length = 0,
                      bool with_body = true) {
    // A length of 0 means `body` is sent. Otherwise zeros holds the byte count, and the body is
    // not read.
    Upload upload{std::move(body), 0, length == 0 ? std::string::npos : length};
    std::vector<nghttp2_nv> fields = {field(":method", method), field(":scheme", "http"),
                                      field(":authority", "test"), field(":path", path)};
    if (content_length != nullptr) fields.push_back(field("content-length", *content_length));
    nghttp2_data_provider provider{};
    provider.read_callback = read_upload;
    // nghttp2 copies the field names and values during this call, so the views only need to live
    // until it returns. Without a data provider (with_body false), the HEADERS frame ends the
    // stream.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                                   with_body ? &provider : nullptr, nullptr);
    // The upload is stored after submitting, which works because read_upload only runs inside
    // take_output, so the entry exists before it is first read.
    uploads_[id] = std::move(upload);
    return id;
  }

  // Drains every frame the session has queued. mem_send returns 0 when nothing is left and a
  // negative code on error; both end the loop and return what was gathered so far.
  std::string take_output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  // Negative: the session refused the bytes.
  long receive(std::string_view bytes) {
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size());
  }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  std::uint32_t server_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }

  std::map<std::int32_t, Response> responses;

 private:
  struct Upload {
    std::string body;
    std::size_t sent = 0;
    std::size_t zeros = std::string::npos;  // npos: send `body`
  };

  static nghttp2_nv field(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  // Called while sending, it copies from `body`, or fills with '0' characters, starting at offset
  // sent, at most `size` bytes per call. It sets EOF once total is reached. A 20000-byte zero
  // upload with a 16384-byte buffer goes out as 16384 and then 3616 bytes, the second with EOF. An
  // empty body returns 0 with EOF at once.
  static ssize_t read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                             std::size_t size, std::uint32_t* flags, nghttp2_data_source*,
                             void* user) {
    Upload& upload = self(user).uploads_[id];
    const std::size_t total = upload.zeros == std::string::npos ? upload.body.size() : upload.zeros;
    const std::size_t n = std::min(size, total - upload.sent);
    if (upload.zeros == std::string::npos) {
      std::memcpy(buffer, upload.body.data() + upload.sent, n);
    } else {
      std::memset(buffer, '0', n);
    }
    upload.sent += n;
    if (upload.sent == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    // Entries are created on first use, so a stream shows up in responses as soon as any header
    // arrives. std::stoi throws if :status is not numeric.
    Response& r = self(user).responses[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), name_size);
    const std::string v(reinterpret_cast<const char*>(value), value_size);
    if (n == ":status") {
      r.status = std::stoi(v);
    } else {
      r.headers[n] = v;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    self(user).responses[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    Response& r = self(user).responses[id];
    r.closed = true;
    r.error_code = error_code;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Upload> uploads_;
};

}  // namespace pt::testing
