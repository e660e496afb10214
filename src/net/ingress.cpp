/*
 * Serves one Thread's ingress over HTTP. serve_ingress builds the shared state, binds the
 * connection-limited listener, writes its bound address to standard error and then serves. Each
 * routed request becomes a group job: the responder built in run_ingress calls
 * handle_ingress_request, which takes the single worker permit without waiting, hands that permit
 * to the job and turns the job's outcome into a JSON answer. Only a setting-up failure returns
 * early; otherwise the call ends only if the serving loop does.
 */
#include "net/ingress.h"

#include <cstdio>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/group_job.h"
#include "net/http_server.h"
#include "net/socket_address.h"

namespace pt::net {
namespace asio = boost::asio;

namespace {

HttpAnswer error_answer(unsigned status, std::string_view error) {
  return json_answer(status, nlohmann::json{{"error", error}});
}

}  // namespace

std::shared_ptr<const IngressState> make_ingress_state(std::string dir, std::string thread,
                                                       std::string admin) {
  return std::make_shared<const IngressState>(IngressState{
      std::move(dir), std::move(thread), std::move(admin), Semaphore::create(WORKER_SLOTS)});
}

asio::awaitable<HttpAnswer> handle_ingress_request(ServiceRuntime& runtime,
                                                   std::shared_ptr<const IngressState> state,
                                                   std::string_view action, Bytes body) {
  // try_acquire never waits, so with one slot a request that arrives while a job holds the permit
  // gets 429 at once instead of queueing behind it.
  std::optional<Permit> permit = state->worker_slot->try_acquire();
  if (!permit) co_return error_answer(429, "busy");
  // The job gets its own copies of the state's strings and takes the body and the permit, so the
  // permit's lifetime follows the job rather than this coroutine.
  GroupJob job{std::string(action), state->dir, state->thread, state->admin, std::move(body)};
  auto running = run_group_job(runtime, std::move(*permit), std::move(job));
  co_return ingress_answer(co_await std::move(running));
}

HttpAnswer ingress_answer(JobResult<Result<json::AnswerText>> outcome) {
  // An empty outcome means the job threw or was dropped, so it never produced an answer.
  if (!outcome) return error_answer(500, "worker failure");
  // The action's text stays here.
  if (!*outcome) return error_answer(400, "refused");
  return json_answer(200, std::move(**outcome));
}

Result<LimitedListener> listen_ingress(ServiceRuntime& runtime, const asio::ip::tcp::endpoint& address) {
  PT_ASSIGN_OR_RETURN(asio::ip::tcp::acceptor acceptor, bind_listener(runtime.io_context(), address));
  return LimitedListener(std::move(acceptor), CONNECTION_SLOTS, CONNECTION_LIFETIME);
}

asio::awaitable<void> run_ingress(ServiceRuntime& runtime, LimitedListener& listener,
                                  std::shared_ptr<const IngressState> state) {
  // runtime is captured by reference and must outlive serving; state is captured by shared_ptr, so
  // every request shares the one semaphore.
  Responder respond = [&runtime, state](HttpRequest request) {
    return handle_ingress_request(runtime, state, request.action, std::move(request.body));
  };
  co_await serve_http(listener, std::move(respond));
}

asio::awaitable<Error> serve_ingress(ServiceRuntime& runtime, std::string dir, std::string thread,
                                     std::string admin, asio::ip::tcp::endpoint address) {
  auto state = make_ingress_state(std::move(dir), std::move(thread), std::move(admin));
  auto listening = listen_ingress(runtime, address);
  if (!listening) co_return std::move(listening).error();
  LimitedListener& listener = *listening;
  // The address is read back from the socket, so binding port 0 shows the port the system chose.
  auto bound = listener.local_address();
  if (!bound) co_return std::move(bound).error();
  const std::string line =
      "private Thread ingress listening on " + format_socket_address(*bound) + "\n";
  // Flushed at once, so a process watching standard error sees the line before serving starts.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  co_await run_ingress(runtime, listener, std::move(state));
  // serve_http does not end by design, so reaching this line is reported as an error.
  co_return Error::other("serving loop ended");
}

}  // namespace pt::net
