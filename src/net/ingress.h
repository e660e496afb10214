// The HTTP ingress of one Thread of one identity directory: other members
// deliver packets to it, and it applies each one through the group-action
// dispatcher ("receive" for POST /message, "commit" for POST /commit), one
// action at a time and never queued: a request that finds the worker busy is
// answered 429 at once. The action runs as a blocking job that owns the
// worker permit, so the permit comes back when the action ends, not when the
// HTTP exchange ends. The action's error text never leaves the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.h"
#include "identity/group_action.h"
#include "net/http_routes.h"
#include "net/limited_listener.h"
#include "net/service_runtime.h"

namespace pt::net {

inline constexpr std::size_t WORKER_SLOTS = 1;

// Shared by every request handler and running job; never changed.
struct IngressState {
  std::string dir;
  std::string thread;  // as given on the command line, parsed by each action
  std::string admin;
  std::shared_ptr<Semaphore> worker_slot;
};

std::shared_ptr<const IngressState> make_ingress_state(std::string dir, std::string thread,
                                                       std::string admin);

// The answer to one routed request: 200 and the action's JSON answer, 429
// {"error":"busy"} when the worker slot is held, 400 {"error":"refused"}
// when the action fails, 500 {"error":"worker failure"} when the job threw
// or was dropped.
boost::asio::awaitable<HttpAnswer> handle_ingress_request(ServiceRuntime& runtime,
                                                          std::shared_ptr<const IngressState> state,
                                                          std::string_view action, Bytes body);

// The ingress's listener bound to `address`: CONNECTION_SLOTS connections
// of CONNECTION_LIFETIME each. A failure is the system's error.
Result<LimitedListener> listen_ingress(ServiceRuntime& runtime,
                                       const boost::asio::ip::tcp::endpoint& address);

// Serves the routes over `listener` for `state` until the process ends.
boost::asio::awaitable<void> run_ingress(ServiceRuntime& runtime, LimitedListener& listener,
                                         std::shared_ptr<const IngressState> state);

// The answer for a job's outcome (200, 400 or 500, as above).
HttpAnswer ingress_answer(JobResult<Result<json::AnswerText>> outcome);

// Binds `address`, writes "private Thread ingress listening on " and the
// bound address to standard error and serves until the process ends. Gives
// the error of a setting-up failure (nothing has been written then).
boost::asio::awaitable<Error> serve_ingress(ServiceRuntime& runtime, std::string dir,
                                            std::string thread, std::string admin,
                                            boost::asio::ip::tcp::endpoint address);

}  // namespace pt::net
