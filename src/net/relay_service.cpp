/*
 * Runs the two relay loops on a peer-to-peer endpoint that reaches peers through the one relay
 * URL. run_private_thread builds and closes the endpoint, and run_relay waits for it to come
 * online and then picks serve_loop or deliver_loop by mode. In serving, each accepted connection
 * becomes a ConnectionTasks task with its own strand and time-limit timer. Its request goes
 * through handle_relay_request, which takes the worker slot from the shared, read-only ServeState
 * without waiting. In delivering, deliver_pass walks the outbox one target at a time through
 * deliver_target and collects failures into the report that deliver_loop prints.
 */
#include "net/relay_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file.h"
#include "common/json_value.h"
#include "identity/group_action.h"
#include "net/group_job.h"
#include "net/outbox_walk.h"
#include "p2p/deadline.h"

namespace pt::relay {
namespace asio = boost::asio;

namespace {

using Json = nlohmann::json;
using json::compact;

// write_listening_line follows this text with the endpoint's key in hex and a line feed.
constexpr std::string_view LISTENING = "private Thread relay listening as ";

// The batch must be an array, and only one that is not empty is
// acknowledged.
constexpr net::WalkRules WALK_RULES{.no_targets = "targets", .no_delivered = "receipts", .no_batch = "batch"};

// The running connection tasks of the serve loop. Each task runs on a strand
// of its own against a timer that ends it at its time limit or when the loop
// aborts it; a task leaves the set as soon as it has ended.
class ConnectionTasks : public std::enable_shared_from_this<ConnectionTasks> {
 public:
  // The channel buffers one wake-up. A task that ends between drained()'s count check and its
  // receive therefore still leaves a signal to receive.
  explicit ConnectionTasks(const asio::any_io_executor& executor) : ended_(executor, 1) {}

  std::size_t running() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

  // Runs `task` until it ends or `limit` has passed since now.
  void spawn(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
             asio::awaitable<Status> task) {
    // The timer lives on the task's own strand, so the cancel that abort_all posts to it runs in
    // turn with the task's steps. The limit counts from this call.
    auto strand = asio::make_strand(executor);
    auto timer = std::make_shared<asio::steady_timer>(strand, limit);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      // The task is registered before it is spawned, so running() counts it at once and
      // serve_loop's capacity check and abort_all both see it.
      id = next_id_++;
      tasks_.emplace(id, timer);
    }
    // Whatever the task gave, or threw, is dropped here.
    asio::co_spawn(strand, bounded(std::move(task), timer),
                   [self = shared_from_this(), id](const std::exception_ptr&) { self->ended(id); });
  }

  // Ends every running task where it stands.
  void abort_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, timer] : tasks_) {
      // The cancel is posted to the timer's strand instead of being called from this thread. The
      // lambda's copy of the shared_ptr keeps the timer alive even if the task has ended and left
      // the map before the cancel runs.
      asio::post(timer->get_executor(), [timer = timer] { timer->cancel(); });
    }
  }

  // Completes once no task runs.
  asio::awaitable<void> drained() {
    while (running() != 0) {
      // as_tuple keeps a receive error from throwing; either way the loop checks the count again.
      co_await ended_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  // The task and the timer wait race. Whichever completes first makes the || operator cancel the
  // other, so both reaching the limit and abort_all's cancel end the task.
  static asio::awaitable<void> bounded(asio::awaitable<Status> task, std::shared_ptr<asio::steady_timer> timer) {
    using namespace asio::experimental::awaitable_operators;
    auto boxed = [](asio::awaitable<Status> t) -> asio::awaitable<std::optional<Status>> {
      co_return co_await std::move(t);
    };
    auto limit = timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (boxed(std::move(task)) || std::move(limit));
  }

  // This runs from the co_spawn completion, after the task has ended or thrown.
  void ended(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      tasks_.erase(id);
    }
    // One pending wake-up is enough: drained() looks at the count again.
    ended_.try_send(boost::system::error_code{});
  }

  // Guards next_id_ and tasks_, which spawn, abort_all, running and ended reach from different
  // threads.
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  // Each running task's id, mapped to its timer, so that abort_all can cancel it.
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> tasks_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_;
};

// One admitted connection: its handshake, then one exchange of the request
// protocol with the allow-list of sender endpoints.
asio::awaitable<Status> handle_relay_connection(net::ServiceRuntime& runtime, p2p::Incoming incoming,
                                                std::shared_ptr<const ServeState> state) {
  // A failed handshake ends the task with an error, which spawn's completion drops.
  auto accepting = incoming.accept();
  PT_CO_ASSIGN_OR_RETURN(p2p::Connection connection, co_await std::move(accepting));
  // runtime is captured by reference, so it must outlive every connection task. The copied state
  // pointer keeps ServeState alive for the handler.
  RequestHandler handler = [&runtime, state](Request request) {
    return handle_relay_request(runtime, state, std::move(request));
  };
  auto serving = serve_thread_request(std::move(connection), state->allowed_senders, std::move(handler));
  co_return co_await std::move(serving);
}

Status print_report(const Json& report) {
  const std::string line = compact(report) + "\n";
  return write_all(STDOUT_FILENO, as_bytes(line));
}

// Standard error is flushed at once, so a reader of the stream sees the line before the first
// connection.
void write_listening_line(const p2p::EndpointId& id) {
  const std::string line = std::string(LISTENING) + hex_id(id.key) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One target with this loop's checks in this order: its packet sent as a
// request to the recipient's serving endpoint, the answer's receipt recorded.
asio::awaitable<Status> deliver_target(const p2p::Endpoint& endpoint, const RelayContext& context,
                                       const net::ThreadActions& actions, const net::OutboxTarget& target) {
  PT_CO_ASSIGN_OR_RETURN(Bytes32 key, target.recipient_key());
  // The recipient is found by identity key with a linear search over the configured peers.
  const auto peer = std::find_if(context.peers.begin(), context.peers.end(),
                                 [&](const RelayPeer& p) { return p.identity == key; });
  // A recipient that is not configured fails only this target; deliver_pass records the failure
  // and goes on.
  if (peer == context.peers.end()) co_return Error::other("missing peer");
  const std::string* kind = target.kind();
  // A missing kind or any kind other than "message" and "commit" fails with this text.
  if (kind == nullptr || (*kind != "message" && *kind != "commit")) {
    co_return Error::other("Welcome must be imported locally");
  }
  PT_CO_ASSIGN_OR_RETURN(std::string payload, target.body("packet index"));
  // "commit" maps to the commit action, and "message" maps to receive.
  Request request{*kind == "commit" ? RequestAction::commit : RequestAction::receive, std::move(payload)};
  // The request goes to the recipient's serving (transport) endpoint, reached through the
  // context's relay URL.
  auto sending = send_thread_request(endpoint, p2p::EndpointAddress(peer->transport, context.relay_url),
                                     std::move(request));
  PT_CO_ASSIGN_OR_RETURN(Bytes answer, co_await std::move(sending));
  co_return target.record(actions, answer);
}

}  // namespace

std::shared_ptr<ServeState> make_serve_state(const RelayContext& context) {
  auto state = std::make_shared<ServeState>();
  // allowed_senders keeps configuration order, one sender id per peer, so duplicates are already
  // refused by build_relay_peers.
  state->allowed_senders.reserve(context.peers.size());
  for (const RelayPeer& peer : context.peers) state->allowed_senders.push_back(peer.sender);
  // With RELAY_WORKER_SLOTS at 1, at most one group action runs at a time.
  state->worker_slot = net::Semaphore::create(RELAY_WORKER_SLOTS);
  state->dir = context.dir;
  state->thread = context.thread;
  state->admin = context.admin;
  return state;
}

asio::awaitable<Status> run_private_thread(net::ServiceRuntime& runtime, RelayContext context) {
  p2p::EndpointConfig config{context.transport_key.seed, to_bytes(PRIVATE_THREAD_ALPN), context.relay_url,
                             PRIVATE_THREAD_WINDOW, true};
  auto building = p2p::build_endpoint(std::move(config));
  PT_CO_ASSIGN_OR_RETURN(p2p::Endpoint endpoint, co_await std::move(building));
  auto relaying = run_relay(runtime, endpoint, context);
  Status result = co_await std::move(relaying);
  // The endpoint is closed after the loop has returned, whether it gave success or an error.
  co_await endpoint.close();
  co_return result;
}

asio::awaitable<Status> run_relay(net::ServiceRuntime& runtime, p2p::Endpoint endpoint,
                                  const RelayContext& context) {
  auto online = [](p2p::Endpoint e) -> asio::awaitable<Status> {
    co_await e.online();
    co_return Status{};
  };
  auto waiting = p2p::with_deadline(RELAY_ONLINE_TIMEOUT, online(endpoint));
  PT_CO_TRY(co_await std::move(waiting));
  // The mode must be exactly "serve"; any other text runs the deliver loop.
  if (context.mode == "serve") {
    auto serving = serve_loop(runtime, std::move(endpoint), make_serve_state(context));
    co_return co_await std::move(serving);
  }
  auto delivering = deliver_loop(std::move(endpoint), context);
  co_return co_await std::move(delivering);
}

asio::awaitable<Status> serve_loop(net::ServiceRuntime& runtime, p2p::Endpoint endpoint,
                                   std::shared_ptr<const ServeState> state) {
  write_listening_line(endpoint.id());
  auto tasks = std::make_shared<ConnectionTasks>(runtime.executor());
  for (;;) {
    // An empty optional means the endpoint yields no more connections, which ends serving.
    std::optional<p2p::Incoming> incoming = co_await endpoint.accept();
    if (!incoming) break;
    // The count includes tasks that are still handshaking. With MAX_CONNECTION_TASKS at 4, a fifth
    // concurrent connection is refused before its handshake.
    if (tasks->running() >= MAX_CONNECTION_TASKS) {
      incoming->refuse();
      continue;
    }
    tasks->spawn(runtime.executor(), state->connection_timeout,
                 handle_relay_connection(runtime, std::move(*incoming), state));
  }
  // Tasks are cancelled first and then awaited, so serve_loop returns only after every ended() has
  // run.
  tasks->abort_all();
  co_await tasks->drained();
  co_return Status{};
}

asio::awaitable<Result<Bytes>> handle_relay_request(net::ServiceRuntime& runtime,
                                                    std::shared_ptr<const ServeState> state,
                                                    Request request) {
  // A second request that arrives while an action holds the one slot fails at once with "busy".
  std::optional<net::Permit> permit = state->worker_slot->try_acquire();
  if (!permit) co_return Error::other("busy");
  // The payload is the action's input as it was read; the job holds its own
  // copy from here, and the payload's storage goes before the job runs
  // (assigning an empty string would keep it).
  net::GroupJob job{request_action_text(request.action), state->dir, state->thread, state->admin,
                    to_bytes(request.payload)};
  std::string().swap(request.payload);
  // The permit moves into the job, so the slot is freed when the job ends, not when this coroutine
  // ends.
  auto running = net::run_group_job(runtime, std::move(*permit), std::move(job));
  auto outcome = co_await std::move(running);
  // Two layers of failure are unwrapped here, the outer result and the action's own result, and
  // each becomes this request's error.
  if (!outcome) co_return std::move(outcome).error();
  if (!*outcome) co_return std::move(*outcome).error();
  co_return to_bytes((*outcome)->text);
}

asio::awaitable<Status> deliver_over_relay(const p2p::Endpoint& endpoint, const RelayContext& context,
                                           const Json& outbox, const Json& target, GroupAction act) {
  // The same per-target step as deliver_pass, for one target that the caller has already taken
  // from an outbox.
  const net::ThreadActions actions{act, context.dir, context.thread, context.admin};
  co_return co_await deliver_target(endpoint, context, actions, net::OutboxTarget(outbox, target));
}

asio::awaitable<Result<Json>> deliver_pass(p2p::Endpoint endpoint, const RelayContext& context, GroupAction act) {
  const net::ThreadActions actions{act, context.dir, context.thread, context.admin};
  // A failing begin, such as a failing outbox action or a malformed outbox, ends the pass with its
  // error and no report.
  PT_CO_ASSIGN_OR_RETURN(net::OutboxWalk walk, net::OutboxWalk::begin(actions, WALK_RULES));
  for (;;) {
    PT_CO_ASSIGN_OR_RETURN(std::optional<net::OutboxTarget> target, walk.next());
    if (!target) break;
    auto delivering = deliver_target(endpoint, context, actions, *target);
    // A failed target does not stop the pass. Its text goes to walk.failed, and the walk moves to
    // the next target.
    if (Status done = co_await std::move(delivering); !done) walk.failed(done.error().text());
  }
  PT_CO_ASSIGN_OR_RETURN(net::WalkOutcome outcome, walk.finish());
  // complete() and failures come from the walk after finish(). A report is given even when some
  // targets failed.
  co_return Json{{"complete", outcome.complete()}, {"failures", std::move(outcome.failures)}};
}

asio::awaitable<Status> deliver_loop(p2p::Endpoint endpoint, const RelayContext& context) {
  // The pass runs with the default run_group_action.
  auto passing = deliver_pass(std::move(endpoint), context);
  PT_CO_ASSIGN_OR_RETURN(Json report, co_await std::move(passing));
  co_return print_report(report);
}

}  // namespace pt::relay
