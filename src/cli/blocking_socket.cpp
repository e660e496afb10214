/*
 * Blocking loopback TCP helpers built on POSIX sockets, each returning the OS error from errno or
 * a named error. receive_some is the single recv step; receive_exact and receive_to_end loop over
 * it, filling one preallocated buffer at a growing offset. A recv or send that fails with EAGAIN
 * or EWOULDBLOCK is reported as timed_out, because set_timeouts arms SO_RCVTIMEO and SO_SNDTIMEO
 * on the socket. An EINTR from recv, send, accept4 or connect causes a retry rather than a
 * failure.
 */
#include "cli/blocking_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/error.h"

namespace pt {
namespace {

// Port 0 asks the system to choose a free port, which listen_loopback then reads back.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One recv into `out` at `offset`: the bytes read, 0 at the end of the stream.
Result<std::size_t> receive_some(int socket, Bytes& out, std::size_t offset) {
  for (;;) {
    // Writes after the `offset` bytes already filled and asks for at most the remaining space.
    const ssize_t got = ::recv(socket, out.data() + offset, out.size() - offset, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // On a blocking socket this errno means the SO_RCVTIMEO time-out set by set_timeouts has
    // expired.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::timed_out();
    return Error::last_os();
  }
}

}  // namespace

Result<Listener> listen_loopback() {
  File socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return Error::last_os();
  const sockaddr_in address = loopback_address(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return Error::last_os();
  }
  // The port was 0 at bind time, so getsockname is the only way to learn the chosen port.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Error::last_os();
  }
  return Listener{std::move(socket), ntohs(bound.sin_port)};
}

Result<Accepted> accept_connection(int listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    File connection(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (connection.is_open()) return Accepted{std::move(connection), peer.ss_family};
    if (errno != EINTR) return Error::last_os();
  }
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

Status set_timeouts(int socket, int seconds, bool send_too) {
  timeval timeout{};
  // Only whole seconds are set; by the sockets API, a zero time-out means waiting forever.
  timeout.tv_sec = seconds;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::last_os();
  }
  if (send_too && ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::last_os();
  }
  return {};
}

Status send_all(int socket, ByteView data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer produce an EPIPE error here instead of a SIGPIPE that would
    // end the process.
    const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::timed_out();
      return Error::last_os();
    }
    if (sent == 0) return Error::write_zero();
    // A partial send is normal: drop the bytes that were sent and loop on the rest.
    data = data.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<Bytes> receive_exact(int socket, std::size_t count) {
  Bytes out(count, 0);
  std::size_t filled = 0;
  while (filled < count) {
    PT_ASSIGN_OR_RETURN(std::size_t got, receive_some(socket, out, filled));
    // A peer that closes before `count` bytes arrive is an error; a `count` of 0 returns an empty
    // buffer without calling recv.
    if (got == 0) return Error::other("unexpected end of stream");
    filled += got;
  }
  return out;
}

Result<Bytes> receive_to_end(int socket, std::size_t limit) {
  // One byte of room beyond `limit` lets an over-long reply be detected: with limit 4, a fifth
  // byte makes filled 5 > 4 and the read fails.
  Bytes out(limit + 1, 0);
  std::size_t filled = 0;
  for (;;) {
    PT_ASSIGN_OR_RETURN(std::size_t got, receive_some(socket, out, filled));
    if (got == 0) break;
    filled += got;
    if (filled > limit) return Error::other("reply too long");
  }
  // Trims the buffer to the bytes actually received.
  out.resize(filled);
  return out;
}

}  // namespace pt
