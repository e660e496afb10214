// The governed experiment's local TCP worker and its client. One request
// frame per connection: a 4-byte big-endian body length and a NetworkCommit
// body; the reply is "OK" or "NO", and the third connection gets none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"
#include "common/secret.h"
#include "membership/change.h"
#include "thread/records.h"

namespace pt::cli {

inline constexpr std::size_t WORKER_CONNECTIONS = 4;
inline constexpr std::size_t UNANSWERED_CONNECTION = 2;  // counting from 0
inline constexpr std::size_t FRAME_PREFIX_LEN = 4;
inline constexpr std::size_t MAX_FRAME_BODY = 2'097'152;
inline constexpr int WORKER_TIMEOUT_SECONDS = 2;
inline constexpr int CLIENT_TIMEOUT_SECONDS = 3;

struct WorkerContext {
  File listener;
  std::string path;
  SecretKey key;
  Bytes32 administrator{};
};

// Serves exactly WORKER_CONNECTIONS connections one after another, then
// closes the listener. A failed request is answered "NO" and the next one
// is served; the failure of accept, of a time-out setting or an unexpected
// peer address kind ends the worker with that error.
Status experiment_worker_server(WorkerContext context);

// The body length that a frame's 4-byte big-endian prefix declares; above
// MAX_FRAME_BODY it is "frame too large", refused before any body byte is
// read.
Result<std::uint32_t> frame_body_length(ByteView prefix);
// The NetworkCommit of a frame's body, or the reader's error.
Result<NetworkCommit> frame_commit(ByteView body);

// The frame of one NetworkCommit: length prefix and compact JSON body.
Bytes network_commit_frame(const Change& change, ByteView wire);

// Connects to the worker, sends the frame of (change, wire) and returns the
// whole reply.
Result<Bytes> exchange_network_commit(std::uint16_t port, const Change& change, ByteView wire);

}  // namespace pt::cli
