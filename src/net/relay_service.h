// The long-running body of relay serve and relay deliver: the peer-to-peer
// endpoint through the one relay, a bounded wait for it to be online, then
// the serve or the deliver loop, and the endpoint closed at the end.
//
// Serving: only the configured members' sender endpoints may call; at most
// MAX_CONNECTION_TASKS connections are handled at a time (a further one is
// refused before its handshake), each for at most PRIVATE_THREAD_TIMEOUT;
// one group action at a time, never queued (a request that finds the worker
// slot taken gets no answer). The action runs as a blocking job that owns
// the slot, so an action that outlives its connection still completes and
// saves, and only then frees the slot. Nothing of a failure reaches the peer.
//
// Delivering: one target of the pending batch at a time, one connection per
// target, the receipt of each answer recorded with "delivered", "ack" once
// every target succeeded, and a report {"complete","failures"} on standard
// output.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "identity/group_action.h"
#include "net/relay_setup.h"
#include "net/service_runtime.h"
#include "net/thread_request.h"
#include "p2p/endpoint.h"

namespace pt::relay {

inline constexpr std::chrono::seconds RELAY_ONLINE_TIMEOUT{5};
inline constexpr std::size_t MAX_CONNECTION_TASKS = 4;
inline constexpr std::size_t RELAY_WORKER_SLOTS = 1;

// What the serve loop's connection tasks share; never changed once serving.
struct ServeState {
  std::vector<p2p::EndpointId> allowed_senders;  // in configuration order
  std::shared_ptr<net::Semaphore> worker_slot;
  std::string dir;
  std::string thread;
  std::string admin;
  // The limit of one connection task, from its start.
  std::chrono::steady_clock::duration connection_timeout = PRIVATE_THREAD_TIMEOUT;
};

std::shared_ptr<ServeState> make_serve_state(const RelayContext& context);

// Builds the endpoint from the context, runs run_relay on it and closes it,
// whatever the loop gave.
boost::asio::awaitable<Status> run_private_thread(net::ServiceRuntime& runtime, RelayContext context);

// The online wait (at most RELAY_ONLINE_TIMEOUT, then "deadline has
// elapsed"), then the serve loop when the mode is "serve", the deliver loop
// otherwise.
boost::asio::awaitable<Status> run_relay(net::ServiceRuntime& runtime, p2p::Endpoint endpoint,
                                         const RelayContext& context);

// Writes the start-up line to standard error and serves until the endpoint
// yields no more connections; then aborts the connection tasks still running
// and waits for them.
boost::asio::awaitable<Status> serve_loop(net::ServiceRuntime& runtime, p2p::Endpoint endpoint,
                                          std::shared_ptr<const ServeState> state);

// The handler of one admitted request: the worker slot taken without
// waiting ("busy"), the action run as a blocking job that owns the slot, its
// JSON answer as compact bytes, or its failure text as an error.
boost::asio::awaitable<Result<Bytes>> handle_relay_request(net::ServiceRuntime& runtime,
                                                           std::shared_ptr<const ServeState> state,
                                                           Request request);

// One pass over the outbox's targets and the report; the loop's failures
// (the outbox or "ack" failing, a malformed outbox) end it with their text.
// The group actions ("outbox", "delivered", "ack") go through `act`: one
// other than run_group_action runs the loop alone, for outboxes that no
// Thread gives.
boost::asio::awaitable<Result<nlohmann::json>> deliver_pass(p2p::Endpoint endpoint, const RelayContext& context,
                                                            GroupAction act = run_group_action);

// deliver_pass with its report printed on standard output.
boost::asio::awaitable<Status> deliver_loop(p2p::Endpoint endpoint, const RelayContext& context);

// One target: its packet sent to the recipient's serving endpoint and the
// receipt of the answer recorded with "delivered" through `act`.
boost::asio::awaitable<Status> deliver_over_relay(const p2p::Endpoint& endpoint, const RelayContext& context,
                                                  const nlohmann::json& outbox, const nlohmann::json& target,
                                                  GroupAction act = run_group_action);

}  // namespace pt::relay
