#include "thread/worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 4> RECEIVE_REQUEST_FIELDS = {"key", "administrator",
                                                                    "change", "wire"};
constexpr json::RecordSpec RECEIVE_REQUEST_RECORD{"ReceiveRequest", RECEIVE_REQUEST_FIELDS};

constexpr std::size_t LENGTH_PREFIX = 4;
// A reply is two bytes; anything far longer is not a worker's.
constexpr std::size_t MAX_REPLY = 64;

Status set_timeouts(int socket, int seconds, bool send_too) {
  timeval timeout{};
  timeout.tv_sec = seconds;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::last_os();
  }
  if (send_too && ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::last_os();
  }
  return {};
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint32_t read_u32_be(ByteView bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// One recv into `out` at `offset`: the bytes read, 0 at the end of the stream.
Result<std::size_t> receive_some(int socket, Bytes& out, std::size_t offset) {
  for (;;) {
    const ssize_t got = ::recv(socket, out.data() + offset, out.size() - offset, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::timed_out();
    return Error::last_os();
  }
}

// One request on an accepted connection: success, or the failure's text.
TextStatus serve_worker_request(int connection, const WorkerContext& context) {
  auto prefix = receive_exact(connection, LENGTH_PREFIX);
  if (!prefix) return prefix.error().text();
  const std::uint32_t declared = read_u32_be(*prefix);
  if (declared > MAX_FRAME_BODY) return std::string("frame too large");
  auto body = receive_exact(connection, declared);
  if (!body) return body.error().text();
  auto commit = parse_record<NetworkCommit>(as_text(*body));
  if (!commit) return commit.error().text();
  auto received = receive_checkpoint(context.path, context.key, context.administrator,
                                     commit->change, commit->wire);
  if (!received) return received.error();
  return {};
}

}  // namespace

void ReceiveRequest::serialize(std::string& out) const {
  out += '{';
  json::write_key(out, "key", true);
  json::write_bytes32(out, key);
  json::write_key(out, "administrator");
  json::write_bytes32(out, administrator);
  json::write_key(out, "change");
  change.serialize(out);
  json::write_key(out, "wire");
  json::write_bytes(out, wire);
  out += '}';
}

Result<ReceiveRequest> ReceiveRequest::deserialize(json::Reader& reader) {
  ReceiveRequest request;
  PT_TRY(reader.read_record(RECEIVE_REQUEST_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(request.key);
      case 1: return reader.read(request.administrator);
      case 2: {
        PT_ASSIGN_OR_RETURN(request.change, Change::deserialize(reader));
        return {};
      }
      default: return reader.read(request.wire);
    }
  }));
  return request;
}

Result<ReceiveRequest> parse_receive_request(std::string_view text) {
  return json::parse_all(text, ReceiveRequest::deserialize);
}

TextResult<File> receive_checkpoint(const std::string& path, const Bytes32& key,
                                    const Bytes32& administrator, const Change& change,
                                    ByteView wire) {
  auto lock = snapshot::lock(path);
  if (!lock) return lock.error().text();
  {
    TextResult<Governed> restored =
        Governed::restore(path, key, administrator, EXPERIMENT_THREAD);
    if (!restored) return restored.error();
    Governed governed = std::move(restored).take();
    if (Status cleared = snapshot::clear_pending(path); !cleared) return cleared.error().text();
    PT_TRY(governed.durable_receive(change, wire, path, key));
  }
  return std::move(lock).take();
}

Result<Listener> listen_loopback() {
  File socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return Error::last_os();
  const sockaddr_in address = loopback_address(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return Error::last_os();
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Error::last_os();
  }
  return Listener{std::move(socket), ntohs(bound.sin_port)};
}

Status experiment_worker_server(WorkerContext context) {
  for (std::size_t served = 0; served < WORKER_CONNECTIONS; ++served) {
    sockaddr_storage peer{};
    File connection;
    for (;;) {
      socklen_t peer_length = sizeof peer;
      connection.reset(::accept4(context.listener.get(), reinterpret_cast<sockaddr*>(&peer),
                                 &peer_length, SOCK_CLOEXEC));
      if (connection.is_open() || errno != EINTR) break;
    }
    if (!connection.is_open()) return Error::last_os();
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      return Error::other("unexpected peer address");
    }
    PT_TRY(set_timeouts(connection.get(), WORKER_TIMEOUT_SECONDS, true));
    const bool applied = serve_worker_request(connection.get(), context).ok();
    if (served != UNANSWERED_CONNECTION) {
      // The failure's text stays here; a send error is of no consequence.
      (void)::send(connection.get(), applied ? "OK" : "NO", 2, MSG_NOSIGNAL);
    }
  }
  context.listener.reset();
  return {};
}

Result<File> connect_loopback(std::uint16_t port, int receive_timeout_seconds) {
  File socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return Error::last_os();
  const sockaddr_in address = loopback_address(port);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
         0) {
    if (errno != EINTR) return Error::last_os();
  }
  PT_TRY(set_timeouts(socket.get(), receive_timeout_seconds, false));
  return socket;
}

Status send_all(int socket, ByteView data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::timed_out();
      return Error::last_os();
    }
    if (sent == 0) return Error::write_zero();
    data = data.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<Bytes> receive_exact(int socket, std::size_t count) {
  Bytes out(count, 0);
  std::size_t filled = 0;
  while (filled < count) {
    PT_ASSIGN_OR_RETURN(std::size_t got, receive_some(socket, out, filled));
    if (got == 0) return Error::other("unexpected end of stream");
    filled += got;
  }
  return out;
}

Result<Bytes> receive_to_end(int socket, std::size_t limit) {
  Bytes out(limit + 1, 0);
  std::size_t filled = 0;
  for (;;) {
    PT_ASSIGN_OR_RETURN(std::size_t got, receive_some(socket, out, filled));
    if (got == 0) break;
    filled += got;
    if (filled > limit) return Error::other("reply too long");
  }
  out.resize(filled);
  return out;
}

Bytes network_commit_frame(const Change& change, ByteView wire) {
  std::string body = "{";
  json::write_key(body, "change", true);
  change.serialize(body);
  json::write_key(body, "wire");
  json::write_bytes(body, wire);
  body += '}';
  Bytes frame;
  put_u32_be(frame, static_cast<std::uint32_t>(body.size()));
  append(frame, as_bytes(body));
  return frame;
}

Result<Bytes> exchange_network_commit(std::uint16_t port, const Change& change, ByteView wire) {
  PT_ASSIGN_OR_RETURN(File socket, connect_loopback(port, CLIENT_TIMEOUT_SECONDS));
  PT_TRY(send_all(socket.get(), network_commit_frame(change, wire)));
  return receive_to_end(socket.get(), MAX_REPLY);
}

}  // namespace pt
