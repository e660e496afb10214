// The thin Asio drivers of the ingress's HTTP connections: each admitted
// LifetimeStream is served in a task of its own on its strand, as HTTP/2 when
// the client's first 24 bytes are the connection preface and as HTTP/1.1
// otherwise. The drivers only move bytes between the stream and the
// connection handlers (http1_connection.h, http2_connection.h) and pass each
// routed request to the responder; a failed read or write ends the
// connection quietly.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "net/http_routes.h"
#include "net/limited_listener.h"

namespace pt::net {

// After an HTTP/1.1 answer that ends the connection: the sending half is
// shut down and the client's further bytes are read and dropped for at most
// this long (or until it closes), so that the kernel does not reset the
// connection under an answer the client has not read yet.
inline constexpr std::chrono::milliseconds HTTP1_DRAIN_TIME{1000};

// Answers one routed request. It runs in the connection's task, on the
// connection's strand; for HTTP/2 several may run at a time on one
// connection.
using Responder = std::function<boost::asio::awaitable<HttpAnswer>(HttpRequest request)>;

// Serves one connection until the client closes it, a protocol error ends
// it, or its lifetime passes.
boost::asio::awaitable<void> serve_connection(LifetimeStream stream, Responder responder);

// The serving loop: takes the listener's connections and serves each in a
// task of its own. Never ends.
boost::asio::awaitable<void> serve_http(LimitedListener& listener, Responder responder);

}  // namespace pt::net
