// The receiving end of one membership commit outside the Thread's own
// process: the request record of the worker mode, the locked receive on a
// checkpoint file that the worker mode and the experiment's TCP worker share,
// and the TCP worker with its client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"
#include "membership/change.h"
#include "thread/governed.h"

namespace pt::json {
class Reader;
}

namespace pt {

// Largest request the worker mode accepts on standard input.
inline constexpr std::size_t WORKER_REQUEST_LIMIT = 2'097'152;

// The worker mode's input: the checkpoint's sealing key, the Thread's
// administrator key, and one (Change, commit) pair to apply.
struct ReceiveRequest {
  Bytes32 key{};
  Bytes32 administrator{};
  Change change;
  Bytes wire;

  // Compact JSON, fields in declaration order.
  void serialize(std::string& out) const;
  static Result<ReceiveRequest> deserialize(json::Reader& reader);
};

// The whole of `text` as one ReceiveRequest; only whitespace may follow it.
Result<ReceiveRequest> parse_receive_request(std::string_view text);

// Applies (change, wire) to the experiment Thread sealed at `path`: takes the
// file's lock, restores it with `key` and `administrator`, removes a leftover
// pending file and receives the pair durably. The exact repeat of the last
// applied pair succeeds and changes nothing. On success the Governed is
// released and the lock is returned still held; on failure both are released.
TextResult<File> receive_checkpoint(const std::string& path, const Bytes32& key,
                                    const Bytes32& administrator, const Change& change,
                                    ByteView wire);

// The experiment's TCP worker: one request frame per connection, a 4-byte
// big-endian body length and a NetworkCommit body; reply "OK" or "NO".
inline constexpr std::size_t WORKER_CONNECTIONS = 4;
inline constexpr std::size_t UNANSWERED_CONNECTION = 2;  // counting from 0
inline constexpr std::size_t MAX_FRAME_BODY = 2'097'152;
inline constexpr int WORKER_TIMEOUT_SECONDS = 2;
inline constexpr int CLIENT_TIMEOUT_SECONDS = 3;

struct Listener {
  File socket;
  std::uint16_t port = 0;
};

// A TCP listener bound to 127.0.0.1 on a port the system chooses.
Result<Listener> listen_loopback();

struct WorkerContext {
  File listener;
  std::string path;
  Bytes32 key{};
  Bytes32 administrator{};
};

// Serves exactly WORKER_CONNECTIONS connections one after another, then
// closes the listener. A failed request is answered "NO" and the next one
// is served; the failure of accept, of a time-out setting or an unexpected
// peer address kind ends the worker with that error.
Status experiment_worker_server(WorkerContext context);

// Client side: a connection to 127.0.0.1:`port` with a receive time-out.
Result<File> connect_loopback(std::uint16_t port, int receive_timeout_seconds);
// Sends all of `data` without raising SIGPIPE.
Status send_all(int socket, ByteView data);
// Reads exactly `count` bytes; the end of the stream or a time-out fails.
Result<Bytes> receive_exact(int socket, std::size_t count);
// Reads until the peer closes, at most `limit` bytes.
Result<Bytes> receive_to_end(int socket, std::size_t limit);

// The frame of one NetworkCommit: length prefix and compact JSON body.
Bytes network_commit_frame(const Change& change, ByteView wire);

// Connects to the worker, sends the frame of (change, wire) and returns the
// whole reply.
Result<Bytes> exchange_network_commit(std::uint16_t port, const Change& change, ByteView wire);

}  // namespace pt
