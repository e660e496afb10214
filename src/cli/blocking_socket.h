// Blocking TCP sockets on the loopback interface, for the experiment's local
// worker and its client: a listener on a port the system chooses, accept and
// connect retried after an interruption, time-outs, whole sends without
// SIGPIPE and bounded receives. Every socket is close-on-exec.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"

namespace pt {

struct Listener {
  File socket;
  std::uint16_t port = 0;
};

// A TCP listener bound to 127.0.0.1 on a port the system chooses.
Result<Listener> listen_loopback();

struct Accepted {
  File connection;
  sa_family_t family = AF_UNSPEC;  // of the peer's address
};

// The next connection on `listener`.
Result<Accepted> accept_connection(int listener);

// A connection to 127.0.0.1:`port` with a receive time-out.
Result<File> connect_loopback(std::uint16_t port, int receive_timeout_seconds);

// The receive time-out of `socket`, and its send time-out when `send_too`.
Status set_timeouts(int socket, int seconds, bool send_too);

// Sends all of `data` without raising SIGPIPE; a time-out is TimedOut.
Status send_all(int socket, ByteView data);
// Reads exactly `count` bytes; the end of the stream or a time-out fails.
Result<Bytes> receive_exact(int socket, std::size_t count);
// Reads until the peer closes, at most `limit` bytes.
Result<Bytes> receive_to_end(int socket, std::size_t limit);

}  // namespace pt
