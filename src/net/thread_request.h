// The one exchange two members' relay processes perform over the endpoint: a
// client connects, opens one bidirectional stream, sends one Request and
// reads one answer; the serving side checks who is calling, reads the
// Request, hands it to its caller's handler and writes back what the handler
// returns. Each connection carries one exchange and is closed by the side
// that ends it with code 0 and "handler ended". What a request means is the
// callers' business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "p2p/endpoint.h"

namespace pt::json {
class Reader;
}

namespace pt::relay {

inline constexpr std::string_view PRIVATE_THREAD_ALPN = "tavix/experimental-private-thread/vexo/1";
// The time limit of one exchange, on each side.
inline constexpr std::chrono::seconds PRIVATE_THREAD_TIMEOUT{5};
// Largest serialised Request; also the endpoint's receive windows.
inline constexpr std::size_t RELAY_REQUEST_CAPACITY = 2'097'152;
inline constexpr std::uint32_t PRIVATE_THREAD_WINDOW = RELAY_REQUEST_CAPACITY;
inline constexpr std::size_t RELAY_RESPONSE_CAPACITY = 32'768;
// An allow-list longer than this admits nobody.
inline constexpr std::size_t MAX_ALLOWED_ENDPOINTS = 128;
// How every connection of the exchange is closed, whatever the outcome.
inline constexpr std::uint64_t HANDLER_ENDED_CODE = 0;
inline constexpr std::string_view HANDLER_ENDED = "handler ended";

enum class RequestAction : std::uint8_t { receive, commit };

// The group action the request asks for: "receive", "commit".
const char* request_action_text(RequestAction action);

struct Request {
  RequestAction action = RequestAction::receive;
  // The payload as its canonical JSON text (compact, the members of every
  // object in byte order of their keys, of a key given twice the last value),
  // which is the group action's input as it stands.
  std::string payload = "null";

  bool operator==(const Request&) const = default;

  // The wire form: compact, "action" then "payload".
  std::string serialize() const;
  // An object with exactly "action" and "payload" in either order, or the
  // array [action, payload]; the action as "receive" or "commit" or as a
  // one-member object with a null value ({"commit":null}); the payload any
  // JSON value, read straight into its canonical text.
  static Result<Request> deserialize(json::Reader& reader);
};

// The whole of `text` as one Request; only whitespace may follow it.
Result<Request> parse_request(std::string_view text);

// Owns one connection handle; however the exchange ends, dropping it closes
// the connection with code 0 and "handler ended".
class ConnectionCloseGuard {
 public:
  explicit ConnectionCloseGuard(p2p::Connection connection) : connection_(std::move(connection)) {}
  ConnectionCloseGuard(ConnectionCloseGuard&& other) noexcept = default;
  ConnectionCloseGuard& operator=(ConnectionCloseGuard&&) = delete;
  ConnectionCloseGuard(const ConnectionCloseGuard&) = delete;
  ConnectionCloseGuard& operator=(const ConnectionCloseGuard&) = delete;
  ~ConnectionCloseGuard() {
    if (connection_) connection_->close(HANDLER_ENDED_CODE, HANDLER_ENDED);
  }

 private:
  std::optional<p2p::Connection> connection_;
};

// Called at most once with the request; its bytes are the answer.
using RequestHandler = std::function<boost::asio::awaitable<Result<Bytes>>(Request)>;

// The serving side of one exchange on an incoming connection whose handshake
// has completed. `allowed` must stay alive until it completes. Its errors
// ("unauthorized endpoint", read and parse errors, the handler's error,
// "receipt capacity", "deadline has elapsed", the endpoint's errors) never
// travel to the peer.
boost::asio::awaitable<Status> serve_thread_request(p2p::Connection connection,
                                                     std::span<const p2p::EndpointId> allowed,
                                                     RequestHandler handler);

// The client side: one connection to the peer through the relay, one
// request, the answer (possibly empty).
boost::asio::awaitable<Result<Bytes>> send_thread_request(p2p::Endpoint endpoint, p2p::EndpointAddress address,
                                                          Request request);

}  // namespace pt::relay
