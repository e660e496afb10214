/*
 * Opens TCP descriptors with the raw socket call, so that non-blocking and close-on-exec are set
 * at creation, and then hands them to Asio sockets or acceptors. A File owns each descriptor until
 * Asio has registered it, and only then releases it, so every failure path closes it.
 */
#include "common/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

namespace pt {
using boost::asio::ip::tcp;

namespace {

Result<File> open_tcp_descriptor(int family) {
  File fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.is_open()) return Error::last_os();
  return fd;
}

}  // namespace

Error asio_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error::other(ec.message());
}

Result<tcp::socket> adopt_tcp_socket(const boost::asio::any_io_executor& executor,
                                     const tcp& protocol, File fd) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return asio_error(ec);
  // Released only after assign succeeded: on an error the File still owns the descriptor and
  // closes it when it goes out of scope.
  fd.release();
  return socket;
}

Result<tcp::socket> open_tcp_socket(const boost::asio::any_io_executor& executor,
                                    const tcp& protocol) {
  PT_ASSIGN_OR_RETURN(File fd, open_tcp_descriptor(protocol.family()));
  return adopt_tcp_socket(executor, protocol, std::move(fd));
}

Result<tcp::acceptor> listen_tcp(const boost::asio::any_io_executor& executor,
                                 const tcp::endpoint& address, int backlog) {
  PT_ASSIGN_OR_RETURN(File fd, open_tcp_descriptor(address.protocol().family()));
  const int one = 1;
  // Set before bind, where it takes effect. On any failure from here on, errno is returned and the
  // File closes the socket.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Error::last_os();
  }
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return Error::last_os();
  }
  if (::listen(fd.get(), backlog) != 0) return Error::last_os();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(address.protocol(), fd.get(), ec);
  if (ec) return asio_error(ec);
  // Same order as in adopt_tcp_socket: the acceptor takes the descriptor only once assign has
  // succeeded.
  fd.release();
  return acceptor;
}

}  // namespace pt
