/*
 * Carries one membership commit per TCP connection between the experiment's client and its worker.
 * The client frames a Change and its wire bytes as a 4-byte big-endian length followed by a JSON
 * body, sends the frame over loopback and reads back the reply. The worker server accepts a fixed
 * number of connections in turn. On each one it reads the prefix, then exactly the declared body,
 * parses it and applies it to the checkpoint file named in its context. It answers with a two-byte
 * verdict, except on one connection index, and closes the listener once the count is reached.
 */
#include "cli/experiment_network_worker.h"

#include <sys/socket.h>

#include <string_view>
#include <utility>

#include "cli/blocking_socket.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "thread/records.h"
#include "thread/worker.h"

namespace pt::cli {
namespace {

// A reply is two bytes; anything far longer is not a worker's.
constexpr std::size_t MAX_REPLY = 64;

// One request on an accepted connection.
Status serve_worker_request(int connection, const WorkerContext& context) {
  // The prefix is read on its own first, so the declared length is bounded before any body byte is
  // received.
  PT_ASSIGN_OR_RETURN(const Bytes prefix, receive_exact(connection, FRAME_PREFIX_LEN));
  PT_ASSIGN_OR_RETURN(const std::uint32_t declared, frame_body_length(prefix));
  PT_ASSIGN_OR_RETURN(const Bytes body, receive_exact(connection, declared));
  PT_ASSIGN_OR_RETURN(NetworkCommit commit, frame_commit(body));
  // The path, key and administrator come from the worker's context; the frame supplies only the
  // change and its wire bytes.
  PT_TRY(receive_checkpoint(context.path, context.key.bytes(), context.administrator, commit.change,
                            commit.wire));
  return {};
}

}  // namespace

Result<std::uint32_t> frame_body_length(ByteView prefix) {
  if (prefix.size() != FRAME_PREFIX_LEN) return Error::other("frame prefix length");
  // Example: the prefix {0x00,0x00,0x01,0x02} gives 258.
  const std::uint32_t declared = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (declared > MAX_FRAME_BODY) return Error::other("frame too large");
  return declared;
}

Result<NetworkCommit> frame_commit(ByteView body) {
  return parse_record<NetworkCommit>(as_text(body));
}

Status experiment_worker_server(WorkerContext context) {
  for (std::size_t served = 0; served < WORKER_CONNECTIONS; ++served) {
    PT_ASSIGN_OR_RETURN(Accepted accepted, accept_connection(context.listener.get()));
    if (accepted.family != AF_INET && accepted.family != AF_INET6) {
      return Error::other("unexpected peer address");
    }
    const int connection = accepted.connection.get();
    PT_TRY(set_timeouts(connection, WORKER_TIMEOUT_SECONDS, true));
    // A request's error is folded into a yes/no verdict, so one bad request does not end the loop.
    const bool applied = serve_worker_request(connection, context).ok();
    // With UNANSWERED_CONNECTION at 2, the third accepted connection receives no reply at all.
    if (served != UNANSWERED_CONNECTION) {
      // The failure's text stays here; a send error is of no consequence.
      (void)::send(connection, applied ? "OK" : "NO", 2, MSG_NOSIGNAL);
    }
  }
  context.listener.reset();
  return {};
}

Bytes network_commit_frame(const Change& change, ByteView wire) {
  std::string body = "{";
  json::write_key(body, "change", true);
  change.serialize(body);
  json::write_key(body, "wire");
  json::write_bytes(body, wire);
  body += '}';
  Bytes frame;
  // The length counts only the JSON body's bytes, not the four prefix bytes.
  put_u32_be(frame, static_cast<std::uint32_t>(body.size()));
  append(frame, as_bytes(body));
  return frame;
}

Result<Bytes> exchange_network_commit(std::uint16_t port, const Change& change, ByteView wire) {
  PT_ASSIGN_OR_RETURN(File socket, connect_loopback(port, CLIENT_TIMEOUT_SECONDS));
  PT_TRY(send_all(socket.get(), network_commit_frame(change, wire)));
  // The reply is read until the peer closes, up to MAX_REPLY bytes.
  return receive_to_end(socket.get(), MAX_REPLY);
}

}  // namespace pt::cli
