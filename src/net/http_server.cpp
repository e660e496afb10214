#include "net/http_server.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http1_connection.h"
#include "net/http2_connection.h"

namespace pt::net {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t READ_CHUNK = 16384;
using ReadBuffer = std::array<std::uint8_t, READ_CHUNK>;

// Reads and drops what the client still sends until it closes, a read
// fails or HTTP1_DRAIN_TIME passes.
asio::awaitable<void> drain(LifetimeStream& stream) {
  if (!stream.shutdown()) co_return;
  auto buffer = std::make_unique<ReadBuffer>();
  auto read_to_end = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto n = co_await stream.read_some(*buffer);
      if (!n || *n == 0) co_return;
    }
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, HTTP1_DRAIN_TIME);
  co_await (read_to_end() || limit.async_wait(asio::use_awaitable));
}

asio::awaitable<void> serve_http1(LifetimeStream& stream, std::string first_bytes,
                                  const Responder& respond) {
  Http1Connection connection;
  connection.receive(as_bytes(first_bytes));
  auto buffer = std::make_unique<ReadBuffer>();
  for (;;) {
    if (connection.has_output()) {
      const std::string output = connection.take_output();
      if (!co_await stream.write_all(as_bytes(output))) co_return;
    }
    if (connection.closing()) {
      co_await drain(stream);
      co_return;
    }
    if (std::optional<HttpRequest> request = connection.take_request()) {
      // At the deadline the connection ends with its request unanswered;
      // the work behind the answer goes on without it.
      auto answered = co_await (respond(std::move(*request)) || stream.until_deadline());
      if (answered.index() != 0) co_return;
      connection.answer(std::get<0>(answered));
      continue;
    }
    auto n = co_await stream.read_some(*buffer);
    if (!n) co_return;
    if (*n == 0) {
      connection.receive_end();
    } else {
      connection.receive(ByteView(buffer->data(), *n));
    }
  }
}

// One HTTP/2 connection: a reading loop and one task per request, all on the
// connection's strand, sharing this state. Whoever has output sends it; a
// task that finds another one sending leaves its output to that one.
struct Http2Session {
  Http2Session(LifetimeStream s, Responder r) : stream(std::move(s)), respond(std::move(r)) {}

  void close() {
    closed = true;
    stream.close();
  }
  // Nothing more can be sent: the session has ended, or the client has
  // ended its half and every request handed out has been answered.
  bool done() const { return connection.finished() || (input_ended && unanswered == 0); }

  LifetimeStream stream;
  Responder respond;
  Http2Connection connection;
  bool writing = false;
  bool closed = false;
  bool input_ended = false;
  // Requests handed to the responder whose answers have not come back.
  std::size_t unanswered = 0;
};

// Sends the output there is; closes the session once it is done() and its
// last output has gone.
asio::awaitable<void> flush(std::shared_ptr<Http2Session> session) {
  if (session->writing) co_return;
  session->writing = true;
  while (!session->closed) {
    const std::string output = session->connection.take_output();
    if (output.empty()) break;
    if (!co_await session->stream.write_all(as_bytes(output))) {
      session->close();
      break;
    }
  }
  session->writing = false;
  if (!session->closed && session->done()) session->close();
}

asio::awaitable<void> answer_stream(std::shared_ptr<Http2Session> session,
                                    Http2Connection::StreamRequest request) {
  HttpAnswer answer = co_await session->respond(std::move(request.request));
  --session->unanswered;
  // A connection that has ended drops the answer; the action stands.
  if (session->closed) co_return;
  session->connection.answer(request.stream, answer);
  co_await flush(session);
}

asio::awaitable<void> serve_http2(LifetimeStream stream, std::string first_bytes,
                                  Responder respond) {
  auto session = std::make_shared<Http2Session>(std::move(stream), std::move(respond));
  session->connection.receive(as_bytes(first_bytes));
  auto buffer = std::make_unique<ReadBuffer>();
  const auto executor = session->stream.executor();
  for (;;) {
    for (Http2Connection::StreamRequest& request : session->connection.take_requests()) {
      ++session->unanswered;
      asio::co_spawn(executor, answer_stream(session, std::move(request)), asio::detached);
    }
    co_await flush(session);
    if (session->closed) co_return;
    auto n = co_await session->stream.read_some(*buffer);
    if (!n || session->closed) break;
    if (*n == 0) {
      // The client has ended its half: the requests it sent are still
      // answered, within the connection's lifetime, and the last answer
      // closes the session.
      session->input_ended = true;
      co_await flush(session);
      if (!session->closed) co_await session->stream.until_deadline();
      break;
    }
    session->connection.receive(ByteView(buffer->data(), *n));
  }
  session->close();
}

}  // namespace

asio::awaitable<void> serve_connection(LifetimeStream stream, Responder responder) {
  // Each answer goes out in one write, but an HTTP/2 answer often follows a
  // small frame of the server's (a window update) that the client has not
  // acknowledged yet: held back behind it, the answer would wait for the
  // client's delayed acknowledgement, tens of milliseconds.
  (void)stream.set_no_delay();
  std::string first_bytes;
  auto buffer = std::make_unique<ReadBuffer>();
  for (;;) {
    const HttpVersion version = detect_http_version(as_bytes(first_bytes));
    if (version == HttpVersion::http2) {
      co_await serve_http2(std::move(stream), std::move(first_bytes), std::move(responder));
      co_return;
    }
    if (version == HttpVersion::http1) break;
    auto n = co_await stream.read_some(*buffer);
    if (!n) co_return;
    if (*n == 0) {
      // Ended before the version was known: whatever came is HTTP/1.1.
      if (first_bytes.empty()) co_return;
      break;
    }
    first_bytes.append(reinterpret_cast<const char*>(buffer->data()), *n);
  }
  co_await serve_http1(stream, std::move(first_bytes), responder);
}

asio::awaitable<void> serve_http(LimitedListener& listener, Responder responder) {
  for (;;) {
    LifetimeStream stream = co_await listener.accept();
    const auto executor = stream.executor();
    asio::co_spawn(executor, serve_connection(std::move(stream), responder), asio::detached);
  }
}

}  // namespace pt::net
