#include "net/thread_request.h"

#include <sodium.h>

#include <optional>


#include "common/json_record.h"
#include "p2p/deadline.h"
#include "p2p/spawned_on.h"

namespace pt::relay {
namespace asio = boost::asio;

namespace {

constexpr json::UnitVariants<RequestAction, 2> ACTIONS{
    {"receive", "commit"}, {RequestAction::receive, RequestAction::commit}};

// The payload field: read into its canonical text, written as it stands.
struct CanonicalText {
  Status read(json::Reader& reader, std::string& text) const {
    // The text is about as long as what it was read from (no longer, but
    // for numbers with a fraction or an exponent): room for it at once.
    text.clear();
    text.reserve(reader.remaining());
    return reader.read_canonical(text);
  }
  void write(std::string& out, const std::string& text) const { out += text; }
};

constexpr auto REQUEST = json::record<Request>("Request",
                                               json::field("action", &Request::action, ACTIONS),
                                               json::field("payload", &Request::payload, CanonicalText{}));

// Room for the wire form's members around the payload.
constexpr std::size_t REQUEST_FRAME = 32;

Error unauthorized() { return Error::other("unauthorized endpoint"); }

// Runs `task` on the endpoint's strand, where each of its steps goes
// without a hand-over to another thread and back, and resumes the caller on
// its own executor with the result.
template <class T>
asio::awaitable<T> on_endpoint(asio::any_io_executor strand, asio::awaitable<T> task) {
  // Boxed: what co_spawn hands back must be default-constructible. Named
  // before it is awaited (g++ 12 would destroy it twice inside co_await).
  auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  auto spawned = p2p::spawned_on<std::optional<T>>(std::move(strand), boxed(std::move(task)));
  std::optional<T> result = co_await std::move(spawned);
  co_return std::move(*result);
}

// The first entry equal to `id`, each compared over all its bytes in
// constant time.
bool allowed_endpoint(std::span<const p2p::EndpointId> allowed, const p2p::EndpointId& id) {
  for (const p2p::EndpointId& entry : allowed) {
    if (sodium_memcmp(entry.key.data(), id.key.data(), id.key.size()) == 0) return true;
  }
  return false;
}

// The request on the stream; its bytes are dropped once it is read.
asio::awaitable<Result<Request>> read_request(p2p::Stream& stream) {
  PT_CO_ASSIGN_OR_RETURN(Bytes bytes, co_await stream.read_to_end(RELAY_REQUEST_CAPACITY));
  co_return parse_request(as_text(bytes));
}

struct Received {
  p2p::Stream stream;
  Request request;
};

asio::awaitable<Result<Received>> receive_steps(p2p::Connection connection) {
  PT_CO_ASSIGN_OR_RETURN(p2p::Stream stream, co_await connection.accept_bidi());
  PT_CO_ASSIGN_OR_RETURN(Request request, co_await read_request(stream));
  co_return Received{std::move(stream), std::move(request)};
}

asio::awaitable<Status> answer_steps(p2p::Stream stream, Bytes answer) {
  PT_CO_TRY(co_await stream.write_all(answer));
  PT_CO_TRY(co_await stream.finish());
  // Kept open until the answer is acknowledged, so that the close cannot
  // overtake it.
  PT_CO_TRY(co_await stream.acknowledged());
  co_return Status{};
}

// The stream's steps run on the endpoint's strand; the handler, which may
// do long work, on the caller's executor.
asio::awaitable<Status> serve_steps(p2p::Connection connection, std::span<const p2p::EndpointId> allowed,
                                    RequestHandler handler) {
  if (allowed.size() > MAX_ALLOWED_ENDPOINTS) co_return unauthorized();
  if (!allowed_endpoint(allowed, connection.remote_id())) co_return unauthorized();
  const asio::any_io_executor strand = connection.executor();
  auto receiving = on_endpoint(strand, receive_steps(std::move(connection)));
  PT_CO_ASSIGN_OR_RETURN(Received received, co_await std::move(receiving));
  auto answering = handler(std::move(received.request));
  PT_CO_ASSIGN_OR_RETURN(Bytes answer, co_await std::move(answering));
  if (answer.size() > RELAY_RESPONSE_CAPACITY) co_return Error::other("receipt capacity");
  auto writing = on_endpoint(strand, answer_steps(std::move(received.stream), std::move(answer)));
  co_return co_await std::move(writing);
}

asio::awaitable<Result<Bytes>> send_steps(p2p::Endpoint endpoint, p2p::EndpointAddress address,
                                          std::string bytes) {
  PT_CO_ASSIGN_OR_RETURN(p2p::Connection connection, co_await endpoint.connect(address));
  ConnectionCloseGuard guard(connection);
  PT_CO_ASSIGN_OR_RETURN(p2p::Stream stream, co_await connection.open_bidi());
  PT_CO_TRY(co_await stream.write_all(std::move(bytes)));
  PT_CO_TRY(co_await stream.finish());
  co_return co_await stream.read_to_end(RELAY_RESPONSE_CAPACITY);
}

}  // namespace

const char* request_action_text(RequestAction action) { return ACTIONS.text(action); }

std::string Request::serialize() const {
  std::string out;
  out.reserve(payload.size() + REQUEST_FRAME);
  REQUEST.write(out, *this);
  return out;
}

Result<Request> Request::deserialize(json::Reader& reader) { return REQUEST.read(reader); }

Result<Request> parse_request(std::string_view text) { return json::parse_all(text, Request::deserialize); }

asio::awaitable<Status> serve_thread_request(p2p::Connection connection, std::span<const p2p::EndpointId> allowed,
                                             RequestHandler handler) {
  ConnectionCloseGuard guard(connection);
  auto steps = serve_steps(std::move(connection), allowed, std::move(handler));
  co_return co_await p2p::with_deadline(PRIVATE_THREAD_TIMEOUT, std::move(steps));
}

asio::awaitable<Result<Bytes>> send_thread_request(p2p::Endpoint endpoint, p2p::EndpointAddress address,
                                                   Request request) {
  std::string bytes = request.serialize();
  // Its storage goes here: assigning an empty string would keep it.
  std::string().swap(request.payload);
  if (bytes.size() > RELAY_REQUEST_CAPACITY) co_return Error::other("request capacity");
  const asio::any_io_executor strand = endpoint.executor();
  auto steps = send_steps(std::move(endpoint), std::move(address), std::move(bytes));
  auto bounded = on_endpoint(strand, p2p::with_deadline(PRIVATE_THREAD_TIMEOUT, std::move(steps)));
  co_return co_await std::move(bounded);
}

}  // namespace pt::relay
